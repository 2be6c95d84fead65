#!/usr/bin/env bash
# ./bench/compare.sh BENCH_A BENCH_B [RUNS] [benchmark options ...]
#   Two builds of the benchmark (say, the tree before a change and after
#   it) measured in turn: RUNS times (default 9) each runs one round of the
#   library and "raw, tuned" (plus the options given, e.g.
#   --only='^GetUser/1000$'), A and B alternating. For each case it prints
#   the median over the runs of the library's time, of "tuned"'s and of
#   their ratio, for A and for B (the ratio to "tuned" taken in the same
#   run carries the machine's drift out of the comparison), and the
#   library's minor page faults per call.
# Needs python3 (to read the JSON).
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,10p' "$0" >&2; exit 2; }
a=$1
b=$2
shift 2
runs=9
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  runs=$1
  shift
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/orvadevicedb-compare-XXXXXX")
trap 'rm -rf "$out"' EXIT
for i in $(seq 1 "$runs"); do
  for side in a b; do
    bench=$a
    [ "$side" = a ] || bench=$b
    "$bench" --rounds=1 --no-instructions --contenders=library,tuned "$@" \
      --json="$out/$side-$i.json" >/dev/null 2>"$out/$side-$i.log" ||
      { cat "$out/$side-$i.log" >&2; exit 1; }
  done
  echo "run $i of $runs" >&2
done
python3 - "$out" "$runs" <<'EOF'
import json, statistics, sys
out, runs = sys.argv[1], int(sys.argv[2])
cases = {}
for side in "ab":
    for i in range(1, runs + 1):
        with open(f"{out}/{side}-{i}.json") as f:
            report = json.load(f)
        for line in report["table"]:
            lib, tuned = line["values"].get("library"), line["values"].get("tuned")
            if lib is None or tuned is None:
                continue
            # The case's name is the operation's label up to " (per row)".
            name = line["operation"].split(" (")[0]
            faults = report["minor_faults_per_call"].get(name + "/library", [float("nan")])[0]
            entry = cases.setdefault((line["operation"], line["unit"]), {"a": [], "b": []})
            entry[side].append((lib, tuned, lib / tuned, faults))
print(f"medians of {runs} runs each")
print(f"{'operation':32} {'unit':7} {'A library':>10} {'A tuned':>9} {'A ratio':>8} "
      f"{'A faults':>8} {'B library':>10} {'B tuned':>9} {'B ratio':>8} {'B faults':>8}")
for (operation, unit), sides in cases.items():
    cells = []
    for side in "ab":
        for k in range(4):
            cells.append(statistics.median(v[k] for v in sides[side]))
    print(f"{operation:32} {unit:7} {cells[0]:10.2f} {cells[1]:9.2f} {cells[2]:8.3f} "
          f"{cells[3]:8.1f} {cells[4]:10.2f} {cells[5]:9.2f} {cells[6]:8.3f} {cells[7]:8.1f}")
EOF
