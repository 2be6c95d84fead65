#!/usr/bin/env bash
# Builds the project and runs its demo or its tests; see usage below.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'EOF'
usage: ./run.sh demo | test | --help
  demo    install the dependencies, build, and run the tool on a throwaway
          preference folder
  test    install the dependencies, build, and run the tests
Missing Debian packages (.ci/packages) are installed when run as root.
BUILD_DIR (default build) and JOBS (default: the number of processors)
change where and how wide it builds.
EOF
}

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

install_dependencies() {
  local missing=()
  local package
  for package in $(grep -v -E '^\s*(#|$)' .ci/packages); do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
}

build() {
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLOGINSERVICE_SCHEMA_FILE="$PWD/share/loginservice01.sql" "$@"
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

demo() {
  local tool
  DEMO_ROOT=$(mktemp -d)
  trap 'rm -rf "$DEMO_ROOT"' EXIT
  export ORVA_PREFERENCE_ROOT="$DEMO_ROOT"
  tool="$BUILD_DIR/tools/orvadevicedb"
  local account
  account=$(id -un)
  set -x
  "$tool" setup "$account"
  "$tool" path "$account"
  "$tool" version "$account"
  "$tool" check --pretty "$account"
  "$tool" add "$account" alice "Alice Example" "phone-1"
  "$tool" add "$account" bob "Bob Example" "tablet-7"
  "$tool" list --pretty "$account"
  "$tool" get "$account" alice
  "$tool" update "$account" alice "Alice Renamed" "phone-2" --mtime 1700000000
  "$tool" get --pretty "$account" alice
  "$tool" remove "$account" bob
  "$tool" list "$account"
  { set +x; } 2>/dev/null
}

case "${1:-}" in
  demo)
    install_dependencies
    build
    demo
    ;;
  test)
    install_dependencies
    build
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
    ;;
  -h | --help)
    usage
    ;;
  *)
    usage >&2
    exit 2
    ;;
esac
