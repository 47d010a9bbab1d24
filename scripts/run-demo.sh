#!/usr/bin/env bash
# Starts the exporter with the configuration of the environment.
set -euo pipefail
build_dir=${1:-build}
exec "$build_dir/cmd/vantrel/vantrel" ${VTRL_CONFIG_FILE:+-config "$VTRL_CONFIG_FILE"}
