#!/usr/bin/env bash
# Checks the OpenWrt packaging of tovra. One mode per ctest test:
#   scripts    the shell checker passes the init script, postinst and prerm (as POSIX sh,
#              which is what OpenWrt's busybox runs) and the package builders; the init
#              script's start_service, run with stand-ins for procd's functions, gives procd the
#              intended instance; postinst in a firmware image being built enables the service
#              there through that image's rc.common; the first start (check_first_start)
#   ipk [FILE...]  each .ipk as opkg reads it, unpacked with plain tar: the outer members,
#              debian-binary, the control fields (architecture that of the file name), the
#              conffiles, every member's path, mode and owner, one time stamp for all, the shell
#              checker on its scripts, and a binary that is static, stripped and built for the
#              package's CPU. On x86_64 the package's own binary refuses the shipped
#              configuration with the reason; the package's first start (check_first_start).
#              Without FILEs: the packages in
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
    tovra_configured() { true; }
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

  mkdir -p "$work/files/etc/init.d" "$work/files/etc/tovra"
  # The modes the package gives them.
  install -m 0755 "$dir/tovra.init" "$work/files/etc/init.d/tovra"
  install -m 0600 "$dir/tovra.ini" "$work/files/etc/tovra/tovra.ini"
  check_first_start scripts "$work/files" "$dir/postinst"
}

# The package's first start, in a root of its own (chroot, busybox as the shell) that holds
# the package's files from FILES, its POSTINST, and a stand-in for OpenWrt's rc.common that
# runs the init script's start_service with procd's functions noting what procd would run.
# With the configuration as shipped: enabled, not started, the next steps printed. With an
# account and a record: enabled and started.
check_first_start() {
  local name=$1 files=$2 postinst=$3
  if ((EUID != 0)) || ! command -v busybox >/dev/null || ! command -v chroot >/dev/null; then
    echo "SKIP: $name: the first start needs root, busybox and chroot" >&2
    return
  fi
  local configured='[common]
id = 100000
token = placeholder
[domain<home>]
domain = example.com
prefix = home'
  local shipped
  shipped=$(cat "$files/etc/tovra/tovra.ini")
  local steps="tovra is not started: /etc/tovra/tovra.ini names no account and record yet. Next:
  1. edit /etc/tovra/tovra.ini: your DNSPod token (or API key) and the records to keep up to date
  2. tovra -check -c /etc/tovra/tovra.ini
  3. /etc/init.d/tovra start"
  local -a cases=(
    "shipped|$shipped|enable|$steps"
    "configured|$configured|enable start procd:/usr/sbin/tovra -c /etc/tovra/tovra.ini|"
  )
  local case label config want_calls want_out
  for case in "${cases[@]}"; do
    IFS='|' read -r -d '' label config want_calls want_out <<<"$case" || true
    want_out=${want_out%$'\n'}
    local box=$work/first-start-$label
    mkdir -p "$box/bin" "$box/etc"
    cp -a "$files/." "$box/"
    cp "$(command -v busybox)" "$box/bin/busybox"
    local tool
    for tool in sh grep cat echo; do ln -s busybox "$box/bin/$tool"; done
    printf '%s\n' "$config" >"$box/etc/tovra/tovra.ini"
    cp "$postinst" "$box/postinst"
    cat >"$box/etc/rc.common" <<'SCRIPT'
procd_open_instance() { :; }
procd_set_param() { [ "$1" = command ] && shift && echo "procd:$*" >>/calls; }
procd_close_instance() { :; }
logger() { echo "logger $*" >>/logged; }
. "$1"
echo "$2" >>/calls
case $2 in
  start) start_service ;;
esac
SCRIPT
    local out status=0
    out=$(chroot "$box" /bin/sh /postinst 2>&1) || status=$?
    same "$name: first start, $label: postinst status" 0 "$status"
    same "$name: first start, $label: printed" "$want_out" "$out"
    same "$name: first start, $label: init script calls" "$want_calls" \
      "$(paste -sd ' ' "$box/calls" 2>/dev/null)"
    [[ ! -e $box/logged ]] || fail "$name: first start, $label: logged $(cat "$box/logged")"
  done

  # A start by hand before the edit: one line in the log, the steps, and nothing for procd.
  local box=$work/first-start-shipped out
  rm -f "$box/calls"
  out=$(chroot "$box" /etc/init.d/tovra start 2>&1) || fail "$name: start unconfigured: status $?"
  same "$name: start unconfigured: printed" "$steps" "$out"
  same "$name: start unconfigured: calls" start "$(paste -sd ' ' "$box/calls")"
  same "$name: start unconfigured: logged" \
    "logger -t tovra -p daemon.warn not started: /etc/tovra/tovra.ini names no account and record yet" \
    "$(cat "$box/logged" 2>/dev/null)"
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
  check_first_start "$name" "$dir/data" "$dir/control/postinst"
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
