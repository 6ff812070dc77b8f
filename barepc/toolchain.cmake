# The bare PC: 32-bit x86 with no operating system, compiled by the host's
# own gcc in its 32-bit mode against newlib (scripts/build-pc builds it into
# out/pc/newlib and passes PICPULL_NEWLIB).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)
set(CMAKE_C_COMPILER_ARG1 -m32)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
