# shellcheck shell=bash
# Sourced by the package builders: where the static binaries of tovra come from, how to strip
# them, the version and the time stamp of a package. $root is the checkout.

# Prints the path of the static binary of tovra for ARCH (x86_64, aarch64, armhf, mipsel, mips):
# $TOVRA_STATIC_DIR/ARCH/tovra when TOVRA_STATIC_DIR is set (binaries built elsewhere, by CI
# say), otherwise the one scripts/static ARCH builds, or only brings up to date, and names on
# the last line of its output.
static_binary() {
  local arch=$1 binary output
  if [[ -n ${TOVRA_STATIC_DIR:-} ]]; then
    binary=$TOVRA_STATIC_DIR/$arch/tovra
  elif [[ -x ${root:?}/scripts/static ]]; then
    output=$("$root/scripts/static" "$arch") || {
      echo "scripts/static $arch failed" >&2
      return 1
    }
    binary=${output##*$'\n'}
  else
    echo "no scripts/static here: name a directory of prebuilt binaries (ARCH/tovra) in" \
      "TOVRA_STATIC_DIR" >&2
    return 1
  fi
  [[ -f $binary ]] || {
    echo "no static binary for $arch at $binary" >&2
    return 1
  }
  printf '%s\n' "$binary"
}

# Strips the binary FILE of ARCH in place with llvm-strip, which knows every architecture (the
# static toolchain's), or with the cross binutils of that architecture.
strip_binary() {
  local arch=$1 file=$2 tool
  case $arch in
    x86_64) tool=x86_64-linux-gnu-strip ;;
    aarch64) tool=aarch64-linux-gnu-strip ;;
    armhf) tool=arm-linux-gnueabihf-strip ;;
    mipsel) tool=mipsel-linux-gnu-strip ;;
    mips) tool=mips-linux-gnu-strip ;;
    *) tool= ;;
  esac
  for candidate in llvm-strip-19 llvm-strip; do
    if command -v "$candidate" >/dev/null; then
      tool=$candidate
      break
    fi
  done
  command -v "$tool" >/dev/null || {
    echo "no strip for $arch (llvm-strip, or binutils of that architecture)" >&2
    return 1
  }
  "$tool" --strip-all "$file"
}

# Installs tovra's LICENSE and the THIRD-PARTY-NOTICES that scripts/static wrote beside the
# static BINARY (the components built into it) into the directory DEST, mode 0644: every
# package and the image carry both.
licence_files() {
  local binary=$1 dest=$2 notices
  notices=$(dirname "$binary")/THIRD-PARTY-NOTICES
  [[ -s $notices ]] || {
    echo "no THIRD-PARTY-NOTICES beside $binary (scripts/static writes it)" >&2
    return 1
  }
  mkdir -p "$dest"
  install -m 0644 "$root/LICENSE" "$dest/LICENSE"
  install -m 0644 "$notices" "$dest/THIRD-PARTY-NOTICES"
}

# Prints the version of tovra: the build's default, which the newest changelog entry names too.
tovra_version() {
  local cmake changelog
  cmake=$(sed -n 's/^set(tovra_version_default "\([^"]*\)")$/\1/p' "$root/CMakeLists.txt")
  changelog=$(sed -n '1s/^tovra (\([^)]*\)).*/\1/p' "$root/packaging/debian/changelog")
  if [[ -z $cmake || $cmake != "$changelog" ]]; then
    echo "version: CMakeLists.txt says '$cmake', packaging/debian/changelog '$changelog'" >&2
    return 1
  fi
  printf '%s\n' "$cmake"
}

# Prints the time stamp every file of a package gets, so that the same sources make the same
# package: SOURCE_DATE_EPOCH, else the time of the checkout's last commit, else that of the
# newest changelog entry.
package_epoch() {
  if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
    printf '%s\n' "$SOURCE_DATE_EPOCH"
  elif git -C "$root" log -1 --format=%ct 2>/dev/null; then
    :
  else
    date -d "$(sed -n 's/^ -- .*>  //p' "$root/packaging/debian/changelog" | head -n 1)" +%s
  fi
}
