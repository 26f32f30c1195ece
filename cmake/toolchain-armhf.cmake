# Cross build for Debian armhf: 32-bit ARMv7 with hardware floating point, for boards running
# a 32-bit system, such as the Raspberry Pi 2 or a Pi 3 or 4 with 32-bit Raspberry Pi OS.
# scripts/package --arch armhf uses it; for a test tree:
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(TOVRA_DEB_ARCH armhf)
set(TOVRA_GNU_TYPE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TOVRA_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes for every std::map iterator passed by value that its ARM calling convention changed
# in GCC 7.1; nothing here is linked with code that old compilers built.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
