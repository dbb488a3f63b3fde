# Debian's cross toolchain for arm64 (crossbuild-essential-arm64) with the arm64 libraries
# installed beside the host's (multiarch: /usr/lib/aarch64-linux-gnu, headers in /usr/include):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCUELARK_DESKTOP=OFF
# (`make arm64`). The programs built run on this machine through qemu-aarch64 with the arm64
# loader and libraries; nothing relies on a registered binary format.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The loader and libraries at run time are the multiarch ones (libc6:arm64 and the rest in
# /lib/aarch64-linux-gnu), so the root is the prefix: the cross toolchain's own copy of the C
# library in /usr/aarch64-linux-gnu is a different build, and its loader with the multiarch
# libc.so.6 hangs at the first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)

# Programs are the host's; libraries and packages only the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config reads the arm64 .pc files. libsecret's -dev package cannot be installed for a second
# architecture (it pulls a single-architecture libgcrypt20-dev), so its .pc beside this file joins
# the host's architecture-independent headers to the arm64 runtime library.
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig:${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu/pkgconfig)
