#!/usr/bin/env bash
# Checks what an installation of the build tree delivers, in a temporary directory, never on
# the machine itself. One mode per ctest test:
#   tree  cmake --install into a DESTDIR: every file in place (the program in sbin, beside its
#         section-8 page), nothing under etc/, the unit's ExecStart names the installed binary
#         and it starts after time-sync.target without pulling it in, the changelog and the
#         manual page name this version, the installed binary prints the banner and refuses a
#         missing configuration, the manual page renders without warnings
#   unit  systemd-analyze verify of the installed unit and its sandbox's exposure level
#   deb   the Debian package: its control fields, architecture, computed dependencies and
#         contents (the paths of a /usr package: /usr/sbin, /usr/lib/systemd/system, nothing
#         under the aliased /lib or /bin), its version that of its own changelog; the binary
#         extracted from it runs; lintian, where it is installed, reports
#         no error and no warning. The package is made here from the build tree, or is the
#         .deb named in TOVRA_DEB (scripts/test checks the packages scripts/package built).
# Exit status 77 means the tools a mode needs are absent (ctest reports the test as skipped).
#
# The build settings arrive in the environment: CMAKE_COMMAND, CPACK_COMMAND, BUILD_DIR,
# BUILD_CONFIG, SBIN_DIR, DOC_DIR, MAN_DIR, UNIT_DIR (absolute install paths), TOVRA_VERSION,
# TOVRA_WEBSITE, TOVRA_QQ, TOVRA_EMAIL; for a cross build also DEB_ARCH (the package's Debian
# architecture) and EMULATOR (the command, words separated by spaces, that runs its binaries
# here: qemu-user).
set -euo pipefail

mode=${1:?usage: install_test.sh tree|unit|deb}
work=$(mktemp -d "${TMPDIR:-/tmp}/tovra-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

read -ra emulator <<<"${EMULATOR:-}"
deb_arch=${DEB_ARCH:-$(dpkg --print-architecture 2>/dev/null || true)}

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"

# Installs the build tree under $work/root; the paths inside keep the configured prefix.
install_tree() {
  DESTDIR="$work/root" "$CMAKE_COMMAND" --install "$BUILD_DIR" --config "$BUILD_CONFIG" \
    >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "cmake --install failed"
    exit 1
  }
}

# Runs an installed binary (under the emulator for a cross build) with a configuration that
# does not exist: the banner, byte for byte, on standard output, and status 1.
check_banner() {
  local binary=$1
  local status=0
  printf '%s\n' "welcome to our website $TOVRA_WEBSITE" \
    "----------------------------------------" "腾讯扣扣：$TOVRA_QQ" "电子邮箱：$TOVRA_EMAIL" \
    "----------------------------------------" >"$work/banner"
  timeout 30 "${emulator[@]}" "$binary" -c "$work/missing.ini" >"$work/stdout" 2>"$work/stderr" ||
    status=$?
  if ! cmp -s "$work/stdout" "$work/banner"; then
    fail "$binary: standard output is not the banner; got:"
    cat "$work/stdout" >&2
  fi
  if ((status != 1)); then
    fail "$binary -c <missing file>: exit status $status, want 1"
    cat "$work/stderr" >&2
  fi
  local stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
  if ! grep -Eq "^$stamp configuration $work/missing.ini: cannot read: " "$work/stderr"; then
    fail "$binary -c <missing file>: no configuration line on standard error; got:"
    cat "$work/stderr" >&2
  fi
}

# The ExecStart line of a unit file, without the key.
exec_start() { sed -n 's/^ExecStart=//p' "$1"; }

