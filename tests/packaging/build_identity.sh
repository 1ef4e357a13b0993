#!/usr/bin/env bash
# scripts/build-identity.sh over a made-up history: every build's package
# version sorts after the one before it under dpkg --compare-versions, and
# its MSI version under Windows Installer's rule (the first three fields,
# numerically), so that apt and msiexec both see each build as an upgrade of
# the last: builds from the VERSION file, a dirty tree, a release tag, the
# builds after it, a second release with a two-digit field. A source
# tarball's .version file stands in for git.
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
need git dpkg

script=$source_dir/scripts/build-identity.sh
repo=$work_root/build_identity/repo
rm -rf "$repo"
mkdir -p "$repo"
cd "$repo"
git init -q
git config user.email ci@example.org
git config user.name ci
commit() {
  echo "$1" >>history
  git add -A
  git commit -q -m "$1" --date "@$((1700000000 + $(git rev-list --count HEAD 2>/dev/null || echo 0)))"
}

versions=() msis=() names=()
build() {
  names+=("$1")
  versions+=("$("$script" --field version "$repo")")
  msis+=("$("$script" --field msi_version "$repo")")
}

echo 0.1.0 >VERSION
commit "VERSION"
build "the commit that names the last release"
commit "work"
build "one commit after it"
echo change >>history
build "the same commit with uncommitted changes"
git checkout -q -- history
for i in $(seq 2 10); do commit "work $i"; done
build "ten commits after it (numbers, not letters, compare)"
git tag v0.2.0
build "the release v0.2.0"
commit "after the release"
build "one commit after the release"
for i in $(seq 2 12); do commit "after $i"; done
git tag v0.10.0
build "the release v0.10.0"
commit "after v0.10.0"
build "one commit after v0.10.0"

failures=0
for ((i = 1; i < ${#versions[@]}; i++)); do
  before=${versions[i - 1]} after=${versions[i]}
  if dpkg --compare-versions "$before" lt "$after"; then
    result=ok
  else
    result=WRONG
    failures=$((failures + 1))
  fi
  printf '%-6s %-32s < %-32s %s\n' "$result" "$before" "$after" "(${names[i]})"
  IFS=. read -r a1 a2 a3 <<<"${msis[i - 1]}"
  IFS=. read -r b1 b2 b3 <<<"${msis[i]}"
  if ((b1 > a1 || (b1 == a1 && (b2 > a2 || (b2 == a2 && b3 > a3))))) ||
     [[ "${names[i]}" == *uncommitted* || "${names[i - 1]}" == *uncommitted* ]]; then
    printf '       MSI %-12s < %s\n' "${msis[i - 1]}" "${msis[i]}"
  else
    printf 'WRONG  MSI %-12s < %s\n' "${msis[i - 1]}" "${msis[i]}"
    failures=$((failures + 1))
  fi
done

# The forms themselves.
[[ "${versions[0]}" =~ ^0\.1\.0\+0\.g[0-9a-f]{12}$ ]] || fail "a build of VERSION's commit is ${versions[0]}"
[[ "${versions[2]}" == *.dirty ]] || fail "a tree with changes is ${versions[2]}, without .dirty"
[[ "${versions[4]}" == 0.2.0 ]] || fail "the release v0.2.0 is ${versions[4]}"
identity=$("$script" --field identity "$repo")
[[ "$identity" =~ ^0\.10\.0\+1\.g$(git rev-parse --short=12 HEAD)$ ]] ||
  fail "the identity one commit after v0.10.0 is $identity"
[[ "$("$script" --field date_epoch "$repo")" == "$(git log -1 --format=%ct)" ]] ||
  fail "the time stamp is not the commit's"

# A tarball has no git: its .version file, written from the same script.
"$script" "$repo" >"$work_root/build_identity/version-lines"
tarball=$work_root/build_identity/tarball
rm -rf "$tarball"
mkdir -p "$tarball"
git archive HEAD | tar -x -C "$tarball"
cp "$work_root/build_identity/version-lines" "$tarball/.version"
[[ "$("$script" --field identity "$tarball")" == "$identity" ]] ||
  fail "the tarball's identity is not the checkout's"
rm "$tarball/.version"
if "$script" "$tarball" >/dev/null 2>&1; then
  fail "a tree without git and without .version named itself"
fi

[[ $failures -eq 0 ]] || fail "$failures builds do not sort after the one before them"
