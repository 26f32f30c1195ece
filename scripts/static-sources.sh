# shellcheck shell=bash
# Sourced by scripts/static-toolchain and scripts/static: Debian's source packages, fetched
# with apt-get source through apt lists of their own (the machine's apt sources as deb-src,
# only for these calls; nothing of the machine's apt set-up changes). Needs $work, the build's
# scratch directory, and $cache, the cache directory; fetch_source records each source built in
# $work/built-from.
: "${work:?}" "${cache:?}"

# Running as root, apt cannot hand the download to its unprivileged user for a directory like
# $work: it downloads as root, which is what the script runs as anyway.
apt_quiet=(-q -o APT::Sandbox::User="$(id -un)")
apt_dir=$work/apt
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  if [[ -f $list ]]; then sed -n 's/^deb \(.*\)$/deb-src \1/p' "$list"; fi
done >"$apt_dir/sources.list"
for parts in /etc/apt/sources.list.d/*.sources; do
  if [[ -f $parts ]]; then
    sed 's/^Types:.*$/Types: deb-src/' "$parts" >"$apt_dir/parts/${parts##*/}"
  fi
done
apt_lists=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/parts"
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
apt_source=(apt-get "${apt_quiet[@]}" "${apt_lists[@]}")
"${apt_source[@]}" update >&2

# Prints the versions of the source package $1 the mirror holds, newest first, after $2 (the
# one wanted). A mirror may not hold the source of a binary package's version yet (a security
# update whose source files are not there).
source_versions() {
  echo "$2"
  apt-cache "${apt_lists[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -rV
}

# Unpacks the source package $1 of the version of its binary packages, $2, into $work and
# prints its directory; another version when the mirror lacks that one, said on stderr.
fetch_source() {
  local name=$1 wanted=$2 version upstream
  for version in $(source_versions "$name" "$wanted"); do
    if (cd "$work" && "${apt_source[@]}" source --only-source "$name=$version") >&2; then
      [[ $version == "$wanted" ]] ||
        echo "the source of $name $wanted cannot be fetched; built $version" >&2
      echo "$name=$version" >>"$work/built-from"
      upstream=${version#*:}
      find "$work" -maxdepth 1 -type d -name "$name-${upstream%%-*}*" | head -n1
      return
    fi
  done
  echo "no source of $name can be fetched" >&2
  return 1
}

# Unpacks the parts of llvm-toolchain-19 of the version $1 that the runtimes are built from (compiler-rt,
# libunwind, libc++abi, libc++ and their CMake files) into $work and prints the directory: the
# whole tree is 2 GB. The upstream archive is kept in $cache/sources for the other targets.
fetch_llvm_runtimes() {
  local version=$1 name=llvm-toolchain-19 upstream archive
  upstream=${version#*:}
  upstream=${upstream%%-*}
  archive=$cache/sources/${name}_$upstream.orig.tar.xz
  if [[ ! -f $archive ]]; then
    mkdir -p "$work/llvm-download" "$cache/sources"
    (cd "$work/llvm-download" &&
      "${apt_source[@]}" source --download-only --only-source "$name=$version") >&2
    mv "$work/llvm-download/${name}_$upstream.orig.tar.xz" "$archive"
  fi
  echo "$name=$version" >>"$work/built-from"
  local top=${name}_$upstream
  tar -C "$work" -xJf "$archive" "$top/cmake" "$top/llvm/cmake" "$top/compiler-rt/CMakeLists.txt" \
    "$top/compiler-rt/cmake" "$top/compiler-rt/include" "$top/compiler-rt/lib/builtins" \
    "$top/libunwind" "$top/libcxxabi" "$top/libcxx" "$top/runtimes" "$top/llvm/utils/llvm-lit" >&2
  echo "$work/$top"
}
