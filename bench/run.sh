#!/usr/bin/env bash
# ./bench/run.sh           build (Release) and run the full benchmark: the
#                          library against raw SQLite (SQLite's defaults, and
#                          the query library's file-level settings) and
#                          SQLiteCpp, each measurement in a process of its
#                          own; prints the table (times, and instructions per
#                          call where valgrind is installed) with the goals
#                          and writes the figures as JSON (about 2 minutes)
# ./bench/run.sh --smoke   the same, short (CI): it must work, times mean
#                          nothing; no instructions counted
# Further arguments go to the benchmark (--help lists them).
# BUILD_DIR (default build-bench), JSON (default $BUILD_DIR/bench-results.json)
# and REVISION (default: the checked-out commit, "-dirty" when the tree has
# changes) may be set in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
JOBS=${JOBS:-$(nproc)}
JSON=${JSON:-$BUILD_DIR/bench-results.json}
if [ -z "${REVISION:-}" ]; then
  REVISION=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  git diff --quiet HEAD 2>/dev/null || REVISION="$REVISION-dirty"
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
  -DLOGINSERVICE_SCHEMA_FILE="$PWD/share/loginservice01.sql" \
  -DORVADEVICEDB_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target orvadevicedb_bench
exec "$BUILD_DIR/bench/orvadevicedb_bench" --json="$JSON" --revision="$REVISION" "$@"
