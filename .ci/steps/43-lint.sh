#!/usr/bin/env bash
# CI: clang-tidy (.clang-tidy) on the project's code: the library (src/ and,
# through it, include/orvadevicedb/), the platform stand-ins (platform/) and
# the tool (tools/). Fails on a warning that .ci/clang-tidy.baseline
# does not hold. Warnings are compared by file, check and message, without
# line or column, so that moving or reformatting code changes nothing; each
# warning counts once, however many files include its header. A fixed warning
# is reported so that the baseline can shrink:
#   bash .ci/steps/43-lint.sh --update-baseline
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
baseline=.ci/clang-tidy.baseline
JOBS=${JOBS:-$(nproc)}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy) || {
  echo "43-lint: clang-tidy is not installed" >&2
  exit 1
}

# Only the compilation database is needed, not a build.
cmake -S . -B build-pkg-lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DORVADEVICEDB_BUILD_TESTS=OFF \
  >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
printf '%s\n' src/*.cpp src/*/*.cpp platform/*/*.cpp tools/*.cpp |
  xargs -P "$JOBS" -I '{}' sh -c \
    '"$1" -p build-pkg-lint --quiet "$2" >"$3/$(basename "$2").log" 2>&1 || echo "$2" >>"$3/failed"' \
    sh "$tidy" '{}' "$out" || status=$?
if [ -s "$out/failed" ] || [ "$status" -ne 0 ]; then
  cat "$out"/*.log >&2
  echo "43-lint: clang-tidy could not check: $(tr '\n' ' ' <"$out/failed" 2>/dev/null)" >&2
  exit 1
fi

# "path:line:col: warning: message [check]" -> unique locations -> "path: [check] message"
cat "$out"/*.log |
  sed -n "s|^$repo/||; s|^\([^ :]*\):\([0-9]*\):\([0-9]*\): warning: \(.*\) \[\([^]]*\)\]\$|\1:\2:\3\t\1: [\5] \4|p" |
  LC_ALL=C sort -u | cut -f 2 | LC_ALL=C sort >"$out/current"

if [ "${1:-}" = --update-baseline ]; then
  cp "$out/current" "$baseline"
  echo "43-lint: wrote $baseline ($(wc -l <"$baseline") warnings)"
  exit 0
fi

touch "$out/none"
known=$baseline
[ -f "$known" ] || known=$out/none
LC_ALL=C comm -13 <(LC_ALL=C sort "$known") "$out/current" >"$out/new"
LC_ALL=C comm -23 <(LC_ALL=C sort "$known") "$out/current" >"$out/fixed"
if [ -s "$out/fixed" ]; then
  echo "43-lint: fixed since the baseline (run with --update-baseline to drop them):"
  sed 's/^/  /' "$out/fixed"
fi
if [ -s "$out/new" ]; then
  echo "43-lint: new clang-tidy warnings:" >&2
  sed 's/^/  /' "$out/new" >&2
  echo "43-lint: the full output:" >&2
  cat "$out"/*.log >&2
  exit 1
fi
echo "43-lint: no new clang-tidy warnings ($(wc -l <"$out/current") known ones in $baseline)"
