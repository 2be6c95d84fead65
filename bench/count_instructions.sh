#!/usr/bin/env bash
# ./bench/count_instructions.sh [CASE ...]
#   Instructions per operation of each contender, counted by callgrind
#   (stable from run to run, unlike times). A CASE is a benchmark case name
#   such as GetUser/1000 (the default), GetUserList/1000 or EmptySession; for
#   GetUserList the figure is also given per row. Only the contender's call is
#   counted (callgrind --toggle-collect), one round, one contender per run
#   (both raw contenders are the one class), no warm-up excluded: the first
#   call's lazy symbol binding is spread over all the calls.
# BUILD_DIR (default build-bench) names the Release build with the benchmark;
# OUT (default $BUILD_DIR/callgrind) keeps the callgrind files for
# callgrind_annotate.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
OUT=${OUT:-$BUILD_DIR/callgrind}
BENCH=$BUILD_DIR/bench/orvadevicedb_bench
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 2; }
[ -x "$BENCH" ] || { echo "no $BENCH: run ./bench/run.sh --smoke first" >&2; exit 2; }
[ $# -gt 0 ] || set -- GetUser/1000
mkdir -p "$OUT"

# Each contender of the benchmark (--contenders=NAME) and the class whose
# methods are its calls.
contenders="library:Library raw:Raw tuned:Raw sqlitecpp:SqliteCpp"

printf '%-22s %-10s %14s %8s %14s\n' case contender instr/op calls instr/row
for case in "$@"; do
  method=${case%%/*}
  rows=${case#*/}
  [ "$rows" != "$case" ] || rows=
  for contender in $contenders; do
    name=${contender%%:*}
    class=${contender#*:}
    file="$OUT/${case//\//_}.$name.out"
    function="bench::(anonymous namespace)::${class}Contender::${method}("
    valgrind --tool=callgrind --callgrind-out-file="$file" \
      --toggle-collect="${function}*" "$BENCH" --rounds=1 --only="^${case}\$" \
      --contenders="$name" --json="$OUT/bench-results.json" >/dev/null 2>&1
    # Total instructions, and the number of calls of the contender's method
    # as its caller saw them.
    read -r total calls < <(callgrind_annotate --tree=caller --inclusive=yes --threshold=100 "$file" 2>/dev/null | awk -v f="$function" '
      /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
      /^$/ { block = 0 }
      /^ *[0-9,]+ .*< / && match($0, /\([0-9,]+x\)/) {
        n = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", n); block += n
      }
      index($0, "*  ???:" f) { calls += block; block = 0 }
      END { print total, calls }')
    per_op=$((total / (calls > 0 ? calls : 1)))
    per_row=
    [ "$method" != GetUserList ] || [ -z "$rows" ] || per_row=$((per_op / rows))
    printf '%-22s %-10s %14s %8s %14s\n' "$case" "$name" "$per_op" "$calls" "$per_row"
  done
done
