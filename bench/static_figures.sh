#!/usr/bin/env bash
# The figures of one static binary of scripts/static that a router's owner needs: its stripped
# size, the flash it takes in a jffs2 overlay, and the instructions of a -once with the full CA
# bundle and 1 or 20 records, asking every built-in echo service or one (a foreign binary under
# qemu with a router's CPU).
# scripts/bench-static runs it; needs root (a network namespace of its own and a bare root).
#   bench/static_figures.sh BINARY
# FAKES and CHROOT_RUN name tovra-fakes and chroot-run; CA_BUNDLE the bundle (by default
# /etc/ssl/certs/ca-certificates.crt).
#
# Instructions are counted as qemu-user executes them: each translated block's instructions as
# -d in_asm lists them, times the block's executions as -d exec,nochain logs them (unchained,
# every block's entry is logged); the guest's own, in every thread, from its first instruction
# to its exit. (-singlestep would count one by one, but breaks the emulated sockets.) The
# same binary, bundle and records give the same count to a few thousand instructions.
set -euo pipefail
# shellcheck source=tests/fakes.sh
. "$(dirname "$0")/../tests/fakes.sh"
binary=$(realpath "${1:?usage: bench/static_figures.sh BINARY}")
: "${FAKES:?}" "${CHROOT_RUN:?}"
bundle=${CA_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}

if [[ -z ${TOVRA_FIGURES_INSIDE:-} ]]; then
  TOVRA_FIGURES_INSIDE=1 exec unshare --net --mount --propagation private "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
cleanup() {
  stop_fakes fakes_pid
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

header=$(LC_ALL=C readelf -h "$binary")
machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
endian=--little-endian
case $machine in
  *X86-64*) emulator=(qemu-x86_64-static) ;;
  AArch64) emulator=(qemu-aarch64-static -cpu cortex-a53) ;;
  ARM) emulator=(qemu-arm-static -cpu cortex-a7) ;;
  MIPS*)
    if grep -q 'big endian' <<<"$header"; then
      emulator=(qemu-mips-static -cpu 24Kc) endian=--big-endian
    else
      emulator=(qemu-mipsel-static -cpu 24Kc)
    fi
    ;;
  *) echo "no emulator known for machine '$machine'" >&2; exit 1 ;;
esac
emulator[0]=$(command -v "${emulator[0]}")

echo "binary: $binary ($machine)"
echo "size, stripped: $(stat -c %s "$binary") bytes"

# The flash: a jffs2 image (64 KiB erase blocks, mkfs.jffs2's defaults otherwise) of a tree with
# the binary at /usr/sbin/tovra, less the same tree without it.
mkdir -p "$work/flash/usr/sbin"
for compressor in zlib lzo; do
  other=$([[ $compressor == zlib ]] && echo lzo || echo zlib)
  jffs2=(mkfs.jffs2 "$endian" --eraseblock=64KiB --squash -X "$compressor" -x "$other" -x rtime)
  rm -f "$work/flash/usr/sbin/tovra"
  "${jffs2[@]}" -r "$work/flash" -o "$work/without.jffs2"
  cp "$binary" "$work/flash/usr/sbin/tovra"
  "${jffs2[@]}" -r "$work/flash" -o "$work/with.jffs2"
  cost=$(($(stat -c %s "$work/with.jffs2") - $(stat -c %s "$work/without.jffs2")))
  echo "jffs2 ($compressor): $cost bytes"
done

# A CA for this run at the end of the bundle, and a certificate for the services' names: RSA
# keys of 2048 bits, as most of the CAs and the API's own certificate have.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj "/CN=tovra figures CA" -keyout "$work/ca.key" -out "$work/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" \
  "subjectAltName=DNS:dnsapi.cn,DNS:ipv4.icanhazip.com,DNS:4.ipw.cn,DNS:api4.ipify.org" \
  >"$work/services.ext"
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=dnsapi.cn" \
  -keyout "$work/services.key" -out "$work/services.csr" 2>/dev/null
