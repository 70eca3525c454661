#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the built Debian packages on this machine, sets the relay up as README.Debian says
# (configuration, CA file, the plug-in folder's drop-in), runs the installed relay as its
# service user from its working directory, under the unit's confinement as far as it can be set
# up without systemd, against the local back-end until jobs are delivered; then reinstalls
# (conffile edits and journal kept) and purges (user, state and configuration gone). Leaves
# the machine as it found it. Exit 77 (skipped) with the reason when it cannot run here.
#   QUON_DEB_DIR=DIR deb_install_test.sh SOURCE_DIR BUILD_DIR
# DIR holds the .debs of tools/package.sh; BUILD_DIR is a normal build with the sandbox.
set -uo pipefail
src=$1
build=$2

skip() {
  echo "SKIP: $*"
  exit 77
}
[ -n "${QUON_DEB_DIR:-}" ] || skip "QUON_DEB_DIR is not set (tools/test.sh builds the packages and sets it)"
[ "$(id -u)" = 0 ] || skip "installing packages needs root"
command -v dpkg >/dev/null || skip "no dpkg on this machine"
for tool in systemd-analyze unshare setpriv runuser cc jq man curl; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
[ -f /usr/include/seccomp.h ] || skip "libseccomp-dev is missing (tools/setup.sh installs it)"
if dpkg-query -W -f='${Status}' quonserver 2>/dev/null | grep -q installed ||
  getent passwd quonserver >/dev/null || [ -e /etc/quonserver ] || [ -e /var/lib/quonserver ]; then
  skip "quonserver is already installed or left traces here; the test would disturb them"
fi
# What README.Debian has the administrator put beside the package: a drop-in and a plug-in.
dropins=/etc/systemd/system/quonserver.service.d
site_plugins=/usr/local/lib/quonserver
[ ! -e "$dropins" ] && [ ! -e "$site_plugins" ] ||
  skip "$dropins or $site_plugins exists; the test would disturb it"
debs=()
for p in quonserver python3-quonserver quonserver-dev; do
  f=$(ls "$QUON_DEB_DIR"/${p}_*.deb 2>/dev/null | head -n 1)
  [ -n "$f" ] || { echo "FAIL: no ${p}_*.deb in $QUON_DEB_DIR"; exit 1; }
  debs+=("$f")
