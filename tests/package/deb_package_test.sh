#!/usr/bin/env bash
# Checks the Debian package: builds it with tools/package.sh (or takes $QUON_DEB), extracts
# it into a temporary root and checks the file list, the unit, the conffile, the
# dependencies, that the relay finds its sender where the package puts it, and that the
# maintainer scripts create the user once and can run again.
#   deb_package_test.sh SOURCE_DIR PACKAGE_BUILD_DIR
set -uo pipefail
src=$1
build=$2

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() { # description, command...
  local what=$1
  shift
  "$@" || fail "$what"
}

deb=${QUON_DEB:-}
if [ -z "$deb" ]; then
  deb=$(bash "$src/tools/package.sh" --no-setup "$build" | tail -n 1) || {
    echo "FAIL: tools/package.sh failed" >&2
    exit 1
  }
fi
echo "package: $deb"
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
control=$tmp/control
dpkg -x "$deb" "$root" || { echo "FAIL: dpkg -x" >&2; exit 1; }
dpkg-deb -e "$deb" "$control" || { echo "FAIL: dpkg-deb -e" >&2; exit 1; }

# The file list: the relay, the sender, the header, the sample configuration and the unit;
# nothing of the sandbox, the tests or the benchmarks.
expected="./etc/quonserver/quonserver.json
./usr/bin/quonserver
./usr/include/quonserver/quonpush2.h
./usr/lib/quonserver/quonpush2.so
./usr/lib/systemd/system/quonserver.service"
actual=$(cd "$root" && find . ! -type d | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  fail "file list differs:"
  diff <(echo "$expected") <(echo "$actual") >&2
fi
check "the relay is executable" test -x "$root/usr/bin/quonserver"
check "the sample configuration is the repository's" cmp -s "$root/etc/quonserver/quonserver.json" "$src/conf/quonserver.json"
check "the header is the repository's" cmp -s "$root/usr/include/quonserver/quonpush2.h" "$src/include/quonserver/quonpush2.h"

unit=$root/usr/lib/systemd/system/quonserver.service
for line in "Type=notify" "WatchdogSec=60s" "User=quonserver" "Group=quonserver" \
  "WorkingDirectory=/var/lib/quonserver" "ReadWritePaths=/var/lib/quonserver" \
  "ExecStart=/usr/bin/quonserver --config conf/quonserver.json" "Restart=on-failure"; do
  check "unit has '$line'" grep -qxF "$line" "$unit"
done
check "unit has no unsubstituted placeholder" bash -c "! grep -q '@' '$unit'"
check "unit has no QUONSERVER_PATH: the built-in path must do" bash -c "! grep -q QUONSERVER_PATH '$unit'"

check "conffiles lists exactly the configuration" test "$(cat "$control/conffiles")" = "/etc/quonserver/quonserver.json"
for script in postinst prerm postrm; do
  check "$script is executable" test -x "$control/$script"
  check "$script is valid sh" sh -n "$control/$script"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in adduser libc6 libcurl4 libssl3 libstdc++6; do
  check "Depends names $dep" grep -q "\b$dep\b" <<<"$depends"
done
check "architecture is the build machine's" test "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)"

# The relay searches the folder the package puts the sender in, and not the folder it was
# built in: with no QUONSERVER_PATH and no sender installed on this machine, the refusal
# names the one and not the other.
mkdir -p "$tmp/cwd"
if [ ! -e /usr/lib/quonserver/quonpush2.so ]; then
  out=$(cd "$tmp/cwd" && env -u QUONSERVER_PATH "$root/usr/bin/quonserver" 2>&1)
  status=$?
  check "relay without a sender exits 1 (got $status)" test "$status" = 1
  check "the search path names /usr/lib/quonserver: $out" grep -q "/usr/lib/quonserver" <<<"$out"
  check "the search path leaves out the build folder: $out" bash -c "! grep -q '$build' <<<'$out'"
fi
# The packaged sender loads: the relay gets past the plug-in and stops at the missing file.
out=$(cd "$tmp/cwd" && QUONSERVER_PATH="$root/usr/lib/quonserver" \
  "$root/usr/bin/quonserver" --config missing.json 2>&1)
status=$?
check "relay with the packaged sender exits 1 (got $status)" test "$status" = 1
check "the relay got past the sender to the configuration: $out" grep -q "missing.json" <<<"$out"

# The maintainer scripts against stand-in commands that only record their arguments;
# getent knows the user once adduser has run.
stubs=$tmp/stubs
log=$tmp/calls.log
mkdir -p "$stubs"
: >"$log"
for cmd in adduser install ln chgrp chmod systemctl rm; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$log" >"$stubs/$cmd"
done
printf '#!/bin/sh\n/bin/grep -q "^adduser .* %s$" "%s"\n' '$2' "$log" >"$stubs/getent"
chmod +x "$stubs"/*
run() { PATH=$stubs /bin/sh "$control/$1" "${@:2}"; }

check "postinst configure (first installation)" run postinst configure ""
check "postinst configure again (reconfigure)" run postinst configure ""
check "postinst configure (upgrade)" run postinst configure 0.0.9
check "adduser ran exactly once" test "$(grep -c '^adduser ' "$log")" = 1
check "adduser makes a system user with its group, home in /var/lib" \
  grep -qxF "adduser --system --group --quiet --home /var/lib/quonserver --no-create-home --shell /usr/sbin/nologin quonserver" "$log"
check "working directory and state/ belong to the user" \
  grep -qxF "install -d -o quonserver -g quonserver -m 0750 /var/lib/quonserver /var/lib/quonserver/state" "$log"
check "the configuration is made private on first installation only" \
  test "$(grep -c '^chmod 0640 /etc/quonserver/quonserver.json$' "$log")" = 2
: >"$log"
check "postrm remove" run postrm remove
check "remove keeps the state" bash -c "! grep -q '^rm ' '$log'"
check "postrm purge" run postrm purge
check "purge removes the working directory" grep -qxF "rm -rf /var/lib/quonserver" "$log"
check "prerm remove" run prerm remove
check "prerm upgrade" run prerm upgrade 0.1.0

echo "package contents:"
dpkg -c "$deb"
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all package checks passed"
