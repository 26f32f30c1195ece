#!/usr/bin/env bash
# The documentation a user finds their way in. links: every relative link of README.md,
# HACKING.md and docs/*.md leads to a file that exists and, with #anchor, to one of its
# headings. sections: README.md stays a front page (at most 300 lines), and every section of the
# long README that came before docs/ is still a heading of README.md or of a guide in docs/.
# usage: docs_test.sh SOURCE_DIR {links|sections}
set -euo pipefail
export LC_ALL=C.UTF-8
[[ $# -eq 2 ]] || { echo "usage: $0 SOURCE_DIR {links|sections}" >&2; exit 2; }
cd "$1"
mode=$2
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

# The headings of a Markdown file, outside its code blocks and without their #s.
headings() { awk '/^```/ { code = !code; next } !code && /^#+ / { sub(/^#+ /, ""); print }' "$1"; }
# The anchor GitHub gives a heading: lower case, punctuation dropped, each space a -.
anchor() {
  local text=${1,,}
  sed 's/[^[:alnum:] _-]//g; s/ /-/g' <<<"$text"
}
# The link targets of a Markdown file, outside its code blocks and code spans.
links() {
  awk '/^```/ { code = !code; next } !code { gsub(/`[^`]*`/, ""); print }' "$1" |
    grep -o '\]([^)]*)' | sed 's/^](//; s/)$//' || true
}

case $mode in
  links)
    checked=0
    for file in README.md HACKING.md docs/*.md; do
      while IFS= read -r target; do
        case $target in http://* | https://* | mailto:*) continue ;; esac
        path=${target%%#*}
        fragment=
        [[ $target == *'#'* ]] && fragment=${target#*#}
        if [[ -z $path ]]; then
          resolved=$file
        else
          resolved=$(dirname "$file")/$path
        fi
        checked=$((checked + 1))
        if [[ ! -e $resolved ]]; then
          fail "$file: link to $target: no such file"
          continue
        fi
        [[ -n $fragment ]] || continue
        found=false
        while IFS= read -r heading; do
          [[ $(anchor "$heading") == "$fragment" ]] && { found=true; break; }
        done < <(headings "$resolved")
        $found || fail "$file: link to $target: no heading of $resolved has the anchor #$fragment"
      done < <(links "$file")
    done
    echo "$checked relative links checked"
    ;;
  sections)
    lines=$(wc -l <README.md)
    ((lines <= 300)) || fail "README.md has $lines lines: a front page has at most 300"
    all=$(for file in README.md docs/*.md; do headings "$file"; done)
    while IFS= read -r section; do
      grep -Fxq -- "$section" <<<"$all" || fail "section \"$section\" is in neither README.md nor docs/"
    done <<'SECTIONS'
What it does
Command line
Writing tovra.ini
IPv4 and IPv6 (dual stack)
Private and carrier-grade NAT addresses
Names for the other hosts of your network
Two uplinks, DNSPod lines
When DNSPod refuses the login
Run something when the address changes
A command: `on_change`
A webhook: `webhook`, `webhook_body`, `webhook_header`
Log lines
Exit status
Build settings
Proxies
Tests and sanitizers
Fuzzing
Performance
Operator's guide
1. Get a DNSPod API token
Using a Tencent Cloud sub-user
2. Create the records
3. Install the package
4. Write /etc/tovra/tovra.ini
5. Start the service
What systemctl status shows
6. Read the log
7. Troubleshooting
Troubleshooting
Removing
Any Linux: the static binary
On an OpenWrt router
On a NAS: container or task scheduler (`-once`)
Container
Task scheduler or cron
SECTIONS
    ;;
  *) echo "usage: $0 SOURCE_DIR {links|sections}" >&2; exit 2 ;;
esac
exit "$status"
