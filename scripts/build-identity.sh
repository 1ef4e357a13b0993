#!/bin/sh
# The build's identity, the one source of every version the project shows:
# the User-Agent, the ELF note and Windows file properties, the Debian, MSI
# and Buildroot package versions, and the time stamp of every artifact.
#
#   scripts/build-identity.sh [--field NAME] [SOURCE_DIR]
#
# prints NAME=VALUE lines (or only the value of NAME):
#   identity      X.Y.Z+N.gCOMMIT12, with ".dirty" for uncommitted changes:
#                 the last release tag vX.Y.Z, the commits since it, the commit
#   version       the package version: X.Y.Z for a clean checkout of a release
#                 tag, else the identity. It sorts as the history runs under dpkg: a
#                 release, the builds after it, the next release.
#   commit        the full commit id ("unknown" outside git)
#   msi_version   X.Y.(1000*Z+N): Windows Installer compares three fields only,
#                 so the count goes into the third for builds to upgrade
#   file_version  X.Y.Z.N, the Windows file version
#   date_epoch    SOURCE_DATE_EPOCH: the commit's time
#
# Without a release tag the base is the VERSION file, the last release,
# and N counts the commits since VERSION last changed. In a source tarball,
# which has no git, the lines come from the .version file it carries
# (written by this script). QUELLMOR_BUILD_IDENTITY set in the environment
# (an identity as above) stands in for git, for builds from copies without
# either; SOURCE_DATE_EPOCH, when set, stands for the commit's time.
set -eu

field=""
if [ "${1:-}" = --field ]; then
  field=$2
  shift 2
fi
source_dir=${1:-$(dirname "$0")/..}
cd "$source_dir"

fail() {
  echo "build-identity: $*" >&2
  exit 1
}

# Everything else follows from the identity and the commit's time.
print_forms() {
  identity=$1 commit=$2 epoch=$3 tagged=${4:-}
  base=${identity%%+*}
  rest=${identity#"$base"}
  count=0
  case "$rest" in
    +*) count=${rest#+}; count=${count%%.*} ;;
  esac
  echo "$base" | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+$' || fail "'$base' is no X.Y.Z version"
  echo "$count" | grep -Eq '^[0-9]+$' || fail "'$identity' has no commit count"
  major=${base%%.*} minor=${base#*.}
  minor=${minor%%.*} patch=${base##*.}
  version=$identity
  if [ -n "$tagged" ]; then
    case "$identity" in
      *+0.g*.dirty) ;;
      *+0.g*) version=$base ;;
    esac
  fi
  [ "$count" -lt 1000 ] || fail "$count commits since $base: tag a release (the MSI's version holds at most 999)"
  msi_build=$((patch * 1000 + count))
  if [ "$major" -ge 256 ] || [ "$minor" -ge 256 ] || [ "$msi_build" -ge 65536 ]; then
    fail "$base does not fit a Windows Installer version"
  fi
  cat <<LINES
identity=$identity
version=$version
commit=$commit
msi_version=$major.$minor.$msi_build
file_version=$major.$minor.$patch.$count
date_epoch=$epoch
LINES
}

from_git() {
  git update-index -q --refresh >/dev/null 2>&1 || true
  commit=$(git rev-parse HEAD)
  dirty="" tagged=""
  git diff-index --quiet HEAD -- || dirty=.dirty
  if described=$(git describe --tags --long --match 'v[0-9]*.[0-9]*.[0-9]*' 2>/dev/null); then
    # vX.Y.Z-N-gHASH
    base=${described%-*-g*}
    base=${base#v}
    count=${described%-g*}
    count=${count##*-}
    tagged=yes
  else
    base=$(cat VERSION) || fail "no release tag and no VERSION file"
    since=$(git log -1 --format=%H -- VERSION)
    if [ -n "$since" ]; then
      count=$(git rev-list --count "$since..HEAD")
    else
      count=$(git rev-list --count HEAD)
    fi
  fi
  short=$(git rev-parse --short=12 HEAD)
  epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}
  print_forms "$base+$count.g$short$dirty" "$commit" "$epoch" "$tagged"
}

all() {
  if [ -n "${QUELLMOR_BUILD_IDENTITY:-}" ]; then
    print_forms "$QUELLMOR_BUILD_IDENTITY" "${QUELLMOR_BUILD_COMMIT:-unknown}" "${SOURCE_DATE_EPOCH:-0}"
  elif [ -e .git ] && command -v git >/dev/null 2>&1 && git rev-parse HEAD >/dev/null 2>&1; then
    from_git
  elif [ -f .version ]; then
    cat .version
  else
    fail "no git, no .version file and no QUELLMOR_BUILD_IDENTITY: the build cannot name itself"
  fi
}

if [ -n "$field" ]; then
  lines=$(all)
  value=$(echo "$lines" | sed -n "s/^$field=//p")
  [ -n "$value" ] || fail "no field '$field'"
  echo "$value"
else
  all
fi
