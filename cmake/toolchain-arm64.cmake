# Cross build for Debian arm64: 64-bit ARM boards such as the Raspberry Pi 3, 4, 5 and Zero 2 W
# running a 64-bit system. scripts/package --arch arm64 uses it; for a test tree:
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(TOVRA_DEB_ARCH arm64)
set(TOVRA_GNU_TYPE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOVRA_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
