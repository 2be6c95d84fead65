#!/usr/bin/env bash
# CI: the unit and process tests once more, run by the unprivileged account
# "nobody" (CI runs them as root first, through ./run.sh test). Callers run
# as root and as the account itself: run as root, every setup by the
# account of its own database takes root's branch, so only this run holds
# the account's own one (its own folder, a failed change of owner that
# changes nothing of the result, the SDK naming its own folder).
#
# Self-sufficient: the tree is copied into a temporary folder that the
# account can read (the clone may lie in a folder it cannot enter), built
# there by root with the schema script beside it, and the build folder is
# given to the account, which then runs ctest in it; the tests make their
# preference roots in their own temporary folders (ORVA_PREFERENCE_ROOT).
# Run as anyone else, the tests already ran as that account: nothing to do.
set -euo pipefail
cd "$(dirname "$0")/../.."
JOBS=${JOBS:-$(nproc)}
ACCOUNT=nobody

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the tests already ran as $(id -un), an unprivileged account"
  exit 0
fi
if ! id "$ACCOUNT" >/dev/null 2>&1; then
  echo "no account $ACCOUNT to run the tests as" >&2
  exit 1
fi
group=$(id -gn "$ACCOUNT")

work=$(mktemp -d /tmp/orvadevicedb-unprivileged-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir "$work/src" "$work/tmp"
chown "$ACCOUNT:$group" "$work/tmp"
# The tree as it is (uncommitted changes included), without build folders.
tar -c --exclude='./build*' --exclude='./.git' . | tar -x -C "$work/src"
chmod -R a+rX "$work/src"

as_account() {
  setpriv --reuid="$ACCOUNT" --regid="$group" --clear-groups --reset-env \
    env TMPDIR="$work/tmp" HOME="$work/tmp" "$@"
}
# The Python the account finds (root's may lie in a folder of root's own);
# without one, the test that needs it is left out, as configure does.
python=$(as_account sh -c 'command -v python3' || true)

cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLOGINSERVICE_SCHEMA_FILE="$work/src/share/loginservice01.sql" \
  -DORVADEVICEDB_PYTHON3="${python:-ORVADEVICEDB_PYTHON3-NOTFOUND}" >/dev/null
cmake --build "$work/build" -j "$JOBS"
chown -R "$ACCOUNT:$group" "$work/build"

# In the account's own environment: no HOME of root's, temporary files
# in a folder of its own.
as_account ctest --test-dir "$work/build" --output-on-failure -j "$JOBS"