case $mode in
  tree)
    install_tree
    root=$work/root
    for f in "$SBIN_DIR/tovra" "$DOC_DIR/tovra.ini.example" "$DOC_DIR/README.md" \
      "$DOC_DIR/docs/debian.md" "$DOC_DIR/copyright" "$DOC_DIR/changelog.gz" \
      "$UNIT_DIR/tovra.service" "$MAN_DIR/man8/tovra.8.gz"; do
      [[ -f $root$f ]] || fail "$f is not installed"
    done
    [[ -x $root$SBIN_DIR/tovra ]] || fail "$SBIN_DIR/tovra is not executable"
    # A daemon for the administrator: sbin, as its manual page is in section 8.
    [[ $SBIN_DIR == */sbin ]] || fail "the program goes to $SBIN_DIR, not an sbin directory"
    user_bin=$(find "$root" -path '*/bin/tovra' -print)
    [[ -z $user_bin ]] || fail "the program is also installed as $user_bin"
    # The operator's /etc/tovra/tovra.ini holds the token; an install must never write there.
    etc=$(find "$root" -path '*/etc/*' -print)
    [[ -z $etc ]] || fail "files installed under etc/: $etc"

    unit=$root$UNIT_DIR/tovra.service
    want="$SBIN_DIR/tovra -c \${CREDENTIALS_DIRECTORY}/tovra.ini"
    [[ $(exec_start "$unit") == "$want" ]] || fail "ExecStart is '$(exec_start "$unit")', want '$want'"
    grep -qx 'LoadCredential=tovra.ini:/etc/tovra/tovra.ini' "$unit" ||
      fail "the unit does not load /etc/tovra/tovra.ini as its credential"
    # The service reports readiness and status (sd_notify), and the token never lands in a
    # core file.
    grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
    grep -qx 'LimitCORE=0' "$unit" || fail "the unit allows core files"
    grep -q '@[A-Z_]*@' "$unit" && fail "the unit holds an unexpanded @VARIABLE@"
    # Certificate checks need a clock that is about right: start after time-sync.target where
    # a time service provides it. Pulling the target in is left to the time services (as
    # systemd.special asks of services that need the time), so After= alone waits only where
    # one of them holds the target until the clock is synchronised.
    grep -Eqx 'After=(.* )?time-sync\.target( .*)?' "$unit" ||
      fail "the unit does not start after time-sync.target"
    grep -Eq '^(Wants|Requires|Requisite|BindsTo|Upholds)=.*time-sync\.target' "$unit" &&
      fail "the unit pulls time-sync.target in: $(grep 'time-sync' "$unit")"
    gzip -dc "$root$MAN_DIR/man8/tovra.8.gz" >"$work/tovra.8"
    grep -q '@[A-Z_]*@' "$work/tovra.8" && fail "the manual page holds an unexpanded @VARIABLE@"
    grep -qx ".TH TOVRA 8 \"\" \"tovra $TOVRA_VERSION\" .*" "$work/tovra.8" ||
      fail "the manual page's title does not name tovra $TOVRA_VERSION: $(grep '^\.TH' "$work/tovra.8")"
    # The newest changelog entry is this version.
    top=$(gzip -dc "$root$DOC_DIR/changelog.gz" | sed -n '1s/^tovra (\([^)]*\)).*/\1/p')
    [[ $top == "$TOVRA_VERSION" ]] ||
      fail "the changelog's newest entry is '$top', want $TOVRA_VERSION (packaging/debian/changelog)"

    check_banner "$root$SBIN_DIR/tovra"

    if command -v groff >/dev/null; then
      # -k: the page is UTF-8; -ww: every warning; -z: format only.
      if ! groff -k -man -ww -z -Tutf8 "$work/tovra.8" 2>"$work/groff.log" ||
        [[ -s $work/groff.log ]]; then
        fail "the manual page does not render cleanly:"
        cat "$work/groff.log" >&2
      fi
    else
      echo "note: groff is absent, the manual page was not rendered" >&2
    fi
    ;;

  unit)
    command -v systemd-analyze >/dev/null || skip "systemd-analyze is absent"
    install_tree
    # verify wants ExecStart's program to exist on this machine, and the unit's file name to
    # stay tovra.service; so check a copy whose program is the installed binary in DESTDIR.
    installed=$work/root$UNIT_DIR/tovra.service
    mkdir "$work/unit"
    sed "s|^ExecStart=$SBIN_DIR/tovra |ExecStart=$work/root$SBIN_DIR/tovra |" "$installed" \
      >"$work/unit/tovra.service"
    # --man=no: the page is not installed on this machine. verify warns about unknown keys and
    # bad values on standard error but still exits 0, so any output is a failure.
    if ! systemd-analyze verify --man=no "$work/unit/tovra.service" >"$work/verify.log" 2>&1 ||
      [[ -s $work/verify.log ]]; then
      fail "systemd-analyze verify:"
      cat "$work/verify.log" >&2
    fi
    # The sandbox's exposure level, 0 (locked down) to 10 (unprotected): the unit rates 1.1
    # ("OK"); more means a sandboxing line was lost. --offline needs systemd 250.
    if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
      systemd-analyze security --offline=yes --threshold=11 "$work/unit/tovra.service" \
        >"$work/security.log" 2>&1 || {
        fail "systemd-analyze security: exposure above 1.1:"
        cat "$work/security.log" >&2
      }
      grep 'Overall exposure level' "$work/security.log" >&2 || true
    else
      echo "note: this systemd-analyze cannot rate a unit file offline" >&2
    fi
    ;;

  deb)
    for tool in dpkg-deb dpkg-shlibdeps; do
      command -v $tool >/dev/null || skip "$tool is absent"
    done
    if [[ -n ${TOVRA_DEB:-} ]]; then
      deb=$TOVRA_DEB
      [[ -f $deb ]] || { fail "TOVRA_DEB: no file $deb"; exit 1; }
    else
      # The project's own install script, stripped as cpack strips a package, not the
      # preinstall target: the test packages what is built and never starts a build in a tree
      # whose other tests are running.
      "$CPACK_COMMAND" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -C "$BUILD_CONFIG" \
        -D CPACK_INSTALL_CMAKE_PROJECTS= -D "CPACK_INSTALL_SCRIPTS=$BUILD_DIR/cmake_install.cmake" \
        -D CMAKE_INSTALL_DO_STRIP=1 \
        -B "$work/package" >"$work/cpack.log" 2>&1 || {
        cat "$work/cpack.log" >&2
        fail "cpack -G DEB failed"
        exit 1
      }
      debs=("$work"/package/tovra_*.deb)
      if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
        fail "cpack made no single tovra_*.deb: ${debs[*]}"
        exit 1
      fi
      deb=${debs[0]}
    fi
    echo "package: $deb" >&2

    field() { dpkg-deb -f "$deb" "$1"; }
    [[ $(field Package) == tovra ]] || fail "Package is '$(field Package)'"
    [[ $(field Version) == "$TOVRA_VERSION" ]] || fail "Version is '$(field Version)'"
    [[ $(field Maintainer) == "tovra developers <$TOVRA_EMAIL>" ]] ||
      fail "Maintainer is '$(field Maintainer)'"
    [[ $(field Architecture) == "$deb_arch" ]] ||
      fail "Architecture is '$(field Architecture)', want $deb_arch"
    [[ $(basename "$deb") == "tovra_${TOVRA_VERSION}_$deb_arch.deb" ]] ||
      fail "the package's file name is $(basename "$deb")"
    [[ $(field Section) == net ]] || fail "Section is '$(field Section)'"
    depends=$(field Depends)
    echo "Depends: $depends" >&2
    # dpkg-shlibdeps names the packages of the libraries the binary links.
    for dep in libc6 libcurl4 'libstdc\+\+6' libsystemd0 ca-certificates; do
      [[ $depends =~ (^|, )$dep( |,|$) ]] || fail "Depends lacks $dep: $depends"
    done

    dpkg-deb -c "$deb" | grep -q ' \./etc/' && fail "the package ships files under /etc"
    dpkg-deb -e "$deb" "$work/control"
    for script in postinst prerm postrm; do
      [[ -x $work/control/$script ]] || fail "maintainer script $script missing or not executable"
      sh -n "$work/control/$script" || fail "maintainer script $script: syntax error"
    done

    dpkg-deb -x "$deb" "$work/extract"
    for f in "$SBIN_DIR/tovra" "$UNIT_DIR/tovra.service" "$DOC_DIR/tovra.ini.example" \
      "$DOC_DIR/README.md" "$DOC_DIR/docs/debian.md" "$DOC_DIR/copyright" "$DOC_DIR/changelog.gz" \
      "$MAN_DIR/man8/tovra.8.gz"; do
      [[ -f $work/extract$f ]] || fail "the package lacks $f"
    done
    check_banner "$work/extract$SBIN_DIR/tovra"
    # The version the package says it is, is the one its changelog describes.
    top=$(gzip -dc "$work/extract$DOC_DIR/changelog.gz" | sed -n '1s/^tovra (\([^)]*\)).*/\1/p')
    [[ $top == "$(field Version)" ]] ||
      fail "the changelog's newest entry is '$top', the package's Version '$(field Version)'"
    unit=$work/extract$UNIT_DIR/tovra.service
    [[ $(exec_start "$unit") == "$SBIN_DIR/tovra "* ]] ||
      fail "the packaged unit's ExecStart is '$(exec_start "$unit")', not $SBIN_DIR/tovra"

    # A package for /usr (scripts/package makes those) ships Debian's own paths: merged-/usr
    # systems alias /lib and /bin to /usr/lib and /usr/bin, and a file shipped under an alias
    # can be lost when packages move files.
    if [[ $SBIN_DIR == /usr/sbin ]]; then
      [[ $UNIT_DIR == /usr/lib/systemd/system ]] ||
        fail "the unit goes to $UNIT_DIR, want /usr/lib/systemd/system"
      aliased=$(dpkg-deb -c "$deb" | awk '{print $NF}' | grep -E '^\./(lib|bin|sbin)/' || true)
      [[ -z $aliased ]] || fail "the package ships under an aliased directory: $aliased"
    fi

    # Debian's own checker: no error and no warning (informational notes are allowed). Only a
    # package that installs under /usr is a Debian package; a test tree's installs under its
    # own prefix, which lintian rightly rejects.
    if [[ $SBIN_DIR != /usr/sbin ]]; then
      echo "note: lintian not run: the package installs under ${SBIN_DIR%/sbin}, not /usr" >&2
    elif command -v lintian >/dev/null; then
      if ! lintian --allow-root --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
        fail "lintian:"
        cat "$work/lintian.log" >&2
      fi
    else
      echo "note: lintian is absent, the package was not checked by it" >&2
    fi
    ;;

  *)
    echo "install_test.sh: unknown mode '$mode'" >&2
    exit 2
    ;;
esac

((failures == 0)) || exit 1
echo "install $mode: ok" >&2
