#!/usr/bin/env bash
# CI: short, bounded libFuzzer runs (FUZZ_SECONDS each, default 60) of the
# script runner with Trim, of values through Create and GetUser, and of
# database files (a database, its -wal, -shm and -journal) met by every
# library call and the tool's check, recover and restore as root in an account's
# folder, from the seed corpora in fuzz/corpus. A crash, a sanitizer report,
# a hang or a broken invariant fails the step; new inputs go to a throwaway
# folder. fuzz_database_file runs as root (CI's account) and keeps the
# tool's lines out of its log (-close_fd_mask=2; its own still show).
# An input runs about a dozen operations, each bounded by its own lock wait
# and work deadline (10 s each), and a check of a WAL index it cannot read
# spends SQLite's 10 s retry: a unit that runs past 60 s is a hang.
# Each run starts from a fixed seed (FUZZ_SEED, default 1), so that a
# failure here can be run again as it happened; longer runs from random
# seeds (FUZZ_SEED=0, a larger FUZZ_SECONDS) are how new inputs are looked for.
set -euo pipefail
cd "$(dirname "$0")/../.."
JOBS=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-60}
seed=${FUZZ_SEED:-1}

CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$JOBS"

repo=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in script_runner user_values database_file; do
  echo "==> fuzz_${target} for ${seconds} s"
  mkdir -p "$work/$target"
  log="$work/$target.log"
  extra=()
  if [ "$target" = database_file ]; then extra=(-close_fd_mask=2); fi
  if ! (cd "$work" && "$repo/build-fuzz/fuzz_${target}" -max_total_time="$seconds" -seed="$seed" -timeout=60 \
          -rss_limit_mb=2048 -print_final_stats=1 "${extra[@]}" "$work/$target" \
          "$repo/fuzz/corpus/$target" >"$log" 2>&1); then
    tail -n 60 "$log"
    echo "22-fuzz: fuzz_${target} failed" >&2
    exit 1
  fi
  grep -E '^(INFO: seed corpus|Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb)' "$log"
done
