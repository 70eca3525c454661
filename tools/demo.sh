#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The relay's main job, end to end, on this machine: a local back-end (quonserver-sandbox),
# the relay with the reference sender writing into a spool folder, and the sample documents
# of examples/ travelling from the back-end to the spool; then the same through the Python
# host, and printed to an IPP printer on loopback (ippeveprinter). Leaves nothing running but the
# system's D-Bus and avahi daemons, which it starts when they are not running.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
./tools/setup.sh

echo "== building"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quonserver quonserver-sandbox quonpush2 quonserver_python

run=$top/run/demo
sandbox=$top/build/quonserver-sandbox
rm -rf "$run"
mkdir -p "$run/relay/conf" "$run/spool"
sandbox_pid="" relay_pid="" printer_pid=""

stop_process() {  # pid name
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 0
  kill -TERM "$1"
  local status=0
  wait "$1" || status=$?
  echo "$2 stopped (exit status $status)"
}
cleanup() {
  stop_process "$relay_pid" "relay"
  stop_process "$printer_pid" "printer"
  stop_process "$sandbox_pid" "sandbox"
}
trap cleanup EXIT

echo "== starting the local back-end"
"$sandbox" --state-dir "$run/sandbox" serve --write-ca "$run/relay/conf/cacert.pem" \
  >"$run/sandbox.out" 2>"$run/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 100); do [ -s "$run/sandbox/endpoints.json" ] && break; sleep 0.05; done
[ -s "$run/sandbox/endpoints.json" ] || { cat "$run/sandbox.err"; exit 1; }
jq . "$run/sandbox/endpoints.json"

echo "== writing the relay's configuration"
"$sandbox" --state-dir "$run/sandbox" write-config --out "$run/relay/conf/quonserver.json" \
  --spool "$run/spool"
jq 'del(.logging)' "$run/relay/conf/quonserver.json"

echo "== starting the relay (log: run/demo/relay.log)"
(cd "$run/relay" && exec "$top/build/quonserver" --config conf/quonserver.json) \
  >"$run/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 200); do grep -q "Authenticated" "$run/relay.log" && break; sleep 0.05; done
grep -q "Authenticated" "$run/relay.log" || { cat "$run/relay.log"; exit 1; }
sleep 0.2  # let the subscription settle
echo "relay is up: session authenticated and subscribed"

