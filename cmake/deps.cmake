# Every external library is one imported target, defined here only, so folder
# CMake files never care where a library comes from (native or mipsel sysroot).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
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

if(TM_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TM_BENCH)
  find_package(benchmark REQUIRED)
endif()

# SQLite::SQLite3, built from source with the attach limit the archives need.
include(${CMAKE_CURRENT_LIST_DIR}/sqlite.cmake)
