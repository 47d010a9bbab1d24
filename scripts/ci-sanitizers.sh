#!/usr/bin/env bash
# Builds the project with sanitizers in a build directory of its own and runs
# the tests there; any sanitizer report fails the run.
#   asan: AddressSanitizer + UndefinedBehaviorSanitizer, the whole test suite
#   tsan: ThreadSanitizer, the tests that exercise concurrency
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?asan or tsan}

case "$kind" in
  asan)
    dir=build-asan
    sanitize=address,undefined
    # Leaks fail too; the tests' child processes inherit the options.
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    tests=()
    ;;
  tsan)
    dir=build-tsan
    sanitize=thread
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
    # The 401 storm, the shared connection pool, whole cycles at
    # concurrency 6, scrapes during publication, shutdown during a cycle,
    # the HTTP server.
    tests=(-R 'Reauth|Concurren|ClientTest|Transport|Collector|Publication|Cycle|Shutdown|Signal|Serve|Server')
    ;;
  *)
    echo "unknown sanitizer set: $kind" >&2
    exit 2
    ;;
esac

# Optimised a little so that the suite stays quick; frame pointers for stacks.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DVANTREL_SANITIZE="$sanitize" -DVANTREL_WERROR=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "${tests[@]}"
