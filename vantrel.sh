#!/usr/bin/env bash
# One entry for people and CI.
#   ./vantrel.sh run    install what is missing, build, start the exporter
#   ./vantrel.sh test   install what is missing, build, run the whole test suite
#   ./vantrel.sh build  install what is missing and build
set -euo pipefail
cd "$(dirname "$0")"

build_dir=${BUILD_DIR:-build}

build() {
  bash scripts/install-deps.sh
  local werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTREL_WERROR="$werror" >/dev/null
  cmake --build "$build_dir" -j "$(nproc)"
}

case "${1:-}" in
  build)
    build ;;
  test)
    build
    cd "$build_dir"
    ctest --output-on-failure -j "$(nproc)" --timeout 600 ;;
  run)
    build
    exec bash scripts/run-demo.sh "$build_dir" ;;
  *)
    echo "usage: $0 run|test|build" >&2
    exit 2 ;;
esac
