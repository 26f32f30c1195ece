#!/usr/bin/env bash
# Runs the container image that scripts/package --image saved (build/tovra_VERSION_x86_64.image.tar,
# or the archive named in TOVRA_IMAGE) with podman, in a storage of the test's own that it
# deletes afterwards, with the host's network as the image's documentation says, the host being
# an empty network namespace (unshare -n): nothing can leave this machine. The service, as the
# image's unprivileged user, reads the mounted configuration and logs why it cannot run, with
# status 1; with a complete configuration it runs and names the address lookup's failure (no
# network), with no warning: the static binary, its name resolution and its CA bundle start up
# in an image that holds nothing else. Then "podman stop" ends it, PID 1 of the container, by
# SIGTERM within 3 s and with status 0, never by the SIGKILL that follows 10 s later. With
# -e TZ=Asia/Shanghai the log's times are UTC+8: the image carries the zone data.
# Needs root, podman and the image archive; without them exit status 77 (ctest: skipped).
# Where the container runtime may not raise a resource limit (no CAP_SYS_RESOURCE, as in some
# sandboxes) the limits are given at or below the usual hard ones; where crun refuses a
# cgroup v1/v2 hybrid, runc runs the container when it is installed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
((EUID == 0)) || { echo "SKIP: not root" >&2; exit 77; }
command -v podman >/dev/null || { echo "SKIP: no podman (scripts/install-deps --image)" >&2; exit 77; }
archive=${TOVRA_IMAGE:-}
if [[ -z $archive ]]; then
  shopt -s nullglob
  archives=("$root"/build/tovra_*_x86_64.image.tar)
  archive=${archives[0]:-}
fi
[[ -f $archive ]] || { echo "SKIP: no image archive: scripts/package --image" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tovra-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
podman=(podman --root "$work/storage" --runroot "$work/run" --storage-driver vfs)
command -v runc >/dev/null && podman+=(--runtime runc)
image=$("${podman[@]}" load --quiet --input "$archive" | sed -n 's/^Loaded image[^:]*: //p')
[[ -n $image ]] || { echo "FAIL: podman load $archive" >&2; exit 1; }

failures=0
# owner and mode of the configuration, its contents; the status; a line the output must hold
complete='[common]\nid = 100000\ntoken = placeholder\n[domain<home>]\ndomain = example.com\nprefix = home'
cases=(
  "65534 600 [common]|1|configuration /etc/tovra/tovra.ini: no \"id\" and \"token\" in section \"common\""
  "0 600 [common]|1|who must be able to read it: chown 65534 /etc/tovra/tovra.ini, or mount it"
  "65534 600 $complete|running|problem: address lookup failed: no echo service answered: echo service ipv4.icanhazip.com: request https://ipv4.icanhazip.com/"
)
for case in "${cases[@]}"; do
  IFS='|' read -r file expected_status expected <<<"$case"
  read -r owner mode contents <<<"$file"
  printf '%b\n' "$contents" >"$work/tovra.ini"
  chown "$owner:$owner" "$work/tovra.ini"
  chmod "$mode" "$work/tovra.ini"
  options=(--network host --ulimit nofile=1024:1024 --ulimit nproc=4096:4096
    -v "$work/tovra.ini:/etc/tovra/tovra.ini:ro")
  status=0
  if [[ $expected_status != running ]]; then
    timeout 60 unshare -n "${podman[@]}" run --rm "${options[@]}" "$image" >"$work/out" 2>&1 ||
      status=$?
  else
    # A service that keeps running is stopped as podman stop does it: SIGTERM to the service,
    # PID 1 of the container, and SIGKILL after 10 s. It must end within 3 s, with status 0.
    timeout 60 unshare -n "${podman[@]}" run -d --name tovra-image-test "${options[@]}" "$image" \
      >/dev/null 2>"$work/out" || status=$?
    # The lookup fails once the resolver has given up on name servers it cannot reach.
    for _ in $(seq 30); do
      sleep 1
      "${podman[@]}" logs tovra-image-test >"$work/out" 2>&1 || true
      grep -qF "$expected" "$work/out" && break
    done
    started=$(date +%s%N)
    timeout 60 "${podman[@]}" stop --time 10 tovra-image-test >/dev/null 2>>"$work/out" ||
      status=$?
    stopped_ms=$((($(date +%s%N) - started) / 1000000))
    exit_code=$("${podman[@]}" inspect --format '{{.State.ExitCode}}' tovra-image-test 2>>"$work/out")
    "${podman[@]}" rm --force tovra-image-test >/dev/null 2>&1 || true
    if ((stopped_ms >= 3000)) || [[ $exit_code != 0 ]]; then
      echo "FAIL: podman stop took $stopped_ms ms, exit code $exit_code (137: SIGKILL)," \
        "expected under 3000 ms and 0" >&2
      failures=$((failures + 1))
    fi
    ((status == 0)) && status=running
  fi
  if [[ $status != "$expected_status" ]] || ! grep -qF "$expected" "$work/out" ||
    grep -q warning "$work/out"; then
    echo "FAIL: configuration owned by $owner, mode $mode: status $status, expected" \
      "$expected_status and '$expected' without a warning; the output:" >&2
    cat "$work/out" >&2
    failures=$((failures + 1))
  fi
done
# The image carries the zone data: -e TZ=Asia/Shanghai puts the log's times at UTC+8.
printf '[common]\n' >"$work/tovra.ini"
chown 65534:65534 "$work/tovra.ini"
before=$(TZ=Asia/Shanghai date '+%Y/%m/%d %H:%M')
timeout 60 unshare -n "${podman[@]}" run --rm --network host --ulimit nofile=1024:1024 \
  --ulimit nproc=4096:4096 -e TZ=Asia/Shanghai -v "$work/tovra.ini:/etc/tovra/tovra.ini:ro" \
  "$image" >"$work/out" 2>&1 || true
after=$(TZ=Asia/Shanghai date '+%Y/%m/%d %H:%M')
stamp=$(grep -o '^[0-9/]* [0-9]*:[0-9]*' "$work/out" | head -n 1)
if [[ -z $stamp || ($stamp != "$before" && $stamp != "$after") ]]; then
  echo "FAIL: with TZ=Asia/Shanghai the log's time is '$stamp', expected $before (UTC+8); the" \
    "output:" >&2
  cat "$work/out" >&2
  failures=$((failures + 1))
fi
"${podman[@]}" rmi --all --force >/dev/null 2>&1 || true
((failures == 0)) || exit 1
echo "image_test.sh: all checks passed" >&2
