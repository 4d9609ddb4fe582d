# SPDX-License-Identifier: MIT
# aarch64-linux-gnu.cmake - cross build for 64-bit Arm with Debian's cross
# compilers (g++-aarch64-linux-gnu); the target's zlib comes from Debian's
# arm64 packages (multiarch). Tests run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
# GoogleTest is built for the target from the sources libgtest-dev ships.
set(TARVO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built with the tests")
# Static executables: threads of dynamically linked programs hang under
# Debian 12's qemu-aarch64 7.2.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)
