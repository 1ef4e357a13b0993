#!/usr/bin/env bash
# Builds a target root for cross builds from Debian's packages of another
# architecture, the way Buildroot's staging directory holds the target's
# libraries and headers: the -dev packages the agent builds against and
# everything they need at link time, unpacked with dpkg -x. The machine's own
# dpkg and apt state are not touched (apt runs on a private state directory).
#
#   make-sysroot.sh ARCH   prints the sysroot's path (e.g. ARCH=arm64)
#
# Sysroots are kept under QUELLMOR_SYSROOT_CACHE (/var/cache/quellmor), one
# per set of package versions, so a second run only refreshes the indexes.
set -euo pipefail

arch=${1:?usage: make-sysroot.sh ARCH}
cache=${QUELLMOR_SYSROOT_CACHE:-/var/cache/quellmor}/sysroot-$arch
roots=(libcurl4-openssl-dev libssl-dev zlib1g-dev libc6-dev)

state=$cache/apt
mkdir -p "$state/lists/partial" "$state/archives/partial"
touch "$state/status"
apt_options=(
  -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
  -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists"
  -o "Dir::State::status=$state/status" -o "Dir::Cache=$state"
  -o "Dir::Cache::archives=$state/archives"
  -o "APT::Get::List-Cleanup=0" -o "Acquire::Languages=none"
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_options[@]}" -qq update >&2

# Every package the roots depend on, recursively; virtual ones (<name>) are
# provided by a real one that is on the list as well.
mapfile -t packages < <(
  apt-cache "${apt_options[@]}" depends --recurse --no-recommends --no-suggests \
      --no-conflicts --no-breaks --no-replaces --no-enhances "${roots[@]}" |
    grep -v '^ ' | grep -v '^<' | sed "s/:$arch\$//" | sort -u)

# The same versions give the same sysroot, which is then reused.
versions=$(apt-cache "${apt_options[@]}" show --no-all-versions "${packages[@]}" 2>/dev/null |
  awk '/^Package:/ {p=$2} /^Version:/ {print p "=" $2}' | sort)
key=$(printf '%s\n' "$versions" | sha256sum | cut -c1-16)
root=$cache/root-$key
if [[ -f "$root/.complete" ]]; then
  echo "$root"
  exit 0
fi

echo "making the $arch sysroot $root from ${#packages[@]} packages" >&2
rm -rf "$root" "$cache/debs"
mkdir -p "$root" "$cache/debs"
(cd "$cache/debs" && apt-get "${apt_options[@]}" -qq download "${packages[@]/%/:$arch}" >&2)
for deb in "$cache/debs"/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
rm -rf "$cache/debs"

# Debian's -dev symlinks point at absolute paths (/lib/..., /usr/lib/...),
# which leave the sysroot; the linker would then fall back to the static
# archives. Made relative, they resolve inside it.
while IFS= read -r link; do
  target=$(readlink "$link")
  [[ "$target" == /* ]] || continue
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
done < <(find "$root" -type l)
touch "$root/.complete"

# Older sysroots of this architecture are no longer wanted.
find "$cache" -maxdepth 1 -name 'root-*' ! -path "$root" -exec rm -rf {} +
echo "$root"
