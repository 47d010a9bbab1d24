#!/usr/bin/env bash
# Starts the exporter (build directory as $1, default build).
# With VTRL_HMC_HOST set (in the environment or in the VTRL_CONFIG_FILE file)
# it runs against that HMC with the environment's settings. Without it, it
# starts a simulated HMC on a free loopback port with a certificate made at
# start, runs the exporter against it with verification on, and stops the
# simulator when the exporter exits. The demo password comes from
# VTRL_DEMO_PASSWORD or is random; it is kept in a 0600 file only.
# VTRL_DEMO_SHOW_ALERT names alerts (comma-separated) the simulator makes fire.
set -euo pipefail
# The script's own settings stay out of the exporter's environment, where
# they would be warned about as unknown settings (and the demo password has
# no business there).
export -n VTRL_CONFIG_FILE VTRL_DEMO_PASSWORD VTRL_DEMO_USER VTRL_DEMO_SHOW_ALERT
build_dir=${1:-build}
exporter="$build_dir/cmd/vantrel/vantrel"
simulator="$build_dir/cmd/vantrel-hmcsim/vantrel-hmcsim"
config_args=()
[ -n "${VTRL_CONFIG_FILE:-}" ] && config_args=(-config "$VTRL_CONFIG_FILE")

host_in_file() {
  [ -n "${VTRL_CONFIG_FILE:-}" ] && [ -r "$VTRL_CONFIG_FILE" ] &&
    grep -Eq '^[[:space:]]*VTRL_HMC_HOST[[:space:]]*=' "$VTRL_CONFIG_FILE"
}
if [ -n "${VTRL_HMC_HOST:-}" ] || host_in_file; then
  exec "$exporter" "${config_args[@]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-demo.XXXXXX")
sim_pid=""
exp_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

password_file="$work/password"
(
  umask 077
  if [ -n "${VTRL_DEMO_PASSWORD:-}" ]; then
    printf '%s' "$VTRL_DEMO_PASSWORD" >"$password_file"
  else
    head -c 24 /dev/urandom | base64 | tr -d '\n/+=' >"$password_file"
  fi
)
user=${VTRL_DEMO_USER:-hscroot}
show_args=()
[ -n "${VTRL_DEMO_SHOW_ALERT:-}" ] && show_args=(-show-alert "$VTRL_DEMO_SHOW_ALERT")

: >"$work/hmcsim.log"
# In a session of its own, so that a Ctrl-C meant for the exporter does not
# stop the simulator before the exporter has logged off.
setsid "$simulator" -listen 127.0.0.1:0 -user "$user" -password-file "$password_file" \
  -cert-out "$work/hmc-ca.pem" "${show_args[@]}" >"$work/hmcsim.log" 2>&1 &
sim_pid=$!
addr=""
for _ in $(seq 1 100); do
  addr=$(sed -n 's/.* addr=\([^ ]*\).*/\1/p' "$work/hmcsim.log" | head -n 1)
  [ -n "$addr" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "run-demo: the simulated HMC did not start:" >&2
  cat "$work/hmcsim.log" >&2
  exit 1
fi
port=${addr##*:}
echo "run-demo: simulated HMC at localhost:$port, user $user, password in $password_file" >&2

VTRL_HMC_HOST=localhost VTRL_HMC_PORT="$port" VTRL_HMC_USER="$user" \
  VTRL_HMC_PASSWORD_FILE="$password_file" VTRL_HMC_CA_FILE="$work/hmc-ca.pem" \
  "$exporter" "${config_args[@]}" &
exp_pid=$!
# Signals to this script stop the exporter, which then logs off the
# simulator; the simulator is stopped after it.
trap 'kill -TERM "$exp_pid" 2>/dev/null || true' INT TERM
while kill -0 "$exp_pid" 2>/dev/null; do
  wait "$exp_pid" || true
done
status=0
wait "$exp_pid" || status=$?
exit "$status"
