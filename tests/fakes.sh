# shellcheck shell=bash
# tovra-fakes ($FAKES) in the background of a shell script; the scripts that run it source this.

# start_fakes VAR PREFIX: runs tovra-fakes on the setup PREFIX.json, its output in PREFIX.out and
# its log in PREFIX.log, and puts its pid in the variable VAR, for the script's cleanup to stop
# it. Waits until it says where its echo service listens; fails after 10 s, its log on stderr.
start_fakes() {
  "$FAKES" "$2.json" >"$2.out" 2>"$2.log" &
  printf -v "$1" %s "$!"
  local _
  for _ in $(seq 100); do
    grep -q ECHO_URL "$2.out" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$2.log" >&2
  return 1
}

# stop_fakes VAR: stops the tovra-fakes whose pid the variable VAR holds, if it is set, and
# empties VAR.
stop_fakes() {
  [[ -n ${!1:-} ]] || return 0
  kill "${!1}" 2>/dev/null || true
  wait "${!1}" 2>/dev/null || true
  printf -v "$1" %s ""
}
