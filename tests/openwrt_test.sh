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
#   apk [FILE...]  each .apk read by the project's own reader, tovra-apk ($TOVRA_APK, else
#              build/tools'): its fields, every path with its mode and owner, every file's
#              hash against its content, the kept-file list and the file list, the scripts (the
#              shell checker; the upgrade's tell PKG_UPGRADE=1) and a binary built for the
#              package's CPU; then, unpacked into a root of its own that has only a static
#              busybox, a stand-in for OpenWrt's rc.common and procd, and /etc/openwrt_release,
#              the install script's work (the service enabled and not started, or, for a CPU
#              this machine's kernel cannot run, the line naming the package to take), the
#              removal script's (disabled), and the binary and init script run there (a foreign
#              binary under qemu-user-static, with a CPU of its routers). Its feed beside it
#              (ARCH/packages.adb): the index's signature by ARCH/tovra-feed.pem, the package
#              named in it by its identity. Needs root, for chroot.
# Exit status 77 means the tools or the packages a mode needs are absent (ctest: skipped).
set -euo pipefail

mode=${1:?usage: openwrt_test.sh scripts|ipk|apk [FILE...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tovra-openwrt.XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck source=tests/checks.sh
. "$root/tests/checks.sh"
# Compares the text EXPECTED with the text ACTUAL, for the check named WHAT.
same() {
  [[ $2 == "$3" ]] || fail "$1: expected"$'\n'"$2"$'\n'"got"$'\n'"$3"
}

check_scripts() {
  command -v shellcheck >/dev/null || skip "no shellcheck"
  local dir=$root/packaging/openwrt
  shellcheck -s sh "$dir/tovra.init" "$dir/postinst" "$dir/prerm" || fail "shellcheck: sh"
  (cd "$root" && shellcheck -x scripts/package packaging/static-binary.sh \
    packaging/openwrt/build-packages packaging/container/build-image \
    scripts/static scripts/static-toolchain scripts/static-notices tests/openwrt_test.sh \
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
reload_signal HUP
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
    rm -rf "$box"
    mkdir -p "$box/bin" "$box/etc" "$box/dev"
    # The install script's checks send their output here, as on any router.
    mknod -m 666 "$box/dev/null" c 1 3
    cp -a "$files/." "$box/"
    # The install script's first check runs the program: a stand-in that runs on any CPU (the
    # check of a program that cannot run is check_apk's).
    mkdir -p "$box/usr/sbin"
    printf '#!/bin/sh\necho "tovra (stand-in)"\n' >"$box/usr/sbin/tovra"
    chmod 0755 "$box/usr/sbin/tovra"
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

  # A program that does not run: the package to take names the router's architecture, and
  # never this package's own.
  local box=$work/first-start-shipped out package_arch
  package_arch=$(sed -n 's/^package_arch=//p' "$postinst")
  printf '#!/bin/sh\necho "Illegal instruction" >&2\nexit 132\n' >"$box/usr/sbin/tovra"
  for tool in sed head; do ln -sf busybox "$box/bin/$tool"; done
  local -a cpu_cases=(
    "other-arch|install the package for other-arch"
    "$package_arch|this package is for $package_arch, this router's architecture, but its program does not run here (Illegal instruction): install it again"
  )
  local router_arch want
  for case in "${cpu_cases[@]}"; do
    IFS='|' read -r router_arch want <<<"$case"
    echo "DISTRIB_ARCH='$router_arch'" >"$box/etc/openwrt_release"
    status=0
    out=$(chroot "$box" /bin/sh /postinst 2>&1) || status=$?
    same "$name: program that cannot run, router $router_arch: postinst status" 1 "$status"
    [[ $out == *"$want"* ]] || fail "$name: program that cannot run, router $router_arch: printed $out"
    [[ $out != *"install the package for $package_arch"* ]] ||
      fail "$name: program that cannot run, router $router_arch: names its own package: $out"
  done
  rm -f "$box/etc/openwrt_release"
  printf '#!/bin/sh\necho "tovra (stand-in)"\n' >"$box/usr/sbin/tovra"

  # A start by hand before the edit: one line in the log, the steps, and nothing for procd.
  box=$work/first-start-shipped
  rm -f "$box/calls"
  out=$(chroot "$box" /etc/init.d/tovra start 2>&1) || fail "$name: start unconfigured: status $?"
  same "$name: start unconfigured: printed" "$steps" "$out"
  same "$name: start unconfigured: calls" start "$(paste -sd ' ' "$box/calls")"
  same "$name: start unconfigured: logged" \
    "logger -t tovra -p daemon.warn not started: /etc/tovra/tovra.ini names no account and record yet" \
    "$(cat "$box/logged" 2>/dev/null)"
}

# The licence and the notices a package's FILES carry: tovra's LICENSE, and notices that name
# the C library and the TLS library at least (tests/static_test.sh checks them against the
# build).
check_licences() {
  local name=$1 dir=$2/usr/share/licenses/tovra
  cmp -s "$root/LICENSE" "$dir/LICENSE" || fail "$name: no LICENSE, or not tovra's"
  local component
  for component in musl OpenSSL; do
    grep -q "^$component" "$dir/THIRD-PARTY-NOTICES" || fail "$name: THIRD-PARTY-NOTICES names no $component"
  done
}

# readelf's machine, class and (for ARM) float ABI of each CPU's binary.
declare -A machine_of=(
  [x86_64]="ELF64 Advanced Micro Devices X86-64"
  [aarch64_cortex-a53]="ELF64 AArch64"
  [aarch64_generic]="ELF64 AArch64"
  [arm_cortex-a7_neon-vfpv4]="ELF32 ARM hard-float"
  [arm_cortex-a9_vfpv3-d16]="ELF32 ARM hard-float"
  [arm_cortex-a15_neon-vfpv4]="ELF32 ARM hard-float"
  [mipsel_24kc]="ELF32 MIPS R3000"
  [mips_24kc]="ELF32 MIPS R3000 big endian"
)

# The binary FILE of the package NAME for ARCH: built for the package's CPU, static, stripped.
check_binary() {
  local name=$1 arch=$2 binary=$3 header
  header=$(readelf -h "$binary")
  local class machine float=
  class=$(sed -n 's/^ *Class: *//p' <<<"$header")
  machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
  [[ $(sed -n 's/^ *Flags: *//p' <<<"$header") == *hard-float* ]] && float=" hard-float"
  grep -q "big endian" <<<"$header" && float+=" big endian"
  same "$name: ELF" "${machine_of[$arch]:-unknown architecture}" "$class $machine$float"
  readelf -lW "$binary" | grep -q INTERP && fail "$name: binary has a program interpreter"
  if readelf -SW "$binary" | grep -q '\.symtab'; then fail "$name: binary not stripped"; fi
}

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
  same "$name: License" MIT "$(field License)"
  check_licences "$name" "$dir/data"
  [[ -n $(field Maintainer) && -n $(field Description) ]] || fail "$name: no Maintainer or Description"
  same "$name: conffiles" /etc/tovra/tovra.ini "$(cat "$dir/control/conffiles")"
  same "$name: sysupgrade keeps" /etc/tovra/tovra.ini "$(cat "$dir/data/lib/upgrade/keep.d/tovra")"
  grep -qx "package_arch=$arch" "$dir/control/postinst" || fail "$name: postinst names no architecture"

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
drwxr-xr-x 0/0 ./lib/
drwxr-xr-x 0/0 ./lib/upgrade/
drwxr-xr-x 0/0 ./lib/upgrade/keep.d/
-rw-r--r-- 0/0 ./lib/upgrade/keep.d/tovra
drwxr-xr-x 0/0 ./usr/
drwxr-xr-x 0/0 ./usr/sbin/
-rwxr-xr-x 0/0 ./usr/sbin/tovra
drwxr-xr-x 0/0 ./usr/share/
drwxr-xr-x 0/0 ./usr/share/licenses/
drwxr-xr-x 0/0 ./usr/share/licenses/tovra/
-rw-r--r-- 0/0 ./usr/share/licenses/tovra/LICENSE
-rw-r--r-- 0/0 ./usr/share/licenses/tovra/THIRD-PARTY-NOTICES" "$(listing "$dir/outer/data.tar.gz")"
  local stamps
  stamps=$(for archive in "$ipk" "$dir/outer/control.tar.gz" "$dir/outer/data.tar.gz"; do
    tar -tvzf "$archive" | awk '{ print $4, $5 }'
  done | sort -u | wc -l)
  same "$name: distinct time stamps" 1 "$stamps"

  if command -v shellcheck >/dev/null; then
    shellcheck -s sh "$dir/data/etc/init.d/tovra" "$dir/control/postinst" "$dir/control/prerm" ||
      fail "$name: shellcheck"
  fi

  local binary=$dir/data/usr/sbin/tovra
  check_binary "$name" "$arch" "$binary"

  if [[ $arch == x86_64 && $(uname -m) == x86_64 ]]; then
    local status=0
    "$binary" -c "$dir/data/etc/tovra/tovra.ini" >"$work/stdout" 2>"$work/stderr" || status=$?
    same "$name: status on the shipped configuration" 1 "$status"
    grep -qF 'no "id" and "token" in section "common"' "$work/stderr" ||
      fail "$name: the shipped configuration's reason: $(cat "$work/stderr")"
  fi
  check_first_start "$name" "$dir/data" "$dir/control/postinst"
}

# The emulator and CPU that run a binary of each package architecture on this machine (none:
# it runs as it is): a CPU of the routers that take the package.
emulator_for() {
  case $1 in
    x86_64) [[ $(uname -m) == x86_64 ]] || echo "qemu-x86_64-static" ;;
    aarch64_*) echo "qemu-aarch64-static -cpu cortex-a53" ;;
    arm_*) echo "qemu-arm-static -cpu cortex-a7" ;;
    mipsel_*) echo "qemu-mipsel-static -cpu 24Kc" ;;
    mips_*) echo "qemu-mips-static -cpu 24Kc" ;;
  esac
}