openssl x509 -req -in "$work/services.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -CAserial "$work/ca.srl" -days 2 -extfile "$work/services.ext" \
  -out "$work/services.pem" 2>/dev/null

root=$work/root
mkdir -p "$root/etc/ssl/certs" "$root/etc/tovra" "$root/usr/sbin"
cp "$binary" "$root/usr/sbin/tovra"
cat "$bundle" "$work/ca.pem" >"$root/etc/ssl/certs/ca-certificates.crt"
roots=$root/etc/ssl/certs/ca-certificates.crt
echo "bundle: $(grep -c 'BEGIN CERTIFICATE' "$roots") certificates, $(stat -c %s "$roots") bytes"
# Every built-in echo service of IPv4 answers, as where the router reaches them all: a run asks
# them all at once.
printf '%s\n' "127.0.0.1 localhost" "127.0.0.2 dnsapi.cn" \
  "127.0.0.4 ipv4.icanhazip.com 4.ipw.cn api4.ipify.org" >"$root/etc/hosts"
: >"$root/etc/resolv.conf"
mkfifo "$root/trace"

# Placeholders the fakes accept; they open nothing anywhere else.
token_id=100000 token_secret=figures-placeholder-token
address=203.0.113.7
# Each case: the records, and the echo services asked (all the built-in ones, or the first
# alone: what a run costs apart from the TLS handshakes with the others).
for case in 1:all 20:all 1:one; do
  records=${case%:*} services=${case#*:}
  {
    printf '{"login_token": "%s,%s", "address": "%s", "cert": "%s",\n' \
      "$token_id" "$token_secret" "$address" "$work/services"
    printf ' "listen": {"api": "127.0.0.2:443", "echo": "127.0.0.4:443"},\n'
    printf ' "domains": {"example.com": ['
    for ((i = 1; i <= records; i++)); do
      ((i == 1)) || printf ', '
      printf '{"id": "%d", "name": "h%d", "type": "A", "value": "%s"}' "$i" "$i" "$address"
    done
    printf ']}}\n'
  } >"$work/fakes.json"
  {
    printf '[common]\nid = %s\ntoken = %s\n' "$token_id" "$token_secret"
    [[ $services == all ]] || printf 'ipv4_echo = https://ipv4.icanhazip.com/\n'
    for ((i = 1; i <= records; i++)); do
      printf '\n[domain<h%d>]\ndomain = example.com\nprefix = h%d\n' "$i" "$i"
    done
  } >"$root/etc/tovra/tovra.ini"
  chmod 600 "$root/etc/tovra/tovra.ini"

  # The records hold the echo service's address already, as on most runs.
  start_fakes fakes_pid "$work/fakes" || exit 1

  awk '
    /^IN:/ { block = 1; pc = ""; n = 0; next }
    block {
      if ($0 ~ /^0x/) {
        if (pc == "") { pc = substr($1, 3, length($1) - 3); sub(/^0+/, "", pc) }
        n++
        next
      }
      if (pc != "") length_of[pc] = n
      block = 0
    }
    /^Trace/ { split($4, f, "/"); pc = f[2]; sub(/^0+/, "", pc); total += length_of[pc] }
    END { printf "%d\n", total }' <"$root/trace" >"$work/count" &
  counter=$!
  status=0
  env -i TZ=UTC "$CHROOT_RUN" "$root" "${emulator[@]}" -d in_asm,exec,nochain -D /trace \
    /usr/sbin/tovra -once -c /etc/tovra/tovra.ini >"$work/once.log" 2>&1 || status=$?
  wait "$counter" || true
  stop_fakes fakes_pid
  done_records=$(grep -c "域名记录" "$work/once.log" || true)
  if ((status != 0 || done_records < records)); then
    cat "$work/once.log" >&2
    echo "-once with $records records: exit status $status" >&2
    exit 1
  fi
  asked=$([[ $services == all ]] && echo "every built-in echo service" || echo "one echo service")
  echo "-once, $records record(s), $asked, full bundle: $(cat "$work/count") instructions"
done
