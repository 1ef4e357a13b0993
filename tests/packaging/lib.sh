# shellcheck shell=bash
# Sourced by every packaging check: where the trees are and the few helpers
# the checks share. tests/packaging/CMakeLists.txt sets the environment, so a
# check can also be run by hand with the same variables.
set -euo pipefail

# Read by the checks that source this file.
# shellcheck disable=SC2034
{
  source_dir=${QUELLMOR_SOURCE_DIR:?names the source tree}
  package_tree=${QUELLMOR_PACKAGE_TREE:?names the build tree of the package preset}
  work_root=${QUELLMOR_PACKAGING_WORK:?names the directory the checks work in}
  # The tree packaging.install stages with the Debian package's prefix; the
  # checks that run the installed agent read it and never write to it.
  stage=$work_root/install/stage
}
# The paths the package preset, Buildroot and the checks name are relative to
# the source tree.
cd "$source_dir"

fail() {
  echo "$*"
  exit 1
}

# skip REASON: the check cannot run here; CTest reports it as skipped.
skip() {
  echo "skipped: $*"
  exit 77
}

# need PROGRAM...: a missing tool fails the check rather than skipping it, so
# that a machine without it cannot pass for one that checked.
need() {
  local program
  for program; do
    command -v "$program" >/dev/null ||
      fail "$program is missing: scripts/test-packaging.sh installs what the checks need"
  done
}

# deb_path: the .deb cpack makes in the package tree.
deb_path() {
  "$source_dir/scripts/package-deb.sh" "$package_tree"
}

# dbgsym_path: its debug symbols' package, once cpack has made it.
dbgsym_path() {
  "$source_dir/scripts/package-deb.sh" "$package_tree" dbgsym
}

expect_file() { # PATH MODE
  [[ -f "$1" ]] || fail "missing: $1"
  [[ "$(stat -c %a "$1")" == "$2" ]] || fail "mode of $1 is $(stat -c %a "$1"), not $2"
}

# fresh_work NAME: sets work to an empty directory of this check's own, so
# that checks run side by side (ctest -j) never share one and a file left by
# an earlier run cannot stand in for one this run should have made.
fresh_work() {
  work=$work_root/$1
  rm -rf "$work"
  mkdir -p "$work"
}

# private_mounts: sets private_mounts to the unshare command that gives the
# check a mount namespace of its own (mounts made in it vanish with it), or
# skips the check where this user may not have one.
private_mounts() {
  private_mounts=(unshare --mount --propagation private)
  [[ $(id -u) -eq 0 ]] || private_mounts+=(--map-root-user)
  local refused
  refused=$("${private_mounts[@]}" true 2>&1) ||
    skip "no mount namespace of its own for uid $(id -u) ('${private_mounts[*]}': $refused);" \
      "run as root, or where user namespaces are allowed"
}
