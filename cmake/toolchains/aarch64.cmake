# arm64: cmake -S . -B out/arm64 --toolchain cmake/toolchains/aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PICPULL_TRIPLE aarch64-linux-gnu)
set(PICPULL_QEMU_CPU aarch64)
set(PICPULL_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
