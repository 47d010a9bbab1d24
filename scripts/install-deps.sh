#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: packages already present are left alone and apt is not touched.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates dpkg-dev file
  # libraries
  libssl-dev libpugixml-dev libsimdjson-dev
  libboost1.81-dev libfmt-dev libdeflate-dev zlib1g-dev libyaml-cpp-dev libcrypt-dev libre2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev prometheus curl openssl python3 apache2-utils
  # fuzzing and sanitizers
  clang-14 libclang-rt-14-dev
)

# Installed for this machine's architecture (amd64, ppc64el, ...) or for all:
# a library installed for another one only (scripts/cross-ppc64el.sh installs
# ppc64el ones) does not count.
native=$(dpkg --print-architecture)
installed() {
  dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null |
    grep -qE "^install ok installed ($native|all)\$"
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
