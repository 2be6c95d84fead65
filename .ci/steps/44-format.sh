#!/usr/bin/env bash
# CI: the tree keeps the style of .clang-format. To mend a failure:
#   clang-format -i $(git ls-files '*.cpp' '*.h')
set -euo pipefail
cd "$(dirname "$0")/../.."
format=$(command -v clang-format-14 || command -v clang-format) || {
  echo "44-format: clang-format is not installed" >&2
  exit 1
}
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 "$format" --dry-run --Werror; then
  echo "44-format: files above are not formatted (clang-format -i FILE)" >&2
  exit 1
fi
echo "44-format: $(git ls-files '*.cpp' '*.h' | wc -l) files formatted"
