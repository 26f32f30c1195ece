# Shared part of the cross toolchain files beside it: a build for another Debian architecture
# on this machine, with Debian's cross compiler (crossbuild-essential-<arch>) and the target's
# multiarch -dev packages, installed beside this machine's own by
# `scripts/install-deps --arch <arch>`. Nothing is downloaded.
#
# The including file sets TOVRA_DEB_ARCH (Debian's name of the architecture), TOVRA_GNU_TYPE
# (the GNU triplet of its cross tools), CMAKE_SYSTEM_PROCESSOR and TOVRA_QEMU (the qemu-user
# program that runs its binaries here).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TOVRA_GNU_TYPE}-gcc)
set(CMAKE_CXX_COMPILER ${TOVRA_GNU_TYPE}-g++)

# The cross compiler itself searches the target's multiarch directories (/usr/include/<triplet>,
# /usr/lib/<triplet>), and CMake its find_package and find_library paths by the library
# architecture it reads from the compiler. pkg-config must see the target's .pc files only,
# never this machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TOVRA_GNU_TYPE}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# The target's programs (the tests, tovra-local) run here under qemu-user. ctest and
# gtest_discover_tests start them through this emulator, and the whole-program tests start
# tovra-local through it too. Without qemu-user the build still packages; it cannot run its
# tests.
# They run with the target's libraries as its packages install them: loader and C library of
# libc6:<arch> at their usual multiarch paths. Not with -L /usr/<triplet>: the cross
# toolchain's loader there is of another Debian revision than the C library it then loads from
# /lib/<triplet>, and that pair hangs in the first pthread_create.
find_program(TOVRA_QEMU_PROGRAM ${TOVRA_QEMU})
if(TOVRA_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVRA_QEMU_PROGRAM})
endif()