# This machine's OpenWrt package architecture, as a router's /etc/openwrt_release names it.
host_arch() {
  case $(uname -m) in
    x86_64) echo x86_64 ;;
    aarch64) echo aarch64_generic ;;
    *) uname -m ;;
  esac
}

# A stand-in for OpenWrt's /etc/rc.common and procd's functions: enable and disable make and
# remove the /etc/rc.d links, start notes procd's instance command in /tmp/procd-command.
write_rc_common() {
  cat >"$1" <<'SCRIPT'
initscript=$1
action=$2
procd_open_instance() { :; }
procd_set_param() {
	if [ "$1" = command ]; then
		shift
		echo "$*" >/tmp/procd-command
	fi
}
procd_close_instance() { :; }
. "$initscript"
name=${initscript##*/}
case $action in
enable)
	mkdir -p /etc/rc.d
	ln -sf "../init.d/$name" "/etc/rc.d/S$START$name"
	ln -sf "../init.d/$name" "/etc/rc.d/K$STOP$name"
	;;
disable) rm -f "/etc/rc.d/S$START$name" "/etc/rc.d/K$STOP$name" ;;
start) start_service ;;
stop) rm -f /tmp/procd-command ;;
esac
SCRIPT
}

# Mode, owner and path of each path of the package's tree, from its dump: "0755 root:root etc/".
tree_listing() {
  awk '
    function flush() { if (kind != "") print mode, user ":" group, path; kind = "" }
    /^  - / { flush(); kind = "dir"; dir = ""; path = "/" }
    /^  - name: / { dir = substr($0, 11); path = dir "/" }
    /^      - name: / { flush(); kind = "file"; path = (dir == "" ? "" : dir "/") substr($0, 15) }
    /^paths:|^scripts:|^# data/ { flush() }
    / mode: / { mode = $2 }
    / user: / { user = $2 }
    / group: / { group = $2 }
    END { flush() }' "$1"
}

