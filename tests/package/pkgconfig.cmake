# Compiles SOURCE as a user without CMake would: CXX with CXXFLAGS, C++20 and what
# `pkg-config --cflags --libs gcstring` says for the copy staged in STAGE (its .pc in PCDIR, as
# installed there), then LDFLAGS; then checks the program as runconsumer.cmake does. Every path
# the flags name must lie in the stage.
#
# A program that makes strings calls into all three libraries from its own inline code, so it
# links in any order of them. The order is therefore checked on the archives themselves, with
# NM: no library may need a symbol that only a library named before it defines.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found")
endif()
# Only the staged .pc file is seen, never one installed on the machine.
set(ENV{PKG_CONFIG_LIBDIR} ${PCDIR})
unset(ENV{PKG_CONFIG_PATH})
function(pkgconfig out)
  execute_process(COMMAND ${PKG_CONFIG} ${ARGN} gcstring
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-[IL](.*)$")
      get_filename_component(path "${CMAKE_MATCH_1}" REALPATH)
      get_filename_component(stage "${STAGE}" REALPATH)
      string(FIND "${path}/" "${stage}/" at)
      if(NOT at EQUAL 0)
        message(FATAL_ERROR "pkg-config names ${flag}, outside the stage ${STAGE}")
      endif()
    endif()
  endforeach()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

pkgconfig(flags --cflags --libs)
message(STATUS "pkg-config --cflags --libs gcstring: ${flags}")
separate_arguments(cxxflags UNIX_COMMAND "${CXXFLAGS}")
separate_arguments(ldflags UNIX_COMMAND "${LDFLAGS}")
file(MAKE_DIRECTORY ${WORK})
set(PROGRAM ${WORK}/consumer)
file(REMOVE ${PROGRAM})
execute_process(COMMAND ${CXX} -std=c++20 ${cxxflags} ${SOURCE} ${flags} ${ldflags} -o ${PROGRAM}
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
include(${CMAKE_CURRENT_LIST_DIR}/runconsumer.cmake)

# The global symbols an archive defines, or (undefined) needs.
function(symbols archive option out)
  execute_process(COMMAND ${NM} -g -P ${option} ${archive} OUTPUT_VARIABLE text
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) ([A-Za-z])" AND NOT (option STREQUAL "--undefined-only" AND
                                                     NOT CMAKE_MATCH_2 STREQUAL "U"))
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

pkgconfig(libdirs --libs-only-L)
pkgconfig(libs --libs-only-l)
list(TRANSFORM libdirs REPLACE "^-L" "")
list(TRANSFORM libs REPLACE "^-l" "")
set(archives "")
set(all "")
foreach(lib IN LISTS libs)
  find_file(archive_${lib} lib${lib}.a PATHS ${libdirs} NO_DEFAULT_PATH NO_CACHE REQUIRED)
  list(APPEND archives ${archive_${lib}})
  symbols(${archive_${lib}} --defined-only defined)
  list(APPEND all ${defined})
endforeach()
list(REVERSE archives)
set(after "")  # defined by the archive at hand or one named after it
foreach(archive IN LISTS archives)
  symbols(${archive} --defined-only defined)
  list(APPEND after ${defined})
  symbols(${archive} --undefined-only needed)
  foreach(symbol IN LISTS needed)
    list(FIND after ${symbol} later)
    list(FIND all ${symbol} anywhere)
    if(later EQUAL -1 AND NOT anywhere EQUAL -1)
      message(FATAL_ERROR "${archive} needs ${symbol}, defined only by a library named before it "
                          "in `pkg-config --libs gcstring`: ${libs}")
    endif()
  endforeach()
endforeach()