done
sandbox=$build/quonserver-sandbox
[ -x "$sandbox" ] || { echo "FAIL: no $sandbox"; exit 1; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() { # description, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# Not under /tmp, which the confinement hides behind a private one.
tmp=$(mktemp -d /run/quonserver-package-test.XXXXXX)
chmod 0755 "$tmp"
sandbox_pid="" relay_pid=""
# Everything named after the package under the trees it writes to, before and after.
traces() { find /etc /var/lib /usr /lib -name '*quonserver*' ! -path "$src/*" 2>/dev/null | LC_ALL=C sort; }
traces >"$tmp/traces.before"
cleanup() {
  rm -rf "$dropins" "$site_plugins"
  [ -z "$relay_pid" ] || kill -KILL "$relay_pid" 2>/dev/null
  [ -z "$sandbox_pid" ] || { kill -TERM "$sandbox_pid" 2>/dev/null; wait "$sandbox_pid" 2>/dev/null; }
  if dpkg-query -W -f='${Status}' quonserver 2>/dev/null | grep -q -v not-installed; then
    dpkg --purge quonserver python3-quonserver quonserver-dev >/dev/null 2>&1
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The unit's system-call restrictions, replayed by a small seccomp launcher: the allow list
# is systemd's own expansion of the unit's SystemCallFilter= lines.
cc -O2 -o "$tmp/seccomp_launcher" "$src/tests/package/seccomp_launcher.c" -lseccomp ||
  { echo "FAIL: cannot build the seccomp launcher"; exit 1; }
python3 - "$src/contrib/quonserver.service.in" >"$tmp/allow.txt" <<'EOF' || { echo "FAIL: allow list"; exit 1; }
import subprocess, sys
def expand(name):
    out = subprocess.run(["systemd-analyze", "syscall-filter", name],
                         capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines()[1:]:
        word = line.strip()
        if word and not word.startswith("#"):
            names |= expand(word) if word.startswith("@") else {word}
    return names
allowed = None
for line in open(sys.argv[1]):
    if line.startswith("SystemCallFilter="):
        words = line.split("=", 1)[1].split()
        deny = words[0].startswith("~")
        groups = set().union(*(expand(w.lstrip("~")) for w in words))
        allowed = (allowed - groups) if deny else (groups if allowed is None else allowed | groups)
print("\n".join(sorted(allowed)))
EOF
launcher() { "$tmp/seccomp_launcher" "$tmp/allow.txt" "$@"; }
# The launcher must bite, or a relay that passes under it proves nothing.
while IFS='|' read -r what code; do
  out=$(launcher /usr/bin/python3 -c "$code" 2>&1 </dev/null)
  check "confinement refuses $what" grep -q "Errno" <<<"$out"
done <<'EOF'
setuid (@privileged)|import os; os.setuid(0)
setpriority (@resources)|import os; os.nice(1)
a netlink socket (RestrictAddressFamilies)|import socket; socket.socket(socket.AF_NETLINK, socket.SOCK_RAW)
writable executable memory (MemoryDenyWriteExecute)|import mmap; mmap.mmap(-1, 4096, prot=mmap.PROT_WRITE | mmap.PROT_EXEC)
a user namespace (RestrictNamespaces)|import ctypes, os; libc = ctypes.CDLL(None, use_errno=True); assert libc.unshare(0x10000000) == 0, OSError(ctypes.get_errno(), 'unshare')
EOF

# ProtectSystem=strict with ReadWritePaths, PrivateTmp, ProtectHome and PrivateDevices in a
# mount namespace of its own; then the service user, no new privileges, the seccomp filters.
cat >"$tmp/confine.sh" <<'EOF'
set -e
state=/var/lib/quonserver
awk '{print $5}' /proc/self/mountinfo | sort -u | while read -r mp; do
  case $mp in /dev | /dev/* | /proc | /proc/* | /sys | /sys/*) continue ;; esac
  mount -o remount,bind,ro "$mp" 2>/dev/null || true
done
mount --bind "$state" "$state"
mount -o remount,bind,rw "$state"
for d in /tmp /var/tmp /home /root /run/user; do
  [ ! -d "$d" ] || mount -t tmpfs -o mode=0755 tmpfs "$d"
done
mount -t tmpfs -o mode=0755,nosuid tmpfs /dev
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<<"$node"
  mknod -m 0666 "/dev/$name" c "$major" "$minor"
done
ln -s /proc/self/fd /dev/fd
cd "$state"
exec setpriv --reuid=quonserver --regid=quonserver --init-groups --no-new-privs --inh-caps=-all \
  --bounding-set=-all "$@"
EOF

metrics_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Starts the installed relay, confined, and waits until its push session is authenticated.
start_relay() { # log
  unshare -m --propagation private bash "$tmp/confine.sh" "$tmp/seccomp_launcher" "$tmp/allow.txt" \
    /usr/bin/quonserver --config conf/quonserver.json >"$1" 2>&1 &
  relay_pid=$!
  for _ in $(seq 300); do
    grep -q Authenticated "$1" && return 0
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the installed relay did not authenticate its push session:"
  cat "$1"
  return 1
}
stop_relay() { # expects status 0 after SIGTERM
  kill -TERM "$relay_pid"
  local status=0
  wait "$relay_pid" || status=$?
  relay_pid=""
  check "the relay stops with status 0 after SIGTERM (got $status)" test "$status" = 0
}
# Submits a document and waits until the back-end has "Done QUON" for it and the spool holds it.
deliver() { # document
  local id
  id=$("$sandbox" --state-dir "$tmp/sandbox" submit "$1" | cut -f1)
  for _ in $(seq 300); do
    [ "$("$sandbox" --state-dir "$tmp/sandbox" jobs | jq --arg id "$id" '.[] | select(.id == $id) | .pending')" = false ] && break
    sleep 0.1
  done
  local file=/var/lib/quonserver/spool/job-%22$id%22.pdf
  check "$(basename "$1") delivered as $id into the spool" cmp -s "$file" "$1"
  check "the spool file belongs to the service user" test "$(stat -c %U "$file")" = quonserver
}

echo "== install"
check "dpkg -i installs the three packages" dpkg -i "${debs[@]}"
check "the system user exists with its home and no shell" \
  test "$(getent passwd quonserver | cut -d: -f6-)" = "/var/lib/quonserver:/usr/sbin/nologin"
check "the working directory belongs to the user, mode 0750" \
  test "$(stat -c '%U:%G %a' /var/lib/quonserver /var/lib/quonserver/state)" = "quonserver:quonserver 750
quonserver:quonserver 750"
check "conf links to /etc/quonserver" test "$(readlink /var/lib/quonserver/conf)" = /etc/quonserver
check "the configuration is root:quonserver 0640 in a 0750 folder" \
  test "$(stat -c '%U:%G %a' /etc/quonserver /etc/quonserver/quonserver.json)" = "root:quonserver 750
root:quonserver 640"
check "the configuration is a conffile" \
  grep -q '^ /etc/quonserver/quonserver.json ' <(dpkg-query -W -f='${Conffiles}\n' quonserver)
unit=/lib/systemd/system/quonserver.service
verify=$(systemd-analyze verify "$unit" 2>&1)
check "systemd-analyze verify is silent: $verify" test -z "$verify"
exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for quonserver.service: \([0-9.]*\).*/\1/p')
check "systemd-analyze security exposure $exposure is at most 2.5" \
  python3 -c "import sys; sys.exit(not 0 <= float('${exposure:-99}') <= 2.5)"
for page in "8 quonserver" "5 quonserver.json" "3 quonpush2" "3 quonserver-python" "1 quonctl"; do
  # shellcheck disable=SC2086
  warnings=$(MANWIDTH=80 man --warnings $page 2>&1 >"$tmp/page")
  check "man $page renders without warnings: $warnings" test -z "$warnings"
  check "man $page has a NAME section" grep -q '^NAME' "$tmp/page"
done
# The example alert rules are installed plain, and their unit tests pass where they lie.
check "the alert rules' unit tests pass as installed" \
  promtool test rules /usr/share/doc/quonserver/examples/quonserver.rules.test.yml
# The confinement's file system: read-only but for the working directory.
confined() { unshare -m --propagation private bash "$tmp/confine.sh" "$@"; }
# (Mount options, since the service user could not write to most of these places anyway.)
for entry in /usr:ro /etc/quonserver:ro /var/lib:ro /var/lib/quonserver:rw /var/lib/quonserver/state:rw; do
  path=${entry%:*}
  want=${entry#*:}
  got=$(confined /usr/bin/findmnt -n -o OPTIONS --target "$path" | cut -d, -f1)
  check "confined, $path is mounted $want (got $got)" test "$got" = "$want"
done
check "confined, /dev holds only the basic nodes" test "$(confined /bin/ls /dev | tr '\n' ' ')" = "fd full null random tty urandom zero "

doc=/usr/share/doc/quonserver
check "README.Debian is installed" test -f $doc/README.Debian -o -f $doc/README.Debian.gz
for package in quonserver python3-quonserver quonserver-dev; do
  check "$package's copyright file states Apache-2.0 in machine-readable form" \
    grep -qx "License: Apache-2.0" /usr/share/doc/$package/copyright
done

# The Python module, for Debian's python3: its import needs the sender module on sys.path.
export PYTHONDONTWRITEBYTECODE=1  # no __pycache__ left in the examples folder
examples=/usr/share/doc/python3-quonserver/examples
out=$(cd / && env -u PYTHONPATH /usr/bin/python3 -c 'import quonserver' 2>&1)
check "import without a sender names quonpush2: $out" grep -q "No module named 'quonpush2'" <<<"$out"
out=$(cd / && PYTHONPATH=$examples/sender /usr/bin/python3 -c \
  'import quonserver; print(quonserver.__file__)' 2>&1)
check "import with the example sender finds the packaged module: $out" \
  grep -qx "/usr/lib/python3/dist-packages/quonserver.cpython-.*\.so" <<<"$out"
# The shipped launcher, run where it lies, takes a site's sender from PYTHONPATH.
mkdir -p "$tmp/site-sender"
printf 'print("site sender")\nclass QUONSender:\n    pass\n' >"$tmp/site-sender/quonpush2.py"
out=$(cd / && PYTHONPATH=$tmp/site-sender /usr/bin/python3 $examples/quonserver-launcher.py --help 2>&1)
check "the shipped launcher takes the sender on PYTHONPATH: $out" \
  grep -q "^site sender$" <<<"$out"

echo "== run the installed relay against the local back-end"
mkdir -p "$tmp/sandbox"
"$sandbox" --state-dir "$tmp/sandbox" serve --write-ca "$tmp/service-ca.pem" \
  >"$tmp/sandbox.out" 2>"$tmp/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 100); do [ -s "$tmp/sandbox/endpoints.json" ] && break; sleep 0.05; done
[ -s "$tmp/sandbox/endpoints.json" ] || { cat "$tmp/sandbox.err"; exit 1; }
# README.Debian, step 1: a configuration put there in one piece, with the owner and mode the
# package gave the sample.
"$sandbox" --state-dir "$tmp/sandbox" write-config --out "$tmp/config.json" --spool spool
jq --arg listen "127.0.0.1:$metrics_port" '.metricsListen = $listen' "$tmp/config.json" \
  >"$tmp/site.json"
install -m 0640 -o root -g quonserver "$tmp/site.json" /etc/quonserver/quonserver.json
check "the service user reads the configuration" \
  runuser -u quonserver -- test -r /var/lib/quonserver/conf/quonserver.json
check "other users do not" bash -c '! runuser -u nobody -- test -r /etc/quonserver/quonserver.json'
# Step 2: the CA file.
install -m 0644 "$tmp/service-ca.pem" /etc/quonserver/cacert.pem
check "the service user reads the CA file" \
  runuser -u quonserver -- test -r /var/lib/quonserver/conf/cacert.pem
# Step 3: a site's own plug-in (here a copy of the reference sender) and the drop-in that
# names its folder; systemd is not running, so the drop-in's environment is applied by hand.
install -D -m 0644 /usr/lib/quonserver/quonpush2.so $site_plugins/quonpush2.so
install -D -m 0644 $doc/examples/sender-path.conf $dropins/sender-path.conf
verify=$(systemd-analyze verify quonserver.service 2>&1)
check "systemd-analyze verify is silent with the drop-in: $verify" test -z "$verify"
sender_path=$(sed -n 's/^Environment=QUONSERVER_PATH=//p' $dropins/sender-path.conf)
check "the drop-in names $site_plugins" test "$sender_path" = "$site_plugins"
# Step 4: the check, where the package has the operator's tool.
has_quonctl=0
dpkg -L quonserver | grep -qE '/s?bin/quonctl$' && has_quonctl=1
if [ "$has_quonctl" = 1 ]; then
  status=0
  out=$(cd /var/lib/quonserver && runuser -u quonserver -- quonctl check --config conf/quonserver.json 2>&1) ||
    status=$?
  check "quonctl check passes the set-up (status $status): $out" test "$status" = 0
else
  echo "note: this tree's package has no quonctl; README.Debian's check step is not run"
fi
QUONSERVER_PATH=$sender_path start_relay "$tmp/relay1.log" && {
  check "the relay loaded the plug-in the drop-in names" \
    grep -qF "Sender plug-in: $site_plugins/quonpush2.so (interface version " "$tmp/relay1.log"
  deliver "$src/examples/hello.pdf"
  check "the metrics listener answers /healthz" \
    test "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$metrics_port/healthz")" = 200
  # As the manual page says to: the service user, its working directory, the relay running.
  out=$(cd /var/lib/quonserver && runuser -u quonserver -- quonctl check --config conf/quonserver.json 2>&1)
  check "quonctl check passes the running relay's configuration: $out" \
    grep -q "the relay would start with it; Sender plug-in: /usr/lib/quonserver/quonpush2.so" <<<"$out"
  out=$(cd /var/lib/quonserver && runuser -u quonserver -- quonctl jobs 2>&1)
  check "quonctl jobs reads the running relay's journal: $out" grep -q "^No held-back jobs in state/journal.sqlite$" <<<"$out"
  stop_relay
}
check "bash completion for quonctl is installed" test -s /usr/share/bash-completion/completions/quonctl
journal=/var/lib/quonserver/state/journal.sqlite
check "the journal is in state/, the user's" test "$(stat -c %U "$journal" 2>&1)" = quonserver
# Step 5: the held-back jobs, as the service user in the working directory.
if [ "$has_quonctl" = 1 ]; then
  check "quonctl jobs reads the journal" \
    bash -c 'cd /var/lib/quonserver && runuser -u quonserver -- quonctl jobs'
  check "quonctl release refuses a job the journal does not hold" \
    bash -c '! (cd /var/lib/quonserver && runuser -u quonserver -- quonctl release no-such-job)'
fi

echo "== reinstall (upgrade path)"
sha() { sha256sum "$@" | cut -d' ' -f1; }
config_before=$(sha /etc/quonserver/quonserver.json)
journal_before=$(sha "$journal")
uid_before=$(id -u quonserver)
check "dpkg -i again" dpkg -i "${debs[@]}" </dev/null
check "the edited conffile is kept" test "$(sha /etc/quonserver/quonserver.json)" = "$config_before"
check "the conffile keeps root:quonserver 0640" \
  test "$(stat -c '%U:%G %a' /etc/quonserver/quonserver.json)" = "root:quonserver 640"
check "the journal is kept" test -f "$journal" -a "$(sha "$journal")" = "$journal_before"
check "the user is kept" test "$(id -u quonserver)" = "$uid_before"
start_relay "$tmp/relay2.log" && {
  deliver "$src/examples/invoice-0001.pdf"
  stop_relay
}
check "no job was handed over twice" test "$(ls /var/lib/quonserver/spool | wc -l)" = 2

echo "== purge"
check "dpkg --purge" dpkg --purge quonserver python3-quonserver quonserver-dev
check "the administrator's drop-in and plug-in stay" test -f $dropins/sender-path.conf -a -f $site_plugins/quonpush2.so
rm -rf "$dropins" "$site_plugins"
check "the user is gone" bash -c '! getent passwd quonserver'
check "the group is gone" bash -c '! getent group quonserver'
check "no mode override is left" bash -c '! dpkg-statoverride --list | grep -q quonserver'
check "/etc/quonserver is gone" test ! -e /etc/quonserver
check "/var/lib/quonserver is gone" test ! -e /var/lib/quonserver
traces >"$tmp/traces.after"
check "nothing named quonserver is left in /etc, /var/lib, /usr or /lib" \
  diff "$tmp/traces.before" "$tmp/traces.after"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package installation checks passed"
