#!/usr/bin/env bash
# The exporter's memory per series: starts the simulated HMC and the exporter
# from a build directory, lets the exporter poll every INTERVAL while a gzip
# scrape runs every 2 s for DURATION seconds, then prints the resident set
# (VmRSS: steady, the median of the second half's samples, and the highest
# sample) and its high-water mark (VmHWM, peak) divided by the number of
# series served. It does the same for an idle exporter (an HMC without
# managed systems) and prints what the series add over it as a multiple of
# the plain exposition's size, the floor of what must be held.
#   BUILD_DIR=build-h9 bench/rss.sh
# Settings (environment): BUILD_DIR (default build), SYSTEMS (50), LPARS
# (100), INTERVAL (5s), DURATION (50), NAMES (the simulator's name profiles
# to measure, "long real" by default: the simulator's own long partition
# names, and the lengths real HMCs show, which give a shorter text per
# series and so a higher multiple), SAMPLES (the simulator's -samples: 0 by
# default, the answers of an HMC, so that the exporter reads only the samples
# it has not read; 120 gives every document the hour of samples that asking
# from one hour back gets, to compare). Any further arguments are put into
# the exporter's environment, e.g. bench/rss.sh MALLOC_ARENA_MAX=1.
# Use a Release build: a debug build's figures say little.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
[[ "$build" = /* ]] || build="$root/$build"
systems="${SYSTEMS:-50}"
lpars="${LPARS:-100}"
interval="${INTERVAL:-5s}"
duration="${DURATION:-50}"
names_profiles="${NAMES:-long real}"
samples="${SAMPLES:-0}"
sim_bin="$build/cmd/vantrel-hmcsim/vantrel-hmcsim"
exp_bin="$build/cmd/vantrel/vantrel"
for b in "$sim_bin" "$exp_bin"; do
  [[ -x "$b" ]] || { echo "rss.sh: $b not built" >&2; exit 2; }
done

tmp="$(mktemp -d)"
sim_pid=""
exp_pid=""
cleanup() {
  [[ -n "$exp_pid" ]] && kill "$exp_pid" 2>/dev/null && wait "$exp_pid" 2>/dev/null
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# A port nobody listens on now; the exporter cannot report one it picked.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits up to 20 s for a pattern in a log file.
wait_for() {
  for _ in $(seq 1 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "rss.sh: no \"$2\" in $1:" >&2
  cat "$1" >&2
  exit 1
}

echo secret >"$tmp/pw"

# measure SYSTEMS NAMES: runs the simulator and the exporter, leaves rss_kb,
# rss_max_kb, hwm_kb, series, text_bytes, cycles, in_use and mapped set.
measure() {
  local n_systems="$1"
  "$sim_bin" -listen 127.0.0.1:0 -password-file "$tmp/pw" -cert-out "$tmp/ca.pem" \
    -systems "$n_systems" -lpars "$lpars" -names "$2" -samples "$samples" >"$tmp/sim.log" 2>&1 &
  sim_pid=$!
  wait_for "$tmp/sim.log" 'addr='
  local sim_port
  sim_port="$(sed -n 's/.* addr=[^ ]*:\([0-9]*\).*/\1/p' "$tmp/sim.log" | head -1)"

  local port
  port="$(free_port)"
  env "${extra_env[@]}" VTRL_HMC_HOST=localhost VTRL_HMC_PORT="$sim_port" VTRL_HMC_USER=hscroot \
    VTRL_HMC_PASSWORD_FILE="$tmp/pw" VTRL_HMC_CA_FILE="$tmp/ca.pem" \
    VTRL_POLL_INTERVAL="$interval" VTRL_LISTEN_ADDR="127.0.0.1:$port" \
    "$exp_bin" >"$tmp/exp.log" 2>&1 &
  exp_pid=$!
  wait_for "$tmp/exp.log" 'HTTP server started'

  # The resident size moves within a cycle (its answers and records come and
  # go), so the steady figure is the median of samples taken after every
  # scrape of the second half, when the tables have reached their size.
  local url="http://127.0.0.1:$port/metrics"
  local scrapes=$((duration / 2))
  local samples=()
  for i in $(seq 1 "$scrapes"); do
    sleep 2
    curl -sf -H 'Accept-Encoding: gzip' "$url" >/dev/null || true
    if ((i > scrapes / 2)); then
      samples+=("$(awk '/^VmRSS/ {print $2}' /proc/$exp_pid/status)")
    fi
  done

  rss_kb="$(printf '%s\n' "${samples[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')"
  rss_max_kb="$(printf '%s\n' "${samples[@]}" | sort -n | tail -1)"
  hwm_kb="$(awk '/^VmHWM/ {print $2}' /proc/$exp_pid/status)"
  curl -sf "$url" >"$tmp/scrape.txt"
  text_bytes="$(wc -c <"$tmp/scrape.txt")"
  series="$(grep -vc '^#' "$tmp/scrape.txt")"
  cycles="$(grep -c 'system polled' "$tmp/exp.log" || true)"
  ((n_systems > 0)) && cycles=$((cycles / n_systems))
  in_use="$(awk '$1 == "cxx_allocator_bytes_in_use" {print $2}' "$tmp/scrape.txt")"
  mapped="$(awk '$1 == "cxx_allocator_bytes_mapped" {print $2}' "$tmp/scrape.txt")"
  kill "$exp_pid" && wait "$exp_pid" 2>/dev/null || true
  kill "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
  exp_pid=""
  sim_pid=""
}

extra_env=("$@")
measure 0 long
idle_rss_kb=$rss_kb
idle_hwm_kb=$hwm_kb
for names in $names_profiles; do
  measure "$systems" "$names"
  [[ -n "${KEEP_SCRAPE:-}" ]] && cp "$tmp/scrape.txt" "$KEEP_SCRAPE.$names"

  echo "names=$names systems=$systems lpars=$lpars samples=$samples interval=$interval cycles=$cycles series=$series text_bytes=$text_bytes"
  echo "VmRSS median=${rss_kb} kB max=${rss_max_kb} kB VmHWM=${hwm_kb} kB; idle exporter: VmRSS median=${idle_rss_kb} kB VmHWM=${idle_hwm_kb} kB"
  echo "allocator_in_use=$in_use allocator_mapped=$mapped (at the last scrape)"
  awk -v r="$rss_kb" -v m="$rss_max_kb" -v h="$hwm_kb" -v u="$in_use" -v n="$series" 'BEGIN {
    printf "steady_bytes_per_series=%.0f (highest sample %.0f) peak_bytes_per_series=%.0f in_use_bytes_per_series=%.0f\n",
      r * 1024 / n, m * 1024 / n, h * 1024 / n, u / n }'
  awk -v r="$rss_kb" -v h="$hwm_kb" -v ir="$idle_rss_kb" -v ih="$idle_hwm_kb" -v t="$text_bytes" 'BEGIN {
    printf "over the idle exporter, as a multiple of the plain text: steady=%.2f peak=%.2f\n",
      (r - ir) * 1024 / t, (h - ih) * 1024 / t }'
done
