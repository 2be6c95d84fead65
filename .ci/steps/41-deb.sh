#!/usr/bin/env bash
# CI: build the Debian packages with CPack, install them on this machine with
# apt-get as a user would, and use what they installed: the tool, its manual
# page and completion, and the example consumer built both ways against the
# system's copy (no paths given). The packages are purged again at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
JOBS=${JOBS:-$(nproc)}

fail() {
  echo "41-deb: $*" >&2
  exit 1
}

cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DORVADEVICEDB_BUILD_TESTS=OFF >/dev/null
cmake --build build-pkg -j "$JOBS"
rm -rf build-pkg/packages
(cd build-pkg && cpack -G DEB)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-pkg/CMakeCache.txt)
major=${version%%.*}
packages=("liborvadevicedb$major" liborvadevicedb-dev orvadevicedb)
debs=()
for package in "${packages[@]}"; do
  deb="build-pkg/packages/${package}_${version}-1_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "CPack made no $deb"
  debs+=("./$deb")
  echo "== $deb"
  dpkg-deb --field "$deb" Package Version Depends
  dpkg-deb --contents "$deb" | awk '{ print "   " $6, $7, $8 }'
done

work=$(mktemp -d)
installed_here=()
cleanup() {
  if [ ${#installed_here[@]} -gt 0 ]; then
    apt-get purge -y "${installed_here[@]}" >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || installed_here+=("$package")
done
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "${debs[@]}"
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f '${Status} ${Version}' "$package")" = "install ok installed $version-1" ] ||
    fail "$package $version-1 is not installed"
done
[ -f /usr/orva/share/loginservice/loginservice01.sql ] || fail "no schema script at its path"

# The tool from the package.
[ "$(command -v orvadevicedb)" = /usr/bin/orvadevicedb ] || fail "orvadevicedb is not /usr/bin's"
[ "$(orvadevicedb --version)" = "orvadevicedb $version" ] || fail "orvadevicedb --version"
account=$(id -un)
export ORVA_PREFERENCE_ROOT=$work/preferences
mkdir -p "$ORVA_PREFERENCE_ROOT"
orvadevicedb setup "$account"
orvadevicedb add "$account" deb-1 "Added by the packaged tool" phone
[ "$(orvadevicedb version "$account")" = 1 ] || fail "orvadevicedb version"
orvadevicedb get --pretty "$account" deb-1

# Its manual page and its completion.
zcat /usr/share/man/man1/orvadevicedb.1.gz | grep -q "^\.TH ORVADEVICEDB 1 .*orvadevicedb $version" || fail "manual page"
complete_words() { # WORD... (the last one is being completed)
  bash -c 'source /usr/share/bash-completion/completions/orvadevicedb
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _orvadevicedb
    printf "%s\n" "${COMPREPLY[@]}"' orvadevicedb orvadevicedb "$@" | LC_ALL=C sort | tr '\n' ' '
}
[ "$(complete_words se)" = "setup " ] || fail "completion of a command"
[ "$(complete_words get "$account" d)" = "deb-1 " ] || fail "completion of a record id"
[ "$(complete_words update "$account" deb-1 x y --m)" = "--mtime " ] || fail "completion of --mtime"

# The example consumer against the installed development package.
cmake -S examples/consumer -B "$work/example-cmake" >/dev/null
cmake --build "$work/example-cmake"
"$work/example-cmake/orvadevicedb-example" "$account" cmake-1 "Added via CMake" tablet
mkdir "$work/example-pc"
(cd "$work/example-pc" && make -f "$repo/examples/consumer/Makefile")
"$work/example-pc/orvadevicedb-example" "$account" >"$work/pc.out"
cat "$work/pc.out"
grep -qx '2 record(s)' "$work/pc.out" || fail "the pkg-config consumer does not see both records"
echo "41-deb: packages built, installed and used"
