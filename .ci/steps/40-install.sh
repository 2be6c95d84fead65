#!/usr/bin/env bash
# CI: install the library as a developer does and use it from outside.
#  1. The Debian layout (prefix /usr, the default schema path) installed into
#     a DESTDIR: every file where it belongs and nothing outside DESTDIR.
#     No installed binary carries a run path (readelf -d).
#  2. A prefix install (with the schema script under the prefix) that is
#     then used: the installed tool, which finds its libraries through its
#     run path, its manual page (through MANPATH, naming the prefix's schema
#     script) and its completion, as the README says; the example consumer
#     built once with find_package and once with pkg-config, both run on a
#     throwaway preference folder; and the same example built inside the
#     project's build against the alias target orvadevicedb::orvadevicedb.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
JOBS=${JOBS:-$(nproc)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "40-install: $*" >&2
  exit 1
}

# The files an install puts under its prefix, as "path" or "path -> target".
listing() {
  (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort |
    while read -r f; do
      if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"; else echo "$f"; fi
    done)
}

expect_layout() { # ROOT LIBDIR SCHEMA_FILE (SCHEMA_FILE relative to ROOT)
  local libdir=$2 schema=$3
  cat <<LIST | LC_ALL=C sort
bin/orvadevicedb
include/orvadbquery/condition.h
include/orvadbquery/orvadbquery.h
include/orvadbquery/query.h
include/orvadbquery/session.h
include/orvadbquery/split.h
include/orvadbquery/transaction.h
include/orvadevicedb/lssession.h
include/orvadevicedb/setup.h
include/orvadevicedb/user.h
include/orvadevicedb/userlist.h
include/orvadevicedb/utils.h
include/orvasdk/orvasdk.h
$libdir/cmake/orvadevicedb/FindSOCI.cmake
$libdir/cmake/orvadevicedb/orvadevicedbConfig.cmake
$libdir/cmake/orvadevicedb/orvadevicedbConfigVersion.cmake
$libdir/cmake/orvadevicedb/orvadevicedbTargets-relwithdebinfo.cmake
$libdir/cmake/orvadevicedb/orvadevicedbTargets.cmake
$libdir/liborvadbquery.so
$libdir/liborvadevicedb.so -> liborvadevicedb.so.1
$libdir/liborvadevicedb.so.1 -> liborvadevicedb.so.1.0.0
$libdir/liborvadevicedb.so.1.0.0
$libdir/liborvasdk.so -> liborvasdk.so.7
$libdir/liborvasdk.so.7 -> liborvasdk.so.7.0.0
$libdir/liborvasdk.so.7.0.0
$libdir/pkgconfig/orvadevicedb.pc
$schema
share/bash-completion/completions/orvadevicedb
share/man/man1/orvadevicedb.1.gz
LIST
}

# The RPATH and RUNPATH entries of each ELF file under ROOT, as
# "path TAG value" lines (sorted).
runpaths() { # ROOT
  (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | while read -r f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    readelf -d "$f" | sed -n "s#.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]#$f \1 \2#p"
  done)
}

check_layout() { # ROOT LIBDIR SCHEMA
  if ! diff -u <(expect_layout "$@") <(listing "$1") >"$work/layout.diff"; then
    cat "$work/layout.diff" >&2
    fail "the installed files under $1 differ from the expected layout (- expected, + installed)"
  fi
}

# --- 1. The Debian layout into a DESTDIR ---
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DORVADEVICEDB_BUILD_TESTS=OFF >/dev/null
cmake --build build-pkg -j "$JOBS"
multiarch_libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build-pkg/CMakeCache.txt)
stage=$work/stage
DESTDIR=$stage cmake --install build-pkg >/dev/null
[ -z "$(find "$stage" -mindepth 1 -maxdepth 1 ! -name usr)" ] || fail "files outside DESTDIR/usr"
# The schema script sits at the absolute path the library reads, under DESTDIR.
check_layout "$stage/usr" "$multiarch_libdir" orva/share/loginservice/loginservice01.sql
grep -qx 'prefix=/usr' "$stage/usr/$multiarch_libdir/pkgconfig/orvadevicedb.pc" ||
  fail "the staged orvadevicedb.pc does not name the prefix /usr"
if [ -n "$(runpaths "$stage")" ]; then
  runpaths "$stage" >&2
  fail "binaries installed into /usr carry a run path (above)"
fi
echo "40-install: readelf -d: no RPATH or RUNPATH under /usr"
echo "40-install: DESTDIR layout ok"

# --- 2. A prefix install, used ---
prefix=$repo/build-pkg-prefix/install-root
cmake -S . -B build-pkg-prefix -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DLOGINSERVICE_SCHEMA_FILE="$prefix/share/loginservice/loginservice01.sql" \
  -DORVADEVICEDB_BUILD_TESTS=OFF -DORVADEVICEDB_BUILD_EXAMPLES=ON >/dev/null
