# Cross build for the routers' 32-bit little-endian MIPS with Debian's
# mipsel-linux-gnu compiler. Test programs run under qemu-mipsel, which CTest
# calls through CMAKE_CROSSCOMPILING_EMULATOR.
#
#   cmake -G Ninja -B build/mipsel --toolchain cmake/toolchain-mipsel.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# Target libraries that Debian builds for mipsel are unpacked here by
# scripts/deps/mipsel.sh (see scripts/deps/mipsel-target.txt).
get_filename_component(TM_MIPSEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/mipsel-sysroot" ABSOLUTE)
set(tm_target_libs "${TM_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu:${TM_MIPSEL_SYSROOT}/lib/mipsel-linux-gnu")

# The routers' C library has 64-bit time_t and off_t: times past 2038 and
# files over 2 GiB must work here as they do there. Everything built for the
# target takes these, external sources compiled in the build included.
set(tm_target_flags "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -isystem ${TM_MIPSEL_SYSROOT}/usr/include/mipsel-linux-gnu")
set(CMAKE_C_FLAGS_INIT "${tm_target_flags}")
set(CMAKE_CXX_FLAGS_INIT "${tm_target_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${tm_target_libs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${tm_target_libs}")

# Target headers and libraries: the cross C library's tree and the unpacked
# packages. Programs always come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu ${TM_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the target's .pc files only, never the build machine's, and
# puts the unpacked tree before the paths they name.
set(ENV{PKG_CONFIG_LIBDIR} "${TM_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${TM_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TM_MIPSEL_SYSROOT}")

# -L makes qemu find the target's dynamic loader and C++ runtime, and the
# guest's LD_LIBRARY_PATH the unpacked libraries; the tests learn from
# TM_UNDER_EMULATION that they run emulated (only the guest sees both).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L /usr/mipsel-linux-gnu
    -E LD_LIBRARY_PATH=${tm_target_libs} -E TM_UNDER_EMULATION=1)
