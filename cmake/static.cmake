# Toolchain of scripts/static: a fully static binary for the GNU triplet TOVRA_STATIC_TRIPLET,
# built with Debian's compiler for it (the cross compiler, or this machine's own) and linked
# only with the static libraries under TOVRA_STATIC_ROOT: Debian's packages of that
# architecture unpacked there, and libcurl built from source into it. Nothing of this machine's
# own libraries or multiarch -dev packages is used.
#   cmake -S . -B build/static/aarch64/tree -DCMAKE_TOOLCHAIN_FILE=cmake/static.cmake \
#     -DTOVRA_STATIC_TRIPLET=aarch64-linux-gnu -DTOVRA_STATIC_ROOT=<root> -DTOVRA_STATIC=ON

# try_compile projects read this file again and need the same two values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVRA_STATIC_TRIPLET TOVRA_STATIC_ROOT)
if(NOT TOVRA_STATIC_TRIPLET OR NOT TOVRA_STATIC_ROOT)
  message(FATAL_ERROR "cmake/static.cmake needs TOVRA_STATIC_TRIPLET and TOVRA_STATIC_ROOT")
endif()

string(REGEX MATCH "^[^-]+" tovra_static_processor "${TOVRA_STATIC_TRIPLET}")
if(NOT tovra_static_processor STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${tovra_static_processor})
endif()
# 32-bit MIPS has no 64-bit atomic instructions: OpenSSL's come from libatomic there.
if(TOVRA_STATIC_TRIPLET MATCHES "^mips")
  set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")
endif()
set(CMAKE_C_COMPILER ${TOVRA_STATIC_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOVRA_STATIC_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TOVRA_STATIC_TRIPLET})

# Headers, libraries and CMake packages come from the root only; programs from this machine.
set(CMAKE_FIND_ROOT_PATH ${TOVRA_STATIC_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ENV{PKG_CONFIG_LIBDIR}
    ${TOVRA_STATIC_ROOT}/usr/lib/${TOVRA_STATIC_TRIPLET}/pkgconfig:${TOVRA_STATIC_ROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TOVRA_STATIC_ROOT})
unset(ENV{PKG_CONFIG_PATH})
