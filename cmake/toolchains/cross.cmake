# What the ARM toolchain files share: clang for PICPULL_TRIPLE against the
# host's multiarch libraries (dpkg --add-architecture; the headers and
# libraries of libc6-dev, libstdc++-12-dev, libjpeg62-turbo-dev and
# libgtest-dev for that architecture), linked by lld (GNU ld 2.40 for
# armhf breaks on clang's link-time optimisation) and stripped by Debian's
# binutils for the target (binutils-TRIPLE). Debian's own cross compilers
# would do as well, but conflict with gcc-multilib, which the check's
# 32-bit x86 step needs; clang serves every target at once.
# The tests run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR, and
# scripts/qemu-binfmt for the programs they start), whose loader and
# libraries are the multiarch ones in /lib and /usr/lib.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${PICPULL_TRIPLE})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${PICPULL_TRIPLE})
# On top of the linker flags a build gives (scripts/build gives Debian's).
foreach(kind EXE SHARED MODULE)
  if(NOT CMAKE_${kind}_LINKER_FLAGS MATCHES "-fuse-ld=")
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " -fuse-ld=lld")
  endif()
endforeach()
# The host's strip knows only x86 objects.
find_program(CMAKE_STRIP ${PICPULL_TRIPLE}-strip REQUIRED)
find_program(PICPULL_QEMU_USER NAMES qemu-${PICPULL_QEMU_CPU} qemu-${PICPULL_QEMU_CPU}-static)
if(PICPULL_QEMU_USER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PICPULL_QEMU_USER})
endif()
# The package's architecture (cmake/packaging.cmake).
set(PICPULL_DEB_ARCH ${PICPULL_DEB_ARCH} CACHE STRING "The Debian architecture of the package")
