# Build helpers shared by every folder: warnings, sanitizers, one static library
# per folder, whole-archive linking of programs and test programs, fuzz harnesses.

set(TM_WARNINGS -Wall -Wextra)
if(TM_WERROR)
  list(APPEND TM_WARNINGS -Werror)
endif()

if(TM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TM_SANITIZE must be empty, address or thread")
endif()
if(TM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TM_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The libraries of the folders, in link order (lower layers last).
set_property(GLOBAL PROPERTY TM_LIBRARIES "")

# tm_add_library(<target> [FOLDERS <dir>...] [LIBS <lib>...])
# One static library over the sources of its folders; files named *_main.cpp
# are program entries and stay out of the library. LIBS names external
# libraries only: our own libraries never link each other, since programs take
# every one of them whole (a whole archive reached twice would define its
# symbols twice) and whole archives resolve among themselves in any order.
function(tm_add_library target)
  cmake_parse_arguments(A "" "" "FOLDERS;LIBS" ${ARGN})
  if(NOT A_FOLDERS)
    set(A_FOLDERS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs "")
  foreach(dir ${A_FOLDERS})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(NOT srcs)
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_compile_options(${target} PRIVATE ${TM_WARNINGS})
  target_link_libraries(${target} PUBLIC ${A_LIBS} Threads::Threads Atomic::Atomic)
  get_property(libs GLOBAL PROPERTY TM_LIBRARIES)
  set_property(GLOBAL PROPERTY TM_LIBRARIES ${target} ${libs})
endfunction()

# Static initialisers register configuration classes, so every library is
# linked whole into programs and test programs.
function(tm_link_whole target)
  foreach(lib ${ARGN})
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()

macro(tm_add_optional_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

# tm_gateway_libraries(<var>): what tm_gateway, its tests and the benchmarks
# link whole: every library but the plug-in's.
function(tm_gateway_libraries var)
  get_property(libs GLOBAL PROPERTY TM_LIBRARIES)
  list(REMOVE_ITEM libs tm_cod_dlms)
  set(${var} ${libs} PARENT_SCOPE)
endfunction()

# tm_gateway takes every library but the plug-in's; dlms_plugin its own folder
# and the foundation.
function(tm_add_programs)
  set(gw_main ${PROJECT_SOURCE_DIR}/app/tm_gateway_main.cpp)
  if(EXISTS ${gw_main})
    add_executable(tm_gateway ${gw_main})
    tm_gateway_libraries(gw_libs)
    target_compile_options(tm_gateway PRIVATE ${TM_WARNINGS})
    tm_link_whole(tm_gateway ${gw_libs})
  endif()
  set(dlms_main ${PROJECT_SOURCE_DIR}/cod_dlms/dlms_plugin_main.cpp)
  if(EXISTS ${dlms_main})
    add_executable(dlms_plugin ${dlms_main})
    target_compile_options(dlms_plugin PRIVATE ${TM_WARNINGS})
    set(dl_libs tm_qv)
    if(TARGET tm_cod_dlms)
      set(dl_libs tm_cod_dlms tm_qv)
    endif()
    tm_link_whole(dlms_plugin ${dl_libs})
  endif()
endfunction()

# tm_add_fuzz(<name> SOURCE <file> CORPUS <dir> LIBS <lib>...)
# A harness defines LLVMFuzzerTestOneInput. In a fuzz build it links libFuzzer;
# otherwise a replay main runs every file of the corpus, as an ordinary test.
function(tm_add_fuzz name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${A_SOURCE})
  target_compile_options(${target} PRIVATE ${TM_WARNINGS})
  tm_link_whole(${target} ${A_LIBS})
  if(TM_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${target} PRIVATE tm_fuzz_replay)
  endif()
  add_test(NAME ${target}_corpus COMMAND ${target} ${A_CORPUS})
endfunction()
