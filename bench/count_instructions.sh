#!/usr/bin/env bash
# ./bench/count_instructions.sh [CASE ...]
#   Instructions per call of each contender, counted by callgrind (stable
#   from run to run, unlike times). A CASE is a benchmark case name such as
#   GetUser/1000 (the default), GetUserList/1000 or EmptySession; for
#   GetUserList the figure is also given per row. The benchmark runs each
#   (case, contender) in a process of its own under callgrind, with the
#   collection switched on around each of the contender's calls and off
#   again right after it (callgrind's client requests), after a few
#   untimed warm-up calls: the figure is what the call itself costs in its
#   steady state, whatever the build's debug information or symbol names.
# BUILD_DIR (default build-bench) names the Release build with the benchmark;
# OUT (default $BUILD_DIR/callgrind) keeps the callgrind files for
# callgrind_annotate. Further options of the benchmark (--contenders=...) may
# follow the cases.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
OUT=${OUT:-$BUILD_DIR/callgrind}
BENCH=$BUILD_DIR/bench/orvadevicedb_bench
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 2; }
[ -x "$BENCH" ] || { echo "no $BENCH: run ./bench/run.sh --smoke first" >&2; exit 2; }

cases=()
options=()
for arg in "$@"; do
  case $arg in
    --*) options+=("$arg") ;;
    *) cases+=("$arg") ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(GetUser/1000)
# The cases as one anchored alternative (their names hold no other
# character of a regular expression than "/").
only=$(IFS='|'; echo "^(${cases[*]})\$")
mkdir -p "$OUT"
exec "$BENCH" --instructions-only --only="$only" --callgrind-dir="$OUT" \
  --json="$OUT/bench-results.json" "${options[@]}"
