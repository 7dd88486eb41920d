# Shared by the Linux cross toolchains: set PELORIN_CROSS_TRIPLE (for
# example s390x-linux-gnu) and, for a machine this one cannot run,
# CMAKE_CROSSCOMPILING_EMULATOR first. The executables are static, so that
# they run without the target's shared libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PELORIN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELORIN_CROSS_TRIPLE}-g++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_FIND_ROOT_PATH /usr/${PELORIN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
