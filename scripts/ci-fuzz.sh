#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, ASan and UBSan, and runs each
# from its seed corpus for a bounded time (FUZZ_SECONDS, default 30). A crash,
# a leak or a sanitizer report fails the run. New inputs go to a scratch
# directory, so the committed corpora stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
dir=build-fuzz

CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_FUZZ=ON -DVANTREL_TESTS=OFF -DVANTREL_SANITIZE=address,undefined \
  -DVANTREL_WERROR=OFF >/dev/null
targets=()
for src in fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for src in fuzz/*_fuzz.cc; do
  name=$(basename "$src" .cc)
  mkdir -p "$scratch/$name"
  start=$SECONDS
  "$dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$scratch/" \
    "$scratch/$name" "fuzz/corpus/$name" > "$scratch/$name.log" 2>&1 || {
    tail -n 60 "$scratch/$name.log"
    echo "fuzz target $name failed" >&2
    exit 1
  }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$name.log")
  echo "fuzz $name: ${runs:-?} runs in $((SECONDS - start)) s, clean"
done
