# The traced example built as a user without CMake would: CXX with CXXFLAGS, C++20 and what
# `pkg-config --cflags --libs gcstring-trace` says for the copy staged in STAGE (its .pc files in
# PCDIR), then LDFLAGS; then checked as runtraced.cmake checks it.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found")
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${PCDIR})
unset(ENV{PKG_CONFIG_PATH})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs gcstring-trace
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "pkg-config --cflags --libs gcstring-trace: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(cxxflags UNIX_COMMAND "${CXXFLAGS}")
separate_arguments(ldflags UNIX_COMMAND "${LDFLAGS}")
file(MAKE_DIRECTORY ${BUILDDIR})
set(PROGRAM ${BUILDDIR}/traced)
file(REMOVE ${PROGRAM})
execute_process(COMMAND ${CXX} -std=c++20 ${cxxflags} ${SOURCE} ${flags} ${ldflags} -o ${PROGRAM}
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
include(${CMAKE_CURRENT_LIST_DIR}/runtraced.cmake)
