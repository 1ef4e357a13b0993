#!/usr/bin/env bash
# Builds a target root for cross builds from Debian's packages of another
# architecture, the way Buildroot's staging directory holds the target's
# libraries and headers: the -dev packages the agent builds against and
# everything they need at link time, and the C++ run-time libraries, so that
# the staged agent runs with the sysroot alone (scripts/target-packages.sh
# unpacks them).
#
#   make-sysroot.sh ARCH   prints the sysroot's path (e.g. ARCH=arm64)
#
# Sysroots are kept under QUELLMOR_CACHE_DIR (scripts/cache-dir.sh), one per
# set of package versions, so a second run only refreshes the indexes.
set -euo pipefail
scripts=$(dirname "$0")/../../../scripts
# shellcheck source=scripts/target-packages.sh
. "$scripts/target-packages.sh"
# shellcheck source=scripts/cache-dir.sh
. "$scripts/cache-dir.sh"

arch=${1:?usage: make-sysroot.sh ARCH}
cache=$QUELLMOR_CACHE_DIR/sysroot-$arch
# The cross compiler links libstdc++ and libgcc_s from its own copies, which
# no -dev package here depends on; at run time (qemu with this sysroot as its
# prefix, or a Buildroot target) the agent needs the target's.
roots=(libcurl4-openssl-dev libssl-dev zlib1g-dev libc6-dev libstdc++6 libgcc-s1)

state=$cache/apt
target_apt_update "$state" "$arch"

# Every package the roots depend on, recursively; virtual ones (<name>) are
# provided by a real one that is on the list as well.
mapfile -t packages < <(
  target_apt "$state" "$arch" apt-cache depends --recurse --no-recommends --no-suggests \
      --no-conflicts --no-breaks --no-replaces --no-enhances "${roots[@]}" |
    grep -v '^ ' | grep -v '^<' | sed "s/:$arch\$//" | sort -u)

# The same versions give the same sysroot, which is then reused.
versions=$(target_apt "$state" "$arch" apt-cache show --no-all-versions "${packages[@]}" 2>/dev/null |
  awk '/^Package:/ {p=$2} /^Version:/ {print p "=" $2}' | sort)
key=$(printf '%s\n' "$versions" | sha256sum | cut -c1-16)
root=$cache/root-$key
if [[ -f "$root/.complete" ]]; then
  echo "$root"
  exit 0
fi

echo "making the $arch sysroot $root from ${#packages[@]} packages" >&2
unpack_packages "$state" "$arch" "$root" "${packages[@]}"
touch "$root/.complete"

# Older sysroots of this architecture are no longer wanted.
find "$cache" -maxdepth 1 -name 'root-*' ! -path "$root" -exec rm -rf {} +
echo "$root"
