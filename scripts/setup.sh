#!/usr/bin/env bash
# Installs what building and testing need, on a Debian machine. Packages that
# are already present are left alone, so this is cheap to run every time.
set -euo pipefail
need=()
for pkg in cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev libxml2-utils python3 time; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi
# Optional: Relacy's headers for vorl_peer_bench (built only when found).
if ! dpkg-query -W -f='${Status}' relacy-dev 2>/dev/null | grep -q "install ok installed"; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq relacy-dev ||
    echo "setup: relacy-dev not installed; vorl_peer_bench will not be built" >&2
fi
