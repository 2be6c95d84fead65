#!/usr/bin/env bash
# CI: the reliability suite (ctest label "reliability") in its own build:
# load from 16 processes of 4 threads, SIGKILLed writers and setups,
# injected I/O faults, hostile input, a privileged setup raced by an
# unprivileged account, damaged files. Needs root for the privileged
# scenarios (CI runs as root; elsewhere they are skipped). Prints the
# figures of every scenario at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=build-rel
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLOGINSERVICE_SCHEMA_FILE="$PWD/share/loginservice01.sql" \
  -DORVADEVICEDB_BUILD_RELIABILITY_TESTS=ON
cmake --build "$BUILD_DIR" -j "$JOBS" --target reliability_suite

figures="$BUILD_DIR/reliability-figures.txt"
rm -f "$figures"
start=$(date +%s)
ctest --test-dir "$BUILD_DIR" -L reliability --output-on-failure -j "$JOBS"
echo "==> reliability figures ($(( $(date +%s) - start )) s)"
cat "$figures"
