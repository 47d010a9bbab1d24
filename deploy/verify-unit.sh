#!/usr/bin/env bash
# Checks every systemd unit of deploy/systemd with systemd-analyze: the
# templates as an instance each. systemd-analyze exits 0 even for unknown
# keys, so any line it prints about a unit fails the check. The template
# service must stay the single service but for the lines that name its
# instance. Exit 77 (skip) where systemd-analyze is missing.
set -u
unit_dir=$(dirname "$0")/systemd
exe=${1:-/bin/true}
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: units not verified"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
units=()
for f in "$unit_dir"/*.service "$unit_dir"/*.path; do
  name=$(basename "$f")
  # The units name the installed binary; point them at one that exists here.
  sed "s#^ExecStart=/usr/bin/vantrel\$#ExecStart=$exe#; s#^ExecStart=/bin/systemctl #ExecStart=$exe #" \
    "$f" > "$tmp/$name"
  case $name in
    *@.*) units+=("$tmp/${name/@./@hmc1.}") ;;  # systemd finds the template beside it
    *) units+=("$tmp/$name") ;;
  esac
done
out=$(cd "$tmp" && systemd-analyze verify "${units[@]}" 2>&1)
rc=$?
if [ $rc -ne 0 ] || grep -q 'vantrel' <<<"$out"; then
  echo "$out"
  exit 1
fi
# From [Service] on, the template differs only where it names its instance.
service_part() { sed -n '/^\[Service\]/,$p' "$1" | grep -v -e '^EnvironmentFile=' -e '^LoadCredential=hmc-password:'; }
if ! drift=$(diff <(service_part "$unit_dir/vantrel.service") <(service_part "$unit_dir/vantrel@.service")); then
  echo "vantrel@.service has drifted from vantrel.service:"
  echo "$drift"
  exit 1
fi
echo "units verified: ${#units[@]}"
