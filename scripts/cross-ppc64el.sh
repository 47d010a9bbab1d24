#!/usr/bin/env bash
# Builds the exporter, the simulator and the tests for Linux on Power
# (ppc64el) on an amd64 Debian host, and runs the tests under qemu-user.
#   scripts/cross-ppc64el.sh deps    install the cross toolchain, qemu and the ppc64el libraries
#   scripts/cross-ppc64el.sh build   deps, then configure and build in build-ppc64el/
#   scripts/cross-ppc64el.sh test [CTEST ARGS]  build, then run the tests under
#                                    emulation (the native build in build/ is the
#                                    peer of the exposition comparison)
#   scripts/cross-ppc64el.sh package build, then make the ppc64el .deb in build-ppc64el/
# The native build is left as it was: the two -dev packages that cannot be
# installed for two architectures at once are unpacked into a sysroot of
# this build's own instead.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=ppc64el
triplet=powerpc64le-linux-gnu
build_dir=${BUILD_DIR:-build-ppc64el}
sysroot=$PWD/$build_dir/sysroot

# Installed for ppc64el next to the amd64 ones (Multi-Arch: same).
libraries=(
  libssl-dev libpugixml-dev libboost1.81-dev libfmt-dev libdeflate-dev zlib1g-dev
  libcrypt-dev libre2-dev libgtest-dev libgmock-dev
  # the run-time halves of the two unpacked below
  libsimdjson14 libyaml-cpp0.7
)
# Not Multi-Arch: same in Debian 12; installing their ppc64el build would
# remove the amd64 one and break the native build.
unpacked=(libsimdjson-dev libyaml-cpp-dev)

run_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

deps() {
  bash scripts/install-deps.sh
  local wanted=(crossbuild-essential-$arch qemu-user)
  for p in "${libraries[@]}"; do wanted+=("$p:$arch"); done
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    dpkg --print-foreign-architectures | grep -qx $arch || run_as_root dpkg --add-architecture $arch
    export DEBIAN_FRONTEND=noninteractive
    run_as_root apt-get update -qq
    run_as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if [ ! -f "$sysroot/.complete" ]; then
    rm -rf "$sysroot"
    mkdir -p "$sysroot/debs"
    (cd "$sysroot/debs" && apt-get download -qq "${unpacked[@]/%/:$arch}")
    for deb in "$sysroot"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
    # The run-time libraries they point to are those installed.
    ln -s /usr/lib/$triplet/libsimdjson.so.* /usr/lib/$triplet/libyaml-cpp.so.* "$sysroot/usr/lib/$triplet/"
    # Their pkg-config files name /usr; the headers and the link-time
    # libraries are in the sysroot.
    sed -i "s|^prefix=/usr\$|prefix=$sysroot/usr|" "$sysroot/usr/lib/$triplet"/pkgconfig/*.pc
    touch "$sysroot/.complete"
  fi
}

build() {
  deps
  local werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/ppc64el.cmake -DVANTREL_PPC64EL_SYSROOT="$sysroot" \
    -DVANTREL_WERROR="$werror" >/dev/null
  cmake --build "$build_dir" -j "$(nproc)"
}

# The exposition test compares this build's exporter with the native one.
run_tests() {
  local native=${NATIVE_BUILD_DIR:-build}
  if [ ! -x "$native/cmd/vantrel/vantrel" ]; then
    echo "no native exporter in $native/: build it first (./vantrel.sh build)" >&2
    exit 1
  fi
  cd "$build_dir"
  VANTREL_PEER_BUILD_DIR=$OLDPWD/$native \
    ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
}

case "${1:-}" in
  deps) deps ;;
  build) build ;;
  test)
    shift
    build
    run_tests "$@" ;;
  package)
    build
    (cd "$build_dir" && cpack -G DEB) ;;
  *)
    echo "usage: $0 deps|build|test|package" >&2
    exit 2 ;;
esac
