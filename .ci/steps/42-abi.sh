#!/usr/bin/env bash
# CI: the shared library's ABI as the dynamic linker sees it. Its SONAME and
# the demangled names of the symbols it exports (nm -D --defined-only) must
# match the kept list abi/liborvadevicedb.symbols exactly, so that a change
# of the exported interface shows in review. After a deliberate change:
#   bash .ci/steps/42-abi.sh --update    (and commit the list with the change)
set -euo pipefail
cd "$(dirname "$0")/../.."
JOBS=${JOBS:-$(nproc)}
list=abi/liborvadevicedb.symbols

cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DORVADEVICEDB_BUILD_TESTS=OFF >/dev/null
cmake --build build-pkg -j "$JOBS" --target orvadevicedb
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-pkg/CMakeCache.txt)
library=build-pkg/liborvadevicedb.so.$version

soname=$(readelf --dynamic "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "liborvadevicedb.so.${version%%.*}" ]; then
  echo "42-abi: SONAME is '$soname', expected liborvadevicedb.so.${version%%.*}" >&2
  exit 1
fi

# One line per exported symbol: the mangled name demangled, without address
# or type letter (they vary with the build), sorted bytewise. Aliases that
# demangle alike (complete and base constructors) stay separate lines.
exported() {
  nm -D --defined-only --format=posix "$library" | awk '{ print $1 }' | c++filt |
    LC_ALL=C sort
}

if [ "${1:-}" = --update ]; then
  {
    echo "# Exported symbols of liborvadevicedb.so (SONAME $soname), demangled and sorted."
    echo "# Checked by .ci/steps/42-abi.sh; regenerate with its --update after a deliberate"
    echo "# change of the ABI."
    exported
  } >"$list"
  echo "42-abi: wrote $list ($(grep -vc '^#' "$list") symbols)"
  exit 0
fi

if ! diff -u <(grep -v '^#' "$list") <(exported) >build-pkg/abi.diff; then
  cat build-pkg/abi.diff >&2
  echo "42-abi: the exported symbols differ from $list (- kept, + built)." >&2
  echo "42-abi: if the change is meant, run 'bash .ci/steps/42-abi.sh --update' and commit $list." >&2
  exit 1
fi
echo "42-abi: $soname exports the $(grep -vc '^#' "$list") kept symbols"
