#!/usr/bin/env bash
# The static binary (scripts/static) run the way a router or an empty container runs it: in a
# root directory that holds nothing but /etc/hosts, /etc/resolv.conf, the CA bundle, the
# configuration, /proc and /dev besides the binary, and in a network namespace of its own.
# Or the container image (scripts/package --image) run the same way by podman, with the host's
# network (the namespace), the names in its /etc/hosts and the CA and configuration mounted.
# There the fakes listen where that /etc/hosts and a fake name server (the one of that
# /etc/resolv.conf) put the real services' names, with a certificate for those names from a CA
# made for this run. A foreign binary runs under qemu-user-static, started from outside the
# root (tests/chroot_run.cpp). For each API, three runs of -once: an update, an unchanged run,
# and a record that fails.
#   TOVRA_STATIC_BINARY=$PWD/build/static/aarch64/tovra ctest --test-dir build/test -L static
#   TOVRA_STATIC_IMAGE=$PWD/build/tovra_1.1.0_x86_64.image.tar ctest --test-dir build/test -L static
# A last run of the binary has only a link-local IPv6 name server, with its interface, in
# /etc/resolv.conf (a fake one on a veth interface of the namespace).
# Needs root; skipped (77) without it or without either variable. TOVRA_STATIC_QEMU_CPU
# picks qemu's CPU model in place of the routers' own (24Kc for MIPS, cortex-a7 for armv7,
# cortex-a53 for aarch64).
# From ctest: FAKES (tovra-fakes) and CHROOT_RUN (chroot-run).
set -euo pipefail
# shellcheck source=tests/fakes.sh
. "$(dirname "$0")/fakes.sh"

skip() {
  echo "skipped: $*"
  exit 77
}
binary=${TOVRA_STATIC_BINARY:-}
image=${TOVRA_STATIC_IMAGE:-}
[[ -n $binary || -n $image ]] ||
  skip "TOVRA_STATIC_BINARY names no binary (scripts/test --static ARCH sets it)"
((EUID == 0)) || skip "needs root, for a chroot and a network namespace"
[[ -z $binary || -f $binary ]] || { echo "no binary at $binary" >&2; exit 1; }
[[ -z $image || -f $image ]] || { echo "no image archive at $image" >&2; exit 1; }

# Into network and mount namespaces of this test's own: the fakes take port 443 of loopback
# addresses there, and the mounts of the root go away with the test.
if [[ -z ${TOVRA_STATIC_TEST_INSIDE:-} ]]; then
  TOVRA_STATIC_TEST_INSIDE=1 exec unshare --net --mount --propagation private "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
