#!/usr/bin/env bash
# Checks the OpenWrt packaging of tovra. One mode per ctest test:
#   scripts    the shell checker passes the init script, postinst and prerm (as POSIX sh,
#              which is what OpenWrt's busybox runs) and the package builders; the init
#              script's start_service, run with stand-ins for procd's functions, gives procd the
#              intended instance; postinst in a firmware image being built enables the service
#              there through that image's rc.common
#   ipk [FILE...]  each .ipk as opkg reads it, unpacked with plain tar: the outer members,
#              debian-binary, the control fields (architecture that of the file name), the
#              conffiles, every member's path, mode and owner, one time stamp for all, the shell
#              checker on its scripts, and a binary that is static, stripped and built for the
#              package's CPU. On x86_64 the package's own binary refuses the shipped
#              configuration with the reason. Without FILEs: the packages in
#              $OPENWRT_DIR (scripts/package --openwrt writes them; none there: skipped).
# Exit status 77 means the tools or the packages a mode needs are absent (ctest: skipped).
set -euo pipefail

mode=${1:?usage: openwrt_test.sh scripts|ipk [FILE...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tovra-openwrt.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() {
  echo "SKIP: $*" >&2
  exit 77
}
# Compares the text EXPECTED with the text ACTUAL, for the check named WHAT.
same() {
  [[ $2 == "$3" ]] || fail "$1: expected"$'\n'"$2"$'\n'"got"$'\n'"$3"
}

check_scripts() {
  command -v shellcheck >/dev/null || skip "no shellcheck"
  local dir=$root/packaging/openwrt
  shellcheck -s sh "$dir/tovra.init" "$dir/postinst" "$dir/prerm" || fail "shellcheck: sh"
  (cd "$root" && shellcheck -x scripts/package packaging/static-binary.sh \
    packaging/openwrt/build-ipks packaging/container/build-image tests/openwrt_test.sh \
    tests/image_test.sh) ||
    fail "shellcheck: builders"

  local instance
  instance=$(sh -c '
    procd_open_instance() { echo open "$@"; }
    procd_set_param() { echo "$*"; }
    procd_close_instance() { echo close; }
    . "$1"
    echo "START=$START USE_PROCD=$USE_PROCD"
    start_service' sh "$dir/tovra.init")
  same "procd instance" "START=99 USE_PROCD=1
open
command /usr/sbin/tovra -c /etc/tovra/tovra.ini
respawn 3600 10 5
file /etc/tovra/tovra.ini
stdout 1
stderr 1
close" "$instance"

  # A firmware image's root, whose rc.common notes how it was called.
  local image=$work/image
  mkdir -p "$image/etc"
  cat >"$image/etc/rc.common" <<'SCRIPT'
echo "$IPKG_INSTROOT $*" >"$IPKG_INSTROOT/called"
SCRIPT
  IPKG_INSTROOT=$image sh "$dir/postinst" || fail "postinst in an image: status $?"
  same "postinst in an image" "$image $image/etc/init.d/tovra enable" "$(cat "$image/called")"
  IPKG_INSTROOT=$image sh "$dir/prerm" || fail "prerm in an image: status $?"
}

# readelf's machine, class and (for ARM) float ABI of each CPU's binary.
declare -A machine_of=(
  [x86_64]="ELF64 Advanced Micro Devices X86-64"
  [aarch64_cortex-a53]="ELF64 AArch64"
  [aarch64_generic]="ELF64 AArch64"
  [arm_cortex-a7_neon-vfpv4]="ELF32 ARM hard-float"
  [mipsel_24kc]="ELF32 MIPS R3000"
)

check_ipk() {
  local ipk=$1 name arch version
  name=$(basename "$ipk")
  [[ $name =~ ^tovra_([^_]+)_(.+)\.ipk$ ]] || {
    fail "$name: not tovra_VERSION_ARCH.ipk"
    return
  }
  version=${BASH_REMATCH[1]} arch=${BASH_REMATCH[2]}
  local dir=$work/$arch
  mkdir -p "$dir/outer" "$dir/control" "$dir/data"

  same "$name: outer members" "./debian-binary ./control.tar.gz ./data.tar.gz" \
    "$(tar -tzf "$ipk" | paste -sd ' ')"
  tar -C "$dir/outer" -xzf "$ipk"
  same "$name: debian-binary" "2.0" "$(cat "$dir/outer/debian-binary")"
  tar -C "$dir/control" -xzf "$dir/outer/control.tar.gz"
  tar -C "$dir/data" -xzf "$dir/outer/data.tar.gz"

  local control=$dir/control/control size
  size=$(find "$dir/data" -type f -printf '%s\n' | awk '{ total += $1 } END { print total }')
  field() { sed -n "s/^$1: //p" "$control"; }
  same "$name: Package" tovra "$(field Package)"
  same "$name: Version" "$version" "$(field Version)"
  [[ -z ${TOVRA_VERSION:-} || $version == "$TOVRA_VERSION"-* ]] ||
    fail "$name: version $version is not that of this build, $TOVRA_VERSION"
  same "$name: Architecture" "$arch" "$(field Architecture)"
  same "$name: Depends" ca-bundle "$(field Depends)"
  same "$name: Section" net "$(field Section)"
  same "$name: Installed-Size" "$size" "$(field Installed-Size)"
  [[ -n $(field Maintainer) && -n $(field Description) ]] || fail "$name: no Maintainer or Description"
  same "$name: conffiles" /etc/tovra/tovra.ini "$(cat "$dir/control/conffiles")"

  # mode owner path, for every member of each archive
  listing() { tar -tvzf "$1" | awk '{ print $1, $2, $6 }'; }
  same "$name: control.tar.gz" "drwxr-xr-x 0/0 ./
-rw-r--r-- 0/0 ./conffiles
-rw-r--r-- 0/0 ./control
-rwxr-xr-x 0/0 ./postinst
-rwxr-xr-x 0/0 ./prerm" "$(listing "$dir/outer/control.tar.gz")"
  same "$name: data.tar.gz" "drwxr-xr-x 0/0 ./
drwxr-xr-x 0/0 ./etc/
drwxr-xr-x 0/0 ./etc/init.d/
-rwxr-xr-x 0/0 ./etc/init.d/tovra
drwx------ 0/0 ./etc/tovra/
-rw------- 0/0 ./etc/tovra/tovra.ini
drwxr-xr-x 0/0 ./usr/
drwxr-xr-x 0/0 ./usr/sbin/
-rwxr-xr-x 0/0 ./usr/sbin/tovra" "$(listing "$dir/outer/data.tar.gz")"
  local stamps
  stamps=$(for archive in "$ipk" "$dir/outer/control.tar.gz" "$dir/outer/data.tar.gz"; do
    tar -tvzf "$archive" | awk '{ print $4, $5 }'
  done | sort -u | wc -l)
  same "$name: distinct time stamps" 1 "$stamps"

  if command -v shellcheck >/dev/null; then
    shellcheck -s sh "$dir/data/etc/init.d/tovra" "$dir/control/postinst" "$dir/control/prerm" ||
      fail "$name: shellcheck"
  fi

  local binary=$dir/data/usr/sbin/tovra header
  header=$(readelf -h "$binary")
  local class machine float=
  class=$(sed -n 's/^ *Class: *//p' <<<"$header")
  machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
  [[ $(sed -n 's/^ *Flags: *//p' <<<"$header") == *hard-float* ]] && float=" hard-float"
  same "$name: ELF" "${machine_of[$arch]:-unknown architecture}" "$class $machine$float"
  grep -q "little endian" <<<"$header" || fail "$name: binary not little-endian"
  readelf -lW "$binary" | grep -q INTERP && fail "$name: binary has a program interpreter"
  readelf -SW "$binary" | grep -q '\.symtab' && fail "$name: binary not stripped"

  if [[ $arch == x86_64 && $(uname -m) == x86_64 ]]; then
    local status=0
    "$binary" -c "$dir/data/etc/tovra/tovra.ini" >"$work/stdout" 2>"$work/stderr" || status=$?
    same "$name: status on the shipped configuration" 1 "$status"
    grep -qF 'no "id" and "token" in section "common"' "$work/stderr" ||
      fail "$name: the shipped configuration's reason: $(cat "$work/stderr")"
  fi
}

case $mode in
  scripts) check_scripts ;;
  ipk)
    command -v readelf >/dev/null || skip "no readelf"
    ipks=("$@")
    if ((${#ipks[@]} == 0)); then
      shopt -s nullglob
      ipks=("${OPENWRT_DIR:-$root/build/openwrt}"/tovra_*.ipk)
      ((${#ipks[@]})) || skip "no .ipk in ${OPENWRT_DIR:-$root/build/openwrt}: scripts/package --openwrt"
    fi
    for ipk in "${ipks[@]}"; do check_ipk "$ipk"; done
    ;;
  *)
    echo "usage: openwrt_test.sh scripts|ipk [FILE...]" >&2
    exit 2
    ;;
esac
((failures == 0)) || exit 1
echo "openwrt_test.sh $mode: all checks passed" >&2
