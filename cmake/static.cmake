# Toolchain of scripts/static: a fully static binary built with the toolchain of
# scripts/static-toolchain (TOVRA_STATIC_TOOLCHAIN: clang with musl and libc++ for one target)
# and linked only with the static libraries under TOVRA_STATIC_ROOT, which scripts/static
# builds with it. Nothing of this machine's own libraries or headers is used.
#   cmake -S . -B build/static/mipsel/tree -DCMAKE_TOOLCHAIN_FILE=cmake/static.cmake \
#     -DTOVRA_STATIC_TOOLCHAIN=<toolchain> -DTOVRA_STATIC_ROOT=<root> -DTOVRA_STATIC=ON

# try_compile projects read this file again and need the same two values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVRA_STATIC_TOOLCHAIN TOVRA_STATIC_ROOT)
if(NOT TOVRA_STATIC_TOOLCHAIN OR NOT TOVRA_STATIC_ROOT)
  message(FATAL_ERROR "cmake/static.cmake needs TOVRA_STATIC_TOOLCHAIN and TOVRA_STATIC_ROOT")
endif()

# The target is named in the toolchain's env file: TOVRA_TARGET=x86_64-unknown-linux-musl.
file(STRINGS ${TOVRA_STATIC_TOOLCHAIN}/env tovra_static_target REGEX "^TOVRA_TARGET=")
string(REGEX REPLACE "^TOVRA_TARGET=([^-]+)-.*" "\\1" tovra_static_processor "${tovra_static_target}")
# The link-time code generator takes the float ABI from its own options, not from the bitcode:
# for a soft-float target it would make hard-float code, which the link then refuses.
file(STRINGS ${TOVRA_STATIC_TOOLCHAIN}/env tovra_static_cpu_flags REGEX "^TOVRA_CPU_FLAGS=")
if(tovra_static_cpu_flags MATCHES "-msoft-float")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-mllvm,-mattr=+soft-float")
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${tovra_static_processor})
set(CMAKE_C_COMPILER ${TOVRA_STATIC_TOOLCHAIN}/bin/cc)
set(CMAKE_CXX_COMPILER ${TOVRA_STATIC_TOOLCHAIN}/bin/c++)
set(CMAKE_AR ${TOVRA_STATIC_TOOLCHAIN}/bin/ar)
set(CMAKE_RANLIB ${TOVRA_STATIC_TOOLCHAIN}/bin/ranlib)
set(CMAKE_STRIP ${TOVRA_STATIC_TOOLCHAIN}/bin/strip)

# Headers, libraries and CMake packages come from the root only; programs from this machine.
set(CMAKE_FIND_ROOT_PATH ${TOVRA_STATIC_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ENV{PKG_CONFIG_LIBDIR}
    ${TOVRA_STATIC_ROOT}/usr/lib/pkgconfig:${TOVRA_STATIC_ROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TOVRA_STATIC_ROOT})
unset(ENV{PKG_CONFIG_PATH})
