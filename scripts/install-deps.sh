#!/bin/bash
# Installs what building and testing need, from Debian's packages, when it
# is not there yet. Must run as root.
set -euo pipefail
packages=(cmake ninja-build g++ clang libc++-14-dev libc++abi-14-dev googletest
          libclang-rt-14-dev util-linux rsync hyperfine strace python3)
missing=()
for package in "${packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
