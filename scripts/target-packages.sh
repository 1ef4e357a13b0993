# shellcheck shell=bash
# Debian packages of another architecture unpacked into a target root for
# cross builds, with apt on a private state directory so that the machine's
# own dpkg and apt state stay untouched. Sourced by the scripts that make
# sysroots; apt's own output goes to standard error.

# target_apt STATE ARCH COMMAND...: an apt command for ARCH alone, with its
# own lists and cache under STATE. Only binary packages are unpacked: the
# machine's deb-src entries (the lean libcurl's) would fetch source indexes
# that nothing here reads.
target_apt() {
  local state=$1 arch=$2
  shift 2
  "$@" -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch" \
    -o "Dir::State=$state" -o "Dir::State::status=$state/status" -o "Dir::Cache=$state/cache" \
    -o "Acquire::Languages=none" -o "Acquire::IndexTargets::deb-src::Sources::DefaultEnabled=false" \
    -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
}

# target_apt_update STATE ARCH: creates the private state when needed and
# refreshes its package lists.
target_apt_update() {
  mkdir -p "$1/lists/partial" "$1/cache/archives/partial"
  touch "$1/status"
  target_apt "$1" "$2" apt-get -qq update >&2
}

# target_versions STATE ARCH PACKAGE...: PACKAGE=VERSION for each package,
# the version its refreshed lists offer, one a line in a steady order.
target_versions() {
  local state=$1 arch=$2
  shift 2
  target_apt "$state" "$arch" apt-cache show --no-all-versions "$@" 2>/dev/null |
    awk '/^Package:/ {p=$2} /^Version:/ {print p "=" $2}' | sort
}

# unpack_packages STATE ARCH ROOT PACKAGE...: downloads the packages and
# unpacks them into ROOT, which is emptied first.
unpack_packages() {
  local state=$1 arch=$2 root=$3 deb link target
  shift 3
  local debs="$state/debs"
  rm -rf "$debs" "$root"
  mkdir -p "$debs" "$root"
  (cd "$debs" && target_apt "$state" "$arch" apt-get -qq download "${@/%/:$arch}" >&2)
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$root"
  done
  rm -rf "$debs"
  # Debian's -dev symlinks point at absolute paths (/lib/..., /usr/lib/...),
  # which leave the root; CMake and the linker would then find libz.so
  # dangling and silently take the static archive. Made relative, they
  # resolve inside it.
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    [[ "$target" == /* ]] || continue
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
  done < <(find "$root" -type l -print0)
}
