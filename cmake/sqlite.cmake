# SQLite compiled from the amalgamation that scripts/deps/sqlite.sh makes from
# Debian's source package. Debian's own library allows only 10 attached
# databases; the archives attach up to 120, so the limit is raised here. Only
# portable options: the same sources build natively and for the router.

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(tm_sqlite_default "$ENV{XDG_CACHE_HOME}/tm_gateway/sqlite/amalgamation")
else()
  set(tm_sqlite_default "$ENV{HOME}/.cache/tm_gateway/sqlite/amalgamation")
endif()
set(TM_SQLITE_SOURCE_DIR "${tm_sqlite_default}" CACHE PATH
    "Folder with the SQLite amalgamation (sqlite3.c, sqlite3.h), made by scripts/deps/sqlite.sh")

if(NOT EXISTS "${TM_SQLITE_SOURCE_DIR}/sqlite3.c" OR NOT EXISTS "${TM_SQLITE_SOURCE_DIR}/sqlite3.h")
  message(FATAL_ERROR "No SQLite amalgamation in ${TM_SQLITE_SOURCE_DIR}: "
                      "run scripts/deps/sqlite.sh or set TM_SQLITE_SOURCE_DIR")
endif()

add_library(tm_ext_sqlite3 STATIC "${TM_SQLITE_SOURCE_DIR}/sqlite3.c")
# SYSTEM puts the folder before /usr/include, so a system sqlite3.h never wins.
target_include_directories(tm_ext_sqlite3 SYSTEM PUBLIC "${TM_SQLITE_SOURCE_DIR}")
target_compile_definitions(tm_ext_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1        # connections move between threads
  SQLITE_MAX_ATTACHED=125    # the hard limit; connections ask for 120
  # Without usleep sqlite3_sleep rounds every pause up to whole seconds.
  HAVE_USLEEP=1
  HAVE_FDATASYNC=1
  HAVE_LOCALTIME_R=1
  HAVE_GMTIME_R=1)
target_link_libraries(tm_ext_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
add_library(SQLite::SQLite3 ALIAS tm_ext_sqlite3)
