#!/usr/bin/env bash
# CI: build the Debian packages from debian/ (dpkg-buildpackage), check that
# their Depends and Recommends are those the README's table names, check them
# with lintian --pedantic (no error, no warning, no pedantic tag; overrides
# only with their reason in debian/*.lintian-overrides), install them on this
# machine with apt-get as a user would, and use what they installed: the tool
# on a real account's folder under the packaged preference root, its manual
# page, completion and README.Debian, and the example consumer built both ways
# against the system's copy (no paths given). Installed binaries must carry
# no run path. The packages are purged again: the preference root stays while
# it holds an account's folder and goes with the package when it is empty.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
JOBS=${JOBS:-$(nproc)}

fail() {
  echo "41-deb: $*" >&2
  exit 1
}

work=$(mktemp -d)
installed_here=()
ci_account=
cleanup() {
  if [ ${#installed_here[@]} -gt 0 ]; then
    apt-get purge -y "${installed_here[@]}" >/dev/null 2>&1 || true
  fi
  if [ -n "$ci_account" ]; then
    rm -rf "/var/lib/orva/preferences/$ci_account"
    userdel "$ci_account" 2>/dev/null || true
  fi
  if [ "$had_orva_var" = no ]; then
    rmdir /var/lib/orva/preferences /var/lib/orva 2>/dev/null || true
  fi
  rm -rf "$work"
}
had_orva_var=no
[ -e /var/lib/orva ] && had_orva_var=yes
trap cleanup EXIT

# --- Build: the tree's files (in a git checkout the tracked ones and new ones
# not ignored; else all but build folders) copied to a folder of their own, so
# that the build leaves nothing in the tree and the packages land in $work ---
src=$work/liborvadevicedb
mkdir "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files --cached --others --exclude-standard -z |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -C "$src" -xf -
else
  tar --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$src" -xf -
fi
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$JOBS" dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log" >&2; fail "dpkg-buildpackage failed (the end of its log is above)"; }
# Symbols that the symbols file lacks or that disappeared are reported here.
if grep -A 40 'dpkg-gensymbols: warning' "$work/build.log" >&2; then
  fail "the exported symbols differ from debian/liborvadevicedb1.symbols (diff above)"
fi
! grep 'dpkg-shlibdeps: warning' "$work/build.log" >&2 ||
  fail "dpkg-shlibdeps could not resolve every library (above)"

version=$(cd "$src" && dpkg-parsechangelog -S Version)
upstream=${version%-*}
project_version=$(sed -n 's/^project(orvadevicedb VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
[ "$upstream" = "$project_version" ] ||
  fail "debian/changelog is at $version, CMakeLists.txt at $project_version"
release_date=$(date -u -d "$(cd "$src" && dpkg-parsechangelog -S Date)" +%F)
major=${upstream%%.*}
arch=$(dpkg --print-architecture)
packages=("liborvadevicedb$major" liborvadevicedb-dev orvadevicedb)
debs=()
for package in "${packages[@]}"; do
  deb="$work/${package}_${version}_${arch}.deb"
  [ -f "$deb" ] || fail "dpkg-buildpackage made no $deb"
  debs+=("$deb")
  echo "== $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Depends Recommends
  dpkg-deb --contents "$deb" | awk '{ print "   " $6, $7, $8 }'
done

# --- The README's table of the packages names exactly what each one depends
# on and recommends (package names; the least versions are the build
# machine's) ---
relation_names() { # DEB FIELD: the package names in that field, one a line, sorted
  dpkg-deb --field "$1" "$2" |
    sed 's/[,|]/\n/g' | sed -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' -e 's/:[a-z0-9]*//' -e 's/[[:space:]]//g' |
    sed '/^$/d' | LC_ALL=C sort -u
}
awk '/^## /{ in_section = ($0 == "## Installing the Debian packages") } in_section' \
  "$src/README.md" >"$work/readme-debian.md"
table_row() { # PACKAGE: its row of the table in that section
  awk -v row="| \`$1\` |" 'index($0, row) == 1' "$work/readme-debian.md"
}
readme_names() { # PACKAGE COLUMN: the `names` in that column of its row, one a line, sorted
  table_row "$1" | awk -F '|' -v column="$2" '{ print $column }' |
    { grep -o "\`[^\`]*\`" || true; } | tr -d "\`" | LC_ALL=C sort -u
}
for i in "${!packages[@]}"; do
  package=${packages[$i]}
  [ "$(table_row "$package" | wc -l)" = 1 ] ||
    fail "README.md's table of the Debian packages has no one row for $package"
  for field in Depends:4 Recommends:5; do
    deb_names=$(relation_names "${debs[$i]}" "${field%:*}")
    table_names=$(readme_names "$package" "${field#*:}")
    [ "$deb_names" = "$table_names" ] || {
      diff <(echo "$table_names") <(echo "$deb_names") | sed -n '/^[<>] ./s/^/  /p' >&2 || true
      fail "$package: its ${field%:*} and README.md's table differ ('<' the table, '>' the package)"
    }
  done
done
echo "41-deb: the README's table names each package's Depends and Recommends"

# --- lintian --pedantic: the packages as built (the .changes names them all,
# debug symbol packages included). A pedantic tag is fixed or overridden with
# its reason, as an error or a warning is. ---
changes="$work/liborvadevicedb_${version}_${arch}.changes"
# Shown with the overridden tags and their reasons; --fail-on would count the
# overridden ones too, so the verdict is a second run without them. An
# override whose tag does not come at all is an info tag (unused-override),
# shown only with --display-info; one whose tag comes elsewhere is a warning
# (mismatched-override).
lintian --pedantic --display-info --fail-on none --show-overrides "$changes" 2>&1 |
  grep -v '^running with root privileges' | tee "$work/lintian.out"
! grep -E '^[EWP]: |(unused|mismatched)-override' "$work/lintian.out" >/dev/null ||
  fail "lintian reports an error, a warning, a pedantic tag or an override that matches nothing (above)"
lintian --pedantic --fail-on error,warning,pedantic "$changes" >/dev/null 2>&1 ||
  fail "lintian fails the packages"
echo "41-deb: lintian clean ($(grep -c '^O: ' "$work/lintian.out" || true) overridden tags, each with its reason)"

# --- Install ---
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || installed_here+=("$package")
done
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "${debs[@]}"
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f '${Status} ${Version}' "$package")" = "install ok installed $version" ] ||
    fail "$package $version is not installed"
done
[ -f /usr/orva/share/loginservice/loginservice01.sql ] || fail "no schema script at its path"
# The tool's README.Debian, as written (dh_compress leaves a short text as it is).
readme_debian=/usr/share/doc/orvadevicedb/README.Debian
cmp -s "$readme_debian" "$src/debian/orvadevicedb.README.Debian" ||
  fail "$readme_debian is missing or not debian/orvadevicedb.README.Debian"
[ "$(stat -c '%U:%G %a' /var/lib/orva/preferences)" = "root:root 755" ] ||
  fail "the preference root is not root's with mode 0755: $(stat -c '%U:%G %a' /var/lib/orva/preferences)"

# No installed binary carries a run path.
runpaths() { # FILE: its RPATH and RUNPATH entries, one a line
  readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\1 \2/p'
}
elves=0
while read -r file; do
  if [ ! -f "$file" ] || [ -L "$file" ] ||
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" != '177ELF' ]; then
    continue
  fi
  elves=$((elves + 1))
  [ -z "$(runpaths "$file")" ] || fail "$file carries a run path: $(runpaths "$file" | tr '\n' ' ')"
done < <(dpkg -L "${packages[@]}")
[ "$elves" -eq 4 ] || fail "expected 4 installed binaries (the tool and three libraries), found $elves"
echo "41-deb: readelf -d: no RPATH or RUNPATH in the $elves installed binaries"

# The README's first command, on a fresh install: a real account's setup under
# the default preference root works at once, and the database is the account's.
ci_account=orvadevicedb-ci
userdel "$ci_account" 2>/dev/null || true
useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group "$ci_account"
(unset ORVA_PREFERENCE_ROOT; orvadevicedb setup "$ci_account")
(unset ORVA_PREFERENCE_ROOT; orvadevicedb add "$ci_account" first-1 "Added after a fresh install" phone)
database=/var/lib/orva/preferences/$ci_account/loginservice.db
[ "$(cd / && unset ORVA_PREFERENCE_ROOT && orvadevicedb path "$ci_account")" = "$database" ] ||
  fail "orvadevicedb path does not name $database"
[ "$(stat -c '%U:%G' "$database" "$(dirname "$database")" | sort -u)" = "$ci_account:$ci_account" ] ||
  fail "the account's folder and database are not the account's"
# The account itself then works on its database.
as_account() { env -u ORVA_PREFERENCE_ROOT setpriv --reuid="$ci_account" --regid="$ci_account" --clear-groups "$@"; }
as_account orvadevicedb add "$ci_account" own-1 "Added by the account" tablet
[ "$(as_account orvadevicedb list "$ci_account" | grep -o '"id":"[^"]*"' | LC_ALL=C sort | tr '\n' ' ')" = \
  '"id":"first-1" "id":"own-1" ' ] || fail "the account does not see its records"
echo "41-deb: setup of a real account under the packaged preference root ok"

# The tool from the package.
[ "$(command -v orvadevicedb)" = /usr/bin/orvadevicedb ] || fail "orvadevicedb is not /usr/bin's"
[ "$(orvadevicedb --version)" = "orvadevicedb $upstream" ] || fail "orvadevicedb --version"
account=$(id -un)
export ORVA_PREFERENCE_ROOT=$work/preferences
mkdir -p "$ORVA_PREFERENCE_ROOT"
orvadevicedb setup "$account"
orvadevicedb add "$account" deb-1 "Added by the packaged tool" phone
[ "$(orvadevicedb version "$account")" = 1 ] || fail "orvadevicedb version"
orvadevicedb get --pretty "$account" deb-1

# Its manual page (the release's version and date, the schema script where the
# package puts it) and its completion.
page=$(man -w orvadevicedb)
[ "$page" = /usr/share/man/man1/orvadevicedb.1.gz ] || fail "man finds the manual page at $page"
zcat "$page" | grep -qx "\.TH ORVADEVICEDB 1 \"$release_date\" \"orvadevicedb $upstream\" .*" ||
  fail "the manual page's title line lacks the version $upstream or the release date $release_date"
zcat "$page" | sed -n '/^\.SH FILES/,/^\.SH/p' |
  grep -qx '\.I "/usr/orva/share/loginservice/loginservice01\.sql"' ||
  fail "the manual page's FILES does not name the packaged schema script"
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

# --- Removal ---
if [ "$had_orva_var" = yes ]; then
  echo "41-deb: /var/lib/orva was there before this step: its removal is not checked"
  exit 0
fi
# With an account's folder in it, the preference root stays, the data too.
apt-get purge -y "${packages[@]}" >/dev/null
installed_here=()
[ -f "$database" ] || fail "purging the packages removed the account's database"
# Empty, it goes with the package.
rm -rf "/var/lib/orva/preferences/$ci_account"
apt-get install -y --no-install-recommends "${debs[0]}" >/dev/null
installed_here=("${packages[0]}")
apt-get purge -y "${packages[0]}" >/dev/null
installed_here=()
[ ! -e /var/lib/orva ] || fail "purging ${packages[0]} left the empty /var/lib/orva behind"
echo "41-deb: the preference root stays while it holds data and goes when empty"
