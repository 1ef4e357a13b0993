#!/usr/bin/env bash
# Every shell script in the repository through shellcheck -x: the *.sh files
# and the extension-less ones that start with a sh or bash line (init script,
# maintainer scripts, CI entry point).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "$*" >&2
  exit 1
}
command -v shellcheck >/dev/null || fail "shellcheck is missing: scripts/install-deps.sh installs it"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  fail "the scripts are listed with git ls-files: $PWD is not a git checkout"

shebang='^#!.*[/ ](ba|da)?sh( |$)'
scripts=()
while IFS= read -r -d '' file; do
  # A file another change deleted is still listed until that change is committed.
  [[ -f "$file" ]] || continue
  first=""
  [[ "${file##*/}" == *.* ]] || IFS= read -r first <"$file" || true
  if [[ "$file" == *.sh || "$first" =~ $shebang ]]; then
    scripts+=("$file")
  fi
done < <(git ls-files -z)

# These have no extension: were the shebang test to miss them, they would
# quietly drop out of the lint.
for known in packaging/buildroot/package/quellmor/S95quellmor packaging/debian/postinst \
  packaging/debian/prerm packaging/debian/postrm; do
  [[ " ${scripts[*]} " == *" $known "* ]] || fail "the listing of shell scripts missed $known"
done

echo "shellcheck -x, ${#scripts[@]} scripts:"
printf '  %s\n' "${scripts[@]}"
shellcheck -x "${scripts[@]}"
