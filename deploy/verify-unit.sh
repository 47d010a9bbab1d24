#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze. It exits 0 even for unknown
# keys, so any line it prints about the unit fails the check. Exit 77 (skip)
# where systemd-analyze is missing.
set -u
unit_dir=$(dirname "$0")/systemd
exe=${1:-/bin/true}
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: unit not verified"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The unit names the installed binary; point it at one that exists here.
sed "s#^ExecStart=/usr/bin/vantrel#ExecStart=$exe#" "$unit_dir/vantrel.service" > "$tmp/vantrel.service"
out=$(systemd-analyze verify "$tmp/vantrel.service" 2>&1)
rc=$?
if [ $rc -ne 0 ] || grep -q 'vantrel.service' <<<"$out"; then
  echo "$out"
  exit 1
fi
echo "unit verified"
