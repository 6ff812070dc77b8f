# armhf: cmake -S . -B out/armhf --toolchain cmake/toolchains/armhf.cmake
# The triple is Debian's armhf baseline to clang: ARMv7-A, VFPv3-D16, hard
# float.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(PICPULL_TRIPLE arm-linux-gnueabihf)
set(PICPULL_QEMU_CPU arm)
set(PICPULL_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
