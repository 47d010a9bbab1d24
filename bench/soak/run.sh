#!/usr/bin/env bash
# The soak run in one command: configures a benchmark build, builds the
# exporter and the soak program, and runs it (about 1.1 s per cycle).
#   bench/soak/run.sh [-cycles N] [-seed N] [-systems N] [-lpars N] [-v]
# BUILD_DIR chooses the build directory (default build-bench).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BENCH=ON \
  -DVANTREL_TESTS=ON >/dev/null
cmake --build "$build" --target vantrel soak -j"${JOBS:-2}"
exec "$build/bench/soak/soak" "$@"
