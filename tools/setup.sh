#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs every Debian package the project needs. Safe to run again.
set -euo pipefail

packages=(
  cmake g++ ninja-build pkg-config ccache clang-format
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev openssl
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev procps curl jq
  libsqlite3-dev sqlite3 clang-14 libclang-rt-14-dev libsystemd-dev
  python3-dev pybind11-dev nginx-light dpkg-dev file tcpdump wrk strace tinyproxy-bin
  debhelper dh-python scdoc lintian libseccomp-dev lld
  libcups2-dev cups-ipp-utils cups avahi-daemon dbus
  prometheus-cpp-dev prometheus python3-prometheus-client
  chromium nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"

# The status page's browser test drives chromium with puppeteer-core, pinned by its lock file.
# npm comes with some builds of nodejs and is Debian's own package otherwise.
if ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
(cd "$(dirname "$0")/../tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
echo "setup: tests/browser/node_modules installed"