podman=()
cleanup() {
  stop_fakes fakes_pid
  stop_fakes fakes6_pid
  umount -R "$work/root/dev" "$work/root/proc" 2>/dev/null || true
  ((${#podman[@]} == 0)) || "${podman[@]}" rmi --all --force >/dev/null 2>&1 || true
  # Never into a mount still there: the root's /dev is the machine's own.
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
if [[ -n $image ]]; then
  command -v podman >/dev/null || skip "no podman (scripts/install-deps --image)"
  # A storage of the test's own, deleted with it. Where the runtime may not raise a resource
  # limit the limits are given at or below the usual hard ones; runc runs the container where
  # crun refuses a cgroup v1/v2 hybrid.
  podman=(podman --root "$work/storage" --runroot "$work/run" --storage-driver vfs)
  command -v runc >/dev/null && podman+=(--runtime runc)
  image=$("${podman[@]}" load --quiet --input "$image" | sed -n 's/^Loaded image[^:]*: //p')
  [[ -n $image ]] || { echo "podman load $TOVRA_STATIC_IMAGE failed" >&2; exit 1; }
  binary=$work/image-tovra
  container=$("${podman[@]}" create "$image")
  "${podman[@]}" cp "$container:/usr/sbin/tovra" "$binary"
  mkdir -p "$work/image-licenses"
  "${podman[@]}" cp "$container:/usr/share/licenses/tovra/." "$work/image-licenses/"
  "${podman[@]}" rm "$container" >/dev/null
  licences=$work/image-licenses
else
  licences=$(dirname "$binary")
fi

# tovra's licence and the notices of the components built into the binary, beside it or in
# the image's /usr/share/licenses/tovra/. Where the binary's tree is beside it (scripts/static's
# layout), the notices name exactly the sources its toolchain and libraries were built from.
checkout=$(cd "$(dirname "$0")/.." && pwd)
cmp -s "$checkout/LICENSE" "$licences/LICENSE" || { echo "no LICENSE of tovra's in $licences" >&2; exit 1; }
noticed=$(sed -n "s/.*, from Debian's source package //p" "$licences/THIRD-PARTY-NOTICES" 2>/dev/null | sort)
[[ -n $noticed ]] || { echo "no THIRD-PARTY-NOTICES in $licences" >&2; exit 1; }
cache=$(dirname "$binary")/tree/CMakeCache.txt
if [[ -z $image && -f $cache ]]; then
  built=$(for setting in TOVRA_STATIC_TOOLCHAIN TOVRA_STATIC_ROOT; do
    cat "$(sed -n "s/^$setting:UNINITIALIZED=//p" "$cache")/built-from"
  done | sort)
  [[ $noticed == "$built" ]] || {
    printf 'THIRD-PARTY-NOTICES names\n%s\nbut the binary is built from\n%s\n' "$noticed" "$built" >&2
    exit 1
  }
fi

# A router's flash is small: 8 to 16 MB on the boards these binaries are for, much of it taken.
size=$(stat -c %s "$binary")
if ((size > 5 * 512 * 1024)); then
  echo "$binary is $size bytes: more than 2.5 MiB" >&2
  exit 1
fi

# The emulator for the binary's machine, when it is not this one's, with a CPU of the routers
# that run it: the FPU-less MIPS 24Kc of MT7621, MT7628 and ath79 boards, an ARM Cortex-A7
# and an ARM Cortex-A53 (TOVRA_STATIC_QEMU_CPU picks another).
header=$(LC_ALL=C readelf -h "$binary")
machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
emulator=()
cpu=
case $machine in
  *X86-64*) [[ $(uname -m) == x86_64 ]] || emulator=(qemu-x86_64-static) ;;
  AArch64) [[ $(uname -m) == aarch64 ]] || emulator=(qemu-aarch64-static) cpu=cortex-a53 ;;
  ARM) emulator=(qemu-arm-static) cpu=cortex-a7 ;;
  MIPS*)
    cpu=24Kc
    if grep -q 'big endian' <<<"$header"; then emulator=(qemu-mips-static); else emulator=(qemu-mipsel-static); fi
    ;;
  *) echo "no emulator known for machine '$machine'" >&2; exit 1 ;;
