#!/usr/bin/env bash
# The format and lint checks: every C++ file of the tree in its clang-format
# form, every shell script clean under shellcheck (scripts/lint-shell.sh), and
# every link and tree path the documentation names still there
# (scripts/check-doc-links.py).
set -euo pipefail
cd "$(dirname "$0")/.."
unformatted=()
while IFS= read -r file; do
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done < <(git ls-files '*.cpp' '*.hpp')
status=0
if [[ ${#unformatted[@]} -gt 0 ]]; then
  printf 'not clang-formatted: %s\n' "${unformatted[@]}" >&2
  status=1
fi
scripts/lint-shell.sh || status=1
python3 scripts/check-doc-links.py || status=1
exit $status