cmake --build build-pkg-prefix -j "$JOBS"
rm -rf "$prefix"
cmake --install build-pkg-prefix >/dev/null
check_layout "$prefix" lib share/loginservice/loginservice01.sql
echo "40-install: prefix layout ok"
# The tool finds the libraries in ../lib, and they find each other beside them.
expected_runpaths="bin/orvadevicedb RUNPATH \$ORIGIN/../lib
lib/liborvadbquery.so RUNPATH \$ORIGIN
lib/liborvadevicedb.so.1.0.0 RUNPATH \$ORIGIN
lib/liborvasdk.so.7.0.0 RUNPATH \$ORIGIN"
if [ "$(runpaths "$prefix")" != "$expected_runpaths" ]; then
  diff -u <(echo "$expected_runpaths") <(runpaths "$prefix") >&2 || true
  fail "the run paths of the prefix install differ (- expected, + installed)"
fi
echo "40-install: readelf -d: the prefix's run paths are relative to the binaries"

account=$(id -un)
export ORVA_PREFERENCE_ROOT=$work/preferences
mkdir -p "$ORVA_PREFERENCE_ROOT"

# The installed tool finds its libraries by itself (run path $ORIGIN/../lib).
tool=$prefix/bin/orvadevicedb
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-pkg-prefix/CMakeCache.txt)
[ "$("$tool" --version)" = "orvadevicedb $version" ] || fail "the installed tool's --version"
"$tool" setup "$account"
"$tool" add "$account" tool-1 "Added by the tool" phone

# The manual page and the completion, reached as the README says (the
# completion runs the orvadevicedb on PATH for the record ids).
page=$(MANPATH="$prefix/share/man:" man -w orvadevicedb)
[ "$page" = "$prefix/share/man/man1/orvadevicedb.1.gz" ] || fail "man finds the manual page at $page"
release_date=$(date -u -d "$(dpkg-parsechangelog -S Date)" +%F)
zcat "$page" | grep -qx "\.TH ORVADEVICEDB 1 \"$release_date\" \"orvadevicedb $version\" .*" ||
  fail "the manual page's title line lacks the version $version or the release date $release_date"
man_schema=$(zcat "$page" | sed -n '/^\.SH FILES/,/^\.SH/s/^\.I "\(.*loginservice01.*\)"$/\1/p')
[ "$man_schema" = "$(printf '%s' "$prefix/share/loginservice/loginservice01.sql" | sed 's/-/\\-/g')" ] ||
  fail "the manual page's FILES names '$man_schema', not the prefix's schema script"
completed=$(PATH="$prefix/bin:$PATH" bash -c 'source "$1/share/bash-completion/completions/orvadevicedb"
  COMP_WORDS=(orvadevicedb get "$2" to); COMP_CWORD=3
  COMP_LINE="orvadevicedb get $2 to"; COMP_POINT=${#COMP_LINE}; _orvadevicedb
  printf "%s\n" "${COMPREPLY[@]}"' bash "$prefix" "$account")
[ "$completed" = tool-1 ] || fail "the prefix's completion completes 'to' as '$completed'"
echo "40-install: the prefix's manual page and completion ok"

# find_package: CMake's consumer gets a run path to the prefix's libraries.
cmake -S examples/consumer -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example-cmake"
"$work/example-cmake/orvadevicedb-example" "$account" cmake-1 "Added via CMake" tablet \
  >"$work/cmake.out"
cat "$work/cmake.out"

# pkg-config: no run path, so the loader is told where the prefix's libraries are.
mkdir "$work/example-pc"
(cd "$work/example-pc" &&
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -f "$repo/examples/consumer/Makefile")
LD_LIBRARY_PATH="$prefix/lib" "$work/example-pc/orvadevicedb-example" "$account" \
  pc-1 "Added via pkg-config" watch >"$work/pc.out"
cat "$work/pc.out"

# Each consumer sees the records added before it (in any order).
database="$ORVA_PREFERENCE_ROOT/$account/loginservice.db"
check_output() { # FILE COUNT RECORDS...
  local file=$1 count=$2
  shift 2
  local expected
  expected=$(printf 'database %s, schema version 1\n%s record(s)\n' "$database" "$count"
    printf '%s\n' "$@" | LC_ALL=C sort)
  [ "$( (head -n 2 "$file"; tail -n +3 "$file" | LC_ALL=C sort))" = "$expected" ] ||
    fail "unexpected output in $file"
}
tab=$'\t'
check_output "$work/cmake.out" 2 "tool-1${tab}Added by the tool${tab}phone" \
  "cmake-1${tab}Added via CMake${tab}tablet"
check_output "$work/pc.out" 3 "tool-1${tab}Added by the tool${tab}phone" \
  "cmake-1${tab}Added via CMake${tab}tablet" "pc-1${tab}Added via pkg-config${tab}watch"
[ "$("$tool" list "$account" | grep -o '"id":"[^"]*"' | LC_ALL=C sort | tr '\n' ' ')" = \
  '"id":"cmake-1" "id":"pc-1" "id":"tool-1" ' ] || fail "the tool does not list the consumers' records"
echo "40-install: prefix install used by the tool and both consumers ok"

# The example built in the project's own tree, through the alias target.
"build-pkg-prefix/examples/consumer/orvadevicedb-example" "$account" >"$work/tree.out"
check_output "$work/tree.out" 3 "tool-1${tab}Added by the tool${tab}phone" \
  "cmake-1${tab}Added via CMake${tab}tablet" "pc-1${tab}Added via pkg-config${tab}watch"
echo "40-install: the in-tree example (alias target) ok"