check_apk() {
  local package=$1 name arch version
  name=$(basename "$package")
  [[ $name =~ ^tovra_([^_]+)_(.+)\.apk$ ]] || {
    fail "$name: not tovra_VERSION_ARCH.apk"
    return
  }
  version=${BASH_REMATCH[1]} arch=${BASH_REMATCH[2]}
  [[ -z ${TOVRA_VERSION:-} || $version == "$TOVRA_VERSION"-r* ]] ||
    fail "$name: version $version is not that of this build, $TOVRA_VERSION"
  local TOVRA_VERSION=${version%-r*}
  local dir=$work/$arch-apk
  mkdir -p "$dir/files" "$dir/scripts"

  # The reader checks each file's hash against its content as it reads the tree.
  "$apk" dump "$package" >"$dir/dump" || { fail "$name: tovra-apk dump"; return; }
  info() { sed -n "/^info:/,/^paths:/s/^  $1: //p" "$dir/dump"; }
  same "$name: name" tovra "$(info name)"
  same "$name: version" "$version" "$(info version)"
  same "$name: arch" "$arch" "$(info arch)"
  same "$name: license" MIT "$(info license)"
  same "$name: depends" "    - ca-bundle" "$(sed -n '/^  depends:/,/^paths:/p' "$dir/dump" | sed -n 2p)"
  local stamp
  stamp=$(info build-time)
  [[ $stamp =~ ^[0-9]+$ ]] || fail "$name: build-time '$stamp'"
  same "$name: tree" "0755 root:root /
0755 root:root etc/
0755 root:root etc/init.d/
0755 root:root etc/init.d/tovra
0700 root:root etc/tovra/
0600 root:root etc/tovra/tovra.ini
0755 root:root lib/
0755 root:root lib/apk/
0755 root:root lib/apk/packages/
0644 root:root lib/apk/packages/tovra.conffiles
0644 root:root lib/apk/packages/tovra.list
0755 root:root lib/upgrade/
0755 root:root lib/upgrade/keep.d/
0644 root:root lib/upgrade/keep.d/tovra
0755 root:root usr/
0755 root:root usr/sbin/
0755 root:root usr/sbin/tovra
0755 root:root usr/share/
0755 root:root usr/share/licenses/
0755 root:root usr/share/licenses/tovra/
0644 root:root usr/share/licenses/tovra/LICENSE
0644 root:root usr/share/licenses/tovra/THIRD-PARTY-NOTICES" "$(tree_listing "$dir/dump")"
  same "$name: every file stamped with the build time" "    mtime: $stamp" \
    "$(grep -E '^ +mtime: ' "$dir/dump" | sed 's/^ */    /' | sort -u)"
  same "$name: scripts" "post-install pre-deinstall pre-upgrade post-upgrade" \
    "$(sed -n '/^scripts:/,$s/^  \([a-z-]*\): |$/\1/p' "$dir/dump" | paste -sd ' ')"

  "$apk" extract --scripts "$dir/scripts" "$package" "$dir/files" || { fail "$name: tovra-apk extract"; return; }
  same "$name: kept files" /etc/tovra/tovra.ini "$(cat "$dir/files/lib/apk/packages/tovra.conffiles")"
  same "$name: file list" "$(cd "$dir/files" && find . -type f -printf '/%P\n' | sort)" \
    "$(cat "$dir/files/lib/apk/packages/tovra.list")"
  same "$name: sysupgrade keeps" /etc/tovra/tovra.ini "$(cat "$dir/files/lib/upgrade/keep.d/tovra")"
  check_licences "$name" "$dir/files"
  grep -qx "package_arch=$arch" "$dir/scripts/post-install" || fail "$name: post-install names no architecture"
  local script
  for script in post-upgrade pre-upgrade; do
    grep -qx "PKG_UPGRADE=1" "$dir/scripts/$script" || fail "$name: $script does not say it is an upgrade"
  done
  if command -v shellcheck >/dev/null; then
    shellcheck -s sh "$dir/files/etc/init.d/tovra" "$dir/scripts"/* || fail "$name: shellcheck"
  fi
  check_binary "$name" "$arch" "$dir/files/usr/sbin/tovra"
  check_feed "$name" "$package" "$(dirname "$package")/$arch"

  # The install and removal scripts in a root of their own, as OpenWrt 25's apk runs them.
  local root=$dir/root
  mkdir -p "$root"
  cp -a "$dir/files/." "$root/"
  mkdir -p "$root/bin" "$root/dev" "$root/tmp" "$root/usr/bin"
  mknod -m 666 "$root/dev/null" c 1 3
  cp "$(command -v busybox)" "$root/bin/busybox"
  chroot "$root" /bin/busybox --install -s /bin
  write_rc_common "$root/etc/rc.common"
  echo "DISTRIB_ARCH='$(host_arch)'" >"$root/etc/openwrt_release"
  cp "$dir/scripts/post-install" "$dir/scripts/pre-deinstall" "$root/tmp/"
  local emulator
  read -r -a emulator <<<"$(emulator_for "$arch")"
  if ((${#emulator[@]})); then
    cp "$(command -v "${emulator[0]}")" "$root/usr/bin/" ||
      { fail "$name: no ${emulator[0]} (qemu-user-static)"; return; }
    emulator[0]=/usr/bin/${emulator[0]}
  fi
  local status=0
  chroot "$root" /bin/sh /tmp/post-install >"$dir/add.out" 2>&1 || status=$?
  if ((${#emulator[@]} == 0)); then
    # The install script ran the binary and enabled the service; on the configuration as
    # shipped it did not start it, and printed the next steps.
    same "$name: post-install status" 0 "$status"
    [[ -L $root/etc/rc.d/S99tovra ]] || fail "$name: the service is not enabled"
    [[ ! -e $root/tmp/procd-command ]] || fail "$name: started on the shipped configuration"
    grep -qF "tovra is not started" "$dir/add.out" ||
      fail "$name: post-install printed no next steps: $(cat "$dir/add.out")"
    chroot "$root" /bin/sh /tmp/pre-deinstall >"$dir/del.out" 2>&1 ||
      fail "$name: pre-deinstall: $(cat "$dir/del.out")"
    [[ ! -e $root/etc/rc.d/S99tovra ]] || fail "$name: still enabled after pre-deinstall"
  else
    # This machine cannot run the binary: the install script says which package to take.
    if ! grep -qF "this package is for $arch" "$dir/add.out" ||
      ! grep -qF "install the package for $(host_arch)" "$dir/add.out"; then
      fail "$name: post-install said: $(cat "$dir/add.out")"
    fi
    [[ ! -e $root/etc/rc.d/S99tovra ]] || fail "$name: a binary that cannot run is enabled"
  fi

  # The installed binary and init script, in the root: the version; the configuration as
  # shipped refused with its reason; and once the configuration names an account and a
  # record, the init script hands procd the service's command.
  local output
  output=$(chroot "$root" "${emulator[@]}" /usr/sbin/tovra -version 2>&1) ||
    fail "$name: tovra -version: $output"
  [[ $output == *"$TOVRA_VERSION"* ]] || fail "$name: tovra -version says: $output"
  status=0
  chroot "$root" "${emulator[@]}" /usr/sbin/tovra -c /etc/tovra/tovra.ini >"$dir/run.out" 2>&1 ||
    status=$?
  same "$name: status on the shipped configuration" 1 "$status"
  grep -qF 'no "id" and "token" in section "common"' "$dir/run.out" ||
    fail "$name: the shipped configuration's reason: $(cat "$dir/run.out")"
  rm -f "$root/tmp/procd-command"
  printf '[common]\nid = 1\ntoken = stand-in\n[domain<home>]\ndomain = example.com\nprefix = home\n' \
    >"$root/etc/tovra/tovra.ini"
  chroot "$root" /bin/sh /etc/rc.common /etc/init.d/tovra start ||
    fail "$name: /etc/init.d/tovra start: status $?"
  same "$name: procd command once configured" "/usr/sbin/tovra -c /etc/tovra/tovra.ini" \
    "$(cat "$root/tmp/procd-command" 2>/dev/null)"
}

# The feed FEED of the package PACKAGE (NAME): its index signed by its tovra-feed.pem, naming
# the feed's copy of the package, which is the package itself; the index refused with another
# key.
check_feed() {
  local name=$1 package=$2 feed=$3
  if [[ ! -f $feed/packages.adb ]]; then
    fail "$name: no feed at $feed"
    return
  fi
  local copy=("$feed"/tovra-*.apk)
  cmp -s "$package" "${copy[0]}" || fail "$name: the feed's package is not this one"
  "$apk" verify --key "$feed/tovra-feed.pem" "$feed/packages.adb" "${copy[0]}" >/dev/null ||
    fail "$name: the feed's index does not verify with its tovra-feed.pem"
  (umask 077 && openssl ecparam -name prime256v1 -genkey -noout -out "$work/other.key") 2>/dev/null
  openssl pkey -in "$work/other.key" -pubout -out "$work/other.pem" 2>/dev/null
  if "$apk" verify --key "$work/other.pem" "$feed/packages.adb" >/dev/null 2>&1; then
    fail "$name: the feed's index verifies with another key"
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
  apk)
    ((EUID == 0)) || skip "needs root, for chroot"
    command -v readelf >/dev/null || skip "no readelf"
    command -v busybox >/dev/null || skip "no busybox (busybox-static)"
    apks=("$@")
    if ((${#apks[@]} == 0)); then
      shopt -s nullglob
      apks=("${OPENWRT_DIR:-$root/build/openwrt}"/tovra_*.apk)
      ((${#apks[@]})) || skip "no .apk in ${OPENWRT_DIR:-$root/build/openwrt}: scripts/package --openwrt"
    fi
    apk=${TOVRA_APK:-$root/build/tools/apkv3/tovra-apk}
    [[ -x $apk ]] || skip "no tovra-apk at $apk: scripts/package --openwrt builds it"
    for package in "${apks[@]}"; do check_apk "$package"; done
    ;;
  *)
    echo "usage: openwrt_test.sh scripts|ipk|apk [FILE...]" >&2
    exit 2
    ;;
esac
((failures == 0)) || exit 1
echo "openwrt_test.sh $mode: all checks passed" >&2