documents=("$top"/examples/*.pdf)
echo "== submitting ${#documents[@]} documents, one after the other"
jobs_json() { "$sandbox" --state-dir "$run/sandbox" jobs; }
# Submits the examples one after the other, timing each from submit to "Done QUON"; the ids go
# to submitted_ids. $1 is the log to show when a job does not arrive.
submit_all() {
  local log=$1 doc id start_ns done_ns
  submitted_ids=()
  for doc in "${documents[@]}"; do
    start_ns=$(date +%s%N)
    id=$("$sandbox" --state-dir "$run/sandbox" submit "$doc" | cut -f1)
    submitted_ids+=("$id")
    done_ns=""
    for _ in $(seq 1000); do
      if [ "$(jobs_json | jq --arg id "$id" '.[] | select(.id == $id) | .pending')" = false ]; then
        done_ns=$(date +%s%N)
        break
      fi
      sleep 0.01
    done
    [ -n "$done_ns" ] || { echo "$id did not arrive"; tail -50 "$log"; exit 1; }
    echo "$id ($(basename "$doc")): submit -> Done QUON in $(( (done_ns - start_ns) / 1000000 )) ms (polled every 10 ms)"
  done
}
# Every example must be in the spool folder $1, byte for byte, whatever the sender named it.
check_spool() {
  local dir=$1 doc f found
  ls -l "$dir"
  for doc in "${documents[@]}"; do
    found=""
    for f in "$dir"/*; do
      if cmp -s "$f" "$doc"; then found=$f; break; fi
    done
    [ -n "$found" ] || { echo "examples/$(basename "$doc") is not in $dir"; exit 1; }
    echo "$(basename "$found") == examples/$(basename "$doc") byte for byte"
  done
}
submit_all "$run/relay.log"

echo "== the spool folder (what the sender received)"
check_spool "$run/spool"

echo "== status history of each job, as the back-end recorded it"
"$sandbox" --state-dir "$run/sandbox" jobs |
  jq -r '.[] | "job \(.id): " + ([.history[].status] | join(" -> ")) + "   (\(.history[0].time) .. \(.history[-1].time))"'

echo "== stopping the relay"
stop_process "$relay_pid" "relay"; relay_pid=""

echo "== part 2: the same documents through the Python host and examples/python/sender/quonpush2.py"
mkdir -p "$run/pyrelay/conf" "$run/pyspool"
cp "$run/relay/conf/cacert.pem" "$run/pyrelay/conf/"
jq --arg spool "$run/pyspool" '.port = $spool' "$run/relay/conf/quonserver.json" \
  >"$run/pyrelay/conf/quonserver.json"
(cd "$run/pyrelay" && PYTHONPATH="$top/build/python:$top/examples/python/sender" \
  exec /usr/bin/python3 -c 'import quonserver; quonserver.main()' --config conf/quonserver.json) \
  >"$run/pyrelay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 200); do grep -q "Authenticated" "$run/pyrelay.log" && break; sleep 0.05; done
grep -q "Authenticated" "$run/pyrelay.log" || { cat "$run/pyrelay.log"; exit 1; }
sleep 0.2
echo "Python host is up: session authenticated and subscribed"
submit_all "$run/pyrelay.log"
echo "== the Python sender's spool folder"
check_spool "$run/pyspool"
echo "== status history of the Python host's jobs"
for id in "${submitted_ids[@]}"; do
  jobs_json | jq -r --arg id "$id" '.[] | select(.id == $id) |
    "job \(.id): " + ([.history[].status] | join(" -> "))'
done
stop_process "$relay_pid" "Python host"; relay_pid=""

echo "== part 3: the same documents printed over IPP to a printer on loopback (ippeveprinter)"
./tools/ipp_services.sh  # ippeveprinter needs D-Bus and avahi
mkdir -p "$run/ipprelay/conf" "$run/printer"
cp "$run/relay/conf/cacert.pem" "$run/ipprelay/conf/"
# A port nobody listens on; ippeveprinter cannot pick one itself.
for _ in $(seq 20); do
  printer_port=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$printer_port") 2>/dev/null || break
done
/usr/sbin/ippeveprinter -p "$printer_port" -d "$run/printer" -k -c /bin/true \
  -f application/pdf -n localhost "quonserver-demo" >"$run/printer.log" 2>&1 &
printer_pid=$!
printer_uri="ipp://localhost:$printer_port/ipp/print"
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$printer_port") 2>/dev/null && break; sleep 0.1; done
echo "printer is up: $printer_uri"
jq --arg uri "$printer_uri" '.port = {uri: $uri, jobTimeout: 60}' \
  "$run/relay/conf/quonserver.json" >"$run/ipprelay/conf/quonserver.json"
(cd "$run/ipprelay" && exec "$top/build/quonserver" --config conf/quonserver.json) \
  >"$run/ipprelay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 200); do grep -q "Authenticated" "$run/ipprelay.log" && break; sleep 0.05; done
grep -q "Authenticated" "$run/ipprelay.log" || { cat "$run/ipprelay.log"; exit 1; }
sleep 0.2
echo "relay is up, printing to $printer_uri"
submit_all "$run/ipprelay.log"
echo "== what the printer received (its spool, *.prn is its print command's output)"
mkdir -p "$run/printed"
cp "$run/printer"/*.pdf "$run/printed/"
check_spool "$run/printed"
echo "== the printer's own job history (Get-Jobs, all jobs)"
cat >"$run/get-jobs.test" <<'TEST'
{
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword which-jobs all
  ATTR keyword requested-attributes job-id,job-name,job-state
  DISPLAY job-id
  DISPLAY job-name
  DISPLAY job-state
}
TEST
ipptool -t -v "$printer_uri" "$run/get-jobs.test" | grep -E "job-(id|name|state) " || true
stop_process "$relay_pid" "IPP relay"; relay_pid=""
stop_process "$printer_pid" "printer"; printer_pid=""

echo "== stopping the sandbox"
stop_process "$sandbox_pid" "sandbox"; sandbox_pid=""
echo "== the relay's log (last lines)"
tail -n 12 "$run/relay.log"
echo "== the Python host's log (last lines)"
tail -n 12 "$run/pyrelay.log"
