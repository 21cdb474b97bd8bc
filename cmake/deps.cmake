# Every external library is one imported target, defined here only, so folder
# CMake files never care where a library comes from (native or mipsel sysroot).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Atomic::Atomic: libatomic where 64-bit std::atomic needs it (32-bit MIPS has
# no 8-byte atomic instructions), nothing elsewhere. Every library links it.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([=[
#include <atomic>
#include <cstdint>
std::atomic<std::int64_t> v{0};
int main() { return static_cast<int>(v.fetch_add(1) + v.load()); }
]=] TM_ATOMIC64_WITHOUT_LIB)
add_library(Atomic::Atomic INTERFACE IMPORTED)
if(NOT TM_ATOMIC64_WITHOUT_LIB)
  set_property(TARGET Atomic::Atomic PROPERTY INTERFACE_LINK_LIBRARIES atomic)
endif()
find_package(PkgConfig)

# tm_pkg(<target> <pkg-config module>...): an imported target from pkg-config,
# left undefined when the module is absent so that folders can test TARGET.
function(tm_pkg target)
  if(TARGET ${target} OR NOT PKG_CONFIG_FOUND)
    return()
  endif()
  pkg_check_modules(${target}_PC QUIET IMPORTED_TARGET GLOBAL ${ARGN})
  if(${target}_PC_FOUND)
    add_library(${target} ALIAS PkgConfig::${target}_PC)
  endif()
endfunction()

# expat: the parser under the XML reader of the foundation library.
tm_pkg(tm_expat expat)
if(NOT TARGET tm_expat)
  message(FATAL_ERROR "expat not found (Debian: libexpat1-dev; scripts/test installs it)")
endif()

# OpenSSL 3: TLS of the TCP transports.
tm_pkg(tm_openssl "openssl>=3.0")
if(NOT TARGET tm_openssl)
  message(FATAL_ERROR "OpenSSL not found (Debian: libssl-dev; scripts/test installs it)")
endif()

# libwebsockets 4.1: the HTTP and WebSocket server of the web folder.
tm_pkg(tm_libwebsockets "libwebsockets>=4.1")
if(NOT TARGET tm_libwebsockets)
  message(FATAL_ERROR "libwebsockets not found (Debian: libwebsockets-dev; scripts/test installs it)")
endif()

if(TM_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # The target's GoogleTest is built here from Debian's sources, with the
    # target's flags (64-bit time and offsets) rather than taken prebuilt.
    set(TM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    # Defines GTest::gtest, GTest::gmock and their _main, as find_package does.
    add_subdirectory(${TM_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()
if(TM_BENCH)
  find_package(benchmark REQUIRED)
  # libmodbus: the Modbus benchmark's server and the client it is compared with.
  tm_pkg(tm_libmodbus libmodbus)
  if(NOT TARGET tm_libmodbus)
    message(FATAL_ERROR "libmodbus not found (Debian: libmodbus-dev; scripts/bench installs it)")
  endif()
endif()

# SQLite::SQLite3, built from source with the attach limit the archives need.
include(${CMAKE_CURRENT_LIST_DIR}/sqlite.cmake)
