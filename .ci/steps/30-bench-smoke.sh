#!/usr/bin/env bash
# CI: the benchmark's short smoke run. It must build and run every case for
# every contender; it asserts nothing about time.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=build-bench-smoke JSON=build-bench-smoke/bench-smoke.json ./bench/run.sh --smoke
