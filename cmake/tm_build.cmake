# Build helpers shared by every folder: warnings, sanitizers, one library per
# folder with the libraries it depends on, whole-archive linking of programs
# and test programs, fuzz harnesses.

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

# The libraries of the folders, in the order they were added.
set_property(GLOBAL PROPERTY TM_LIBRARIES "")

# tm_add_library(<target> [FOLDERS <folder>...] [DEPENDS <library>...] [LIBS <lib>...])
# One library over the sources of its folders (names relative to the
# repository root; the folder of the calling CMakeLists.txt by default); files
# named *_main.cpp are program entries and stay out of it, and a folder of
# headers alone makes an interface library. DEPENDS names the libraries of
# the folders below that this one may include: the one place where the
# direction between folders is written (scripts/check_includes reads these
# calls, so keep each in its folder's CMakeLists.txt). A program or test
# program that links the library links them too, transitively. LIBS names
# external libraries.
#
# Every library of ours is linked whole, once, into each program (static
# initialisers register configuration types, factories and hooks), so our
# libraries never link each other directly: CMake repeats a static library
# for the link order, and a whole archive taken twice defines its symbols
# twice. tm_link_whole follows DEPENDS instead.
function(tm_add_library target)
  cmake_parse_arguments(A "" "" "FOLDERS;DEPENDS;LIBS" ${ARGN})
  if(NOT A_FOLDERS)
    file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(A_FOLDERS ${here})
  endif()
  set(srcs "")
  foreach(dir ${A_FOLDERS})
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND srcs ${found})
    set_property(GLOBAL PROPERTY TM_FOLDER_LIBRARY_${dir} ${target})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_compile_options(${target} PRIVATE ${TM_WARNINGS})
    target_link_libraries(${target} PUBLIC ${A_LIBS} Threads::Threads Atomic::Atomic)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${A_LIBS} Threads::Threads Atomic::Atomic)
  endif()
  set_property(GLOBAL PROPERTY TM_DEPENDS_${target} ${A_DEPENDS})
  get_property(libs GLOBAL PROPERTY TM_LIBRARIES)
  set_property(GLOBAL PROPERTY TM_LIBRARIES ${libs} ${target})
endfunction()

# tm_folder_library(<var> <folder>): the library of the folder, empty when it
# has none.
function(tm_folder_library var folder)
  get_property(lib GLOBAL PROPERTY TM_FOLDER_LIBRARY_${folder})
  set(${var} ${lib} PARENT_SCOPE)
endfunction()

# tm_library_closure(<var> <library>...): the libraries with every library
# they depend on, each once.
function(tm_library_closure var)
  set(out "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo lib)
    if(lib IN_LIST out)
      continue()
    endif()
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "unknown library ${lib} (a DEPENDS of tm_add_library names a library of ours)")
    endif()
    list(APPEND out ${lib})
    get_property(deps GLOBAL PROPERTY TM_DEPENDS_${lib})
    list(APPEND todo ${deps})
  endwhile()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# Links the libraries and what they depend on, each whole and once.
function(tm_link_whole target)
  tm_library_closure(libs ${ARGN})
  foreach(lib ${libs})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_link_libraries(${target} PRIVATE ${lib})
    else()
      target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    endif()
  endforeach()
endfunction()

macro(tm_add_optional_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

# tm_gateway_libraries(<var>): what tm_gateway, the test of its registrations
# and the benchmarks link whole: every library but the plug-in's.
function(tm_gateway_libraries var)
  get_property(libs GLOBAL PROPERTY TM_LIBRARIES)
  list(REMOVE_ITEM libs tm_cod_dlms)
  set(${var} ${libs} PARENT_SCOPE)
endfunction()

# tm_gateway takes every library but the plug-in's; dlms_plugin its own
# folder's (or the foundation alone while the folder has none).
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
      set(dl_libs tm_cod_dlms)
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
