#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts what Debian's IPP test printer (ippeveprinter) needs to run: the system D-Bus daemon
# and avahi (it registers itself over DNS-SD and exits without them). Does nothing for a daemon
# that already runs, so it is safe to call from every test. Needs root to start them.
set -euo pipefail

running() { pgrep -x "$1" >/dev/null 2>&1; }

if ! running dbus-daemon || [ ! -S /run/dbus/system_bus_socket ]; then
  mkdir -p /run/dbus
  rm -f /run/dbus/pid
  dbus-daemon --system --fork
fi
if ! running avahi-daemon; then
  avahi-daemon -D
fi
# avahi takes a moment to claim its bus name; ippeveprinter fails before that.
for _ in $(seq 50); do
  avahi-daemon --check 2>/dev/null && exit 0
  sleep 0.1
done
echo "ipp_services: avahi-daemon did not start" >&2
exit 1