esac
[[ -z $image || ${#emulator[@]} -eq 0 ]] || skip "the image is of another machine ($machine)"
if ((${#emulator[@]})); then
  emulator[0]=$(command -v "${emulator[0]}") || skip "${emulator[0]} not installed (qemu-user-static)"
  cpu=${TOVRA_STATIC_QEMU_CPU:-$cpu}
  [[ -n $cpu ]] && emulator+=(-cpu "$cpu")
fi

# A CA for this run, and a certificate for the services' names.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=tovra static test CA" -keyout "$work/ca.key" -out "$work/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" \
  "subjectAltName=DNS:dnsapi.cn,DNS:dnspod.tencentcloudapi.com,DNS:ipv4.icanhazip.com,DNS:4.ipw.cn,DNS:api4.ipify.org" \
  >"$work/services.ext"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=dnsapi.cn" \
  -keyout "$work/services.key" -out "$work/services.csr" 2>/dev/null
openssl x509 -req -in "$work/services.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -CAserial "$work/ca.srl" -days 2 -extfile "$work/services.ext" \
  -out "$work/services.pem" 2>/dev/null

# The root: nothing but what the program is said to need.
root=$work/root
mkdir -p "$root/etc/ssl/certs" "$root/etc/tovra" "$root/usr/sbin" "$root/proc" "$root/dev"
cp "$binary" "$root/usr/sbin/tovra"
cp "$work/ca.pem" "$root/etc/ssl/certs/ca-certificates.crt"
printf '%s\n' "127.0.0.1 localhost" "127.0.0.2 dnsapi.cn" "127.0.0.3 dnspod.tencentcloudapi.com" \
  >"$root/etc/hosts"
# The echo service's name is only known to the name server.
echo "nameserver 127.0.0.53" >"$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"

# Placeholders the fakes accept; they open nothing anywhere else.
token_id=100000 token_secret=static-test-placeholder-token
secret_id=AKIDstaticTestPlaceholder secret_key=static-test-placeholder-key
old_ip=198.51.100.1 new_ip=203.0.113.7
cat >"$work/fakes.json" <<EOF
{
  "login_token": "$token_id,$token_secret",
  "secret_id": "$secret_id",
  "secret_key": "$secret_key",
  "address": "$new_ip",
  "cert": "$work/services",
  "listen": {"api": "127.0.0.2:443", "api3": "127.0.0.3:443", "echo": "127.0.0.4:443",
             "dns": "127.0.0.53:53"},
  "dns": {"ipv4.icanhazip.com": "127.0.0.4", "4.ipw.cn": "127.0.0.4", "api4.ipify.org": "127.0.0.4"},
  "domains": {
    "example.com": [
      {"id": "1", "name": "home", "type": "A", "value": "$old_ip"},
      {"id": "2", "name": "office", "type": "A", "value": "$old_ip"}
    ]
  }
}
EOF
start_fakes fakes_pid "$work/fakes" || { echo "the fakes did not start" >&2; exit 1; }

# A hook holds descriptors 0 to 2 only, whatever libcurl has open when it starts: busybox, put
# in the root, lists them for the first update (and ls its listing's own, 3). The binary's own
# root only: the image has no busybox.
hook=
if [[ -z $image ]] && busybox=$(command -v busybox); then
  mkdir -p "$root/bin"
  cp "$busybox" "$root/bin/busybox"
  hook="on_change = /bin/busybox ls /proc/self/fd"
else
  echo "skipped: a hook's descriptors (${image:+the image has no busybox}${image:-no busybox here})"
fi

failures=0
# Runs tovra -once in the root with the configuration $1 (credentials) and records $2...;
# checks its exit status and that its log has every line pattern given after "--".
check_run() {
  local name=$1 credentials=$2 want_status=$3
  shift 3
  local config=$root/etc/tovra/tovra.ini
  {
    echo "[common]"
    echo "$credentials"
    if [[ $name == legacy-update ]]; then echo "$hook"; fi
    local record
    for record in home office; do
      printf '\n[domain<%s>]\ndomain = example.com\nprefix = %s\n' "$record" "$record"
    done
    if [[ $name == *failing* ]]; then
      printf '\n[domain<vpn>]\ndomain = example.com\nprefix = vpn\n'
    fi
  } >"$config"
  chmod 600 "$config"
  local status=0 log=$work/$name.log
  local requests_before
  requests_before=$(wc -l <"$work/fakes.log")
  if [[ -n $image ]]; then
    # The image's own command line, with -once: the configuration and the CA mounted, the
    # names as the root's /etc/hosts has them, the user the image's own.
    chown 65534:65534 "$config"
    "${podman[@]}" run --rm --network host --ulimit nofile=1024:1024 --ulimit nproc=4096:4096 \
      --add-host dnsapi.cn:127.0.0.2 --add-host dnspod.tencentcloudapi.com:127.0.0.3 \
      --add-host ipv4.icanhazip.com:127.0.0.4 --add-host 4.ipw.cn:127.0.0.4 \
      --add-host api4.ipify.org:127.0.0.4 --env TZ=UTC \
      -v "$config:/etc/tovra/tovra.ini:ro" \
      -v "$root/etc/ssl/certs/ca-certificates.crt:/etc/ssl/certs/ca-certificates.crt:ro" \
      "$image" -once >"$log" 2>&1 || status=$?
  else
    # The emulator loads the binary from inside the root; without one the binary is started
    # as the file it is there.
    local command=("$root/usr/sbin/tovra")
    ((${#emulator[@]})) && command=("${emulator[@]}" /usr/sbin/tovra)
    env -i TZ=UTC "$CHROOT_RUN" "$root" "${command[@]}" -once -c /etc/tovra/tovra.ini \
      >"$log" 2>&1 || status=$?
  fi
  sleep 0.3  # the fakes log each request within 100 ms
  tail -n +"$((requests_before + 1))" "$work/fakes.log" >"$work/$name.requests"
  local ok=true
  [[ $status == "$want_status" ]] || { echo "$name: exit status $status, expected $want_status"; ok=false; }
  local pattern
  for pattern in "$@"; do
    case $pattern in
      requests:!*) ! grep -qE "${pattern#requests:!}" "$work/$name.requests" ||
        { echo "$name: a request matched ${pattern#requests:!}"; ok=false; } ;;
      requests:*) grep -qE "${pattern#requests:}" "$work/$name.requests" ||
        { echo "$name: no request matched ${pattern#requests:}"; ok=false; } ;;
      *) grep -qE "$pattern" "$log" || { echo "$name: no log line matched $pattern"; ok=false; } ;;
    esac
  done
  if grep -qF -e "$token_secret" -e "$secret_key" "$log"; then
    echo "$name: a secret is in the log"
    ok=false
  fi
  if [[ $ok == true ]]; then
    echo "ok: $name"
  else
    failures=$((failures + 1))
    echo "---- $name: log"; cat "$log"; echo "---- $name: requests"; cat "$work/$name.requests"
  fi
}

# The legacy token API: both records move to the new address, then hold it; a record DNSPod
# does not have fails the run with its reason.
legacy="id = $token_id
token = $token_secret"
check_run legacy-update "$legacy" 0 "$new_ip.*home\.example\.com" "$new_ip.*office\.example\.com" \
  "requests:Record\.Ddns.*sub_domain=home" "requests:Record\.Ddns.*sub_domain=office"
runs=6
if [[ -n $hook ]]; then
  fds=$(sed -n 's|.*hook /bin/busybox home\.example\.com: ||p' "$work/legacy-update.log" | tr '\n' ' ')
  if [[ $fds == "0 1 2 3 " ]]; then
    echo "ok: a hook's descriptors"
  else
    echo "legacy-update: the hook held descriptors ${fds:-(it listed none)}, not 0 1 2 3"
    failures=$((failures + 1))
  fi
  runs=7
fi
check_run legacy-unchanged "$legacy" 0 "requests:Record\.List" "requests:!Record\.(Ddns|Modify)"
check_run legacy-failing-record "$legacy" 3 "vpn\.example\.com"

# API 3.0, signed with the key pair: its fake keeps records of its own, at the old address.
api3="secret_id = $secret_id
secret_key = $secret_key"
check_run api3-update "$api3" 0 "$new_ip.*home\.example\.com" "$new_ip.*office\.example\.com" \
  "requests:ModifyDynamicDNS"
check_run api3-unchanged "$api3" 0 "requests:DescribeRecordList" "requests:!ModifyDynamicDNS"
check_run api3-failing-record "$api3" 3 "vpn\.example\.com"

# A router that learnt its name server from an IPv6 router advertisement or DHCPv6 writes it
# as a link-local address with its interface; musl's resolver must use it. The binary's own
# root only: the image takes the host's names.
# Debian 12's qemu-user (7.2) hands a big-endian guest the sender of a received IPv6 datagram
# with its scope id mangled: musl rightly drops the name server's reply as not from it and asks
# again (qemu -strace shows each reply arrive). Under qemu-mips that run proves nothing of the
# binary, so it is left out; mipsel runs the same resolver.
big_endian_guest=false
if ((${#emulator[@]})) && grep -q 'big endian' <<<"$header"; then big_endian_guest=true; fi
if [[ $big_endian_guest == true ]]; then
  echo "skipped: the link-local name server under ${emulator[0]##*/} (its IPv6 scope ids)"
elif [[ -z $image ]]; then
  ip link add tovra0 type veth peer name tovra1
  ip link set tovra0 up
  ip link set tovra1 up
  ip -6 addr add fe80::53/64 dev tovra0 nodad
  cat >"$work/fakes6.json" <<EOF
{
  "cert": "$work/services",
  "listen": {"dns": "fe80::53%tovra0:53"},
  "dns": {"ipv4.icanhazip.com": "127.0.0.4", "4.ipw.cn": "127.0.0.4", "api4.ipify.org": "127.0.0.4"},
  "domains": {}
}
EOF
  start_fakes fakes6_pid "$work/fakes6" ||
    { echo "the link-local name server did not start" >&2; exit 1; }
  echo "nameserver fe80::53%tovra0" >"$root/etc/resolv.conf"
  check_run legacy-link-local-name-server "$legacy" 0 "requests:Record\.List"
  stop_fakes fakes6_pid
  runs=$((runs + 1))
fi

((failures == 0)) || { echo "$failures of $runs runs failed" >&2; exit 1; }
echo "all $runs runs as expected (${image:-$machine}${emulator:+ under ${emulator[*]}})"
