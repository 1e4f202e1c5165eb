# Compiles SOURCE as a user without CMake would: CXX with CXXFLAGS, C++20 and what
# `pkg-config --cflags --libs gcstring` says for the copy staged in STAGE (its .pc in PCDIR,
# its prefix moved there), then LDFLAGS; then checks the program as runconsumer.cmake does.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found")
endif()
# Only the staged .pc file is seen, never one installed on the machine.
set(ENV{PKG_CONFIG_LIBDIR} ${PCDIR})
unset(ENV{PKG_CONFIG_PATH})
execute_process(COMMAND ${PKG_CONFIG} --define-variable=prefix=${STAGE} --cflags --libs gcstring
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "pkg-config: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(cxxflags UNIX_COMMAND "${CXXFLAGS}")
separate_arguments(ldflags UNIX_COMMAND "${LDFLAGS}")
file(MAKE_DIRECTORY ${WORK})
set(PROGRAM ${WORK}/consumer)
file(REMOVE ${PROGRAM})
execute_process(COMMAND ${CXX} -std=c++20 ${cxxflags} ${SOURCE} ${flags} ${ldflags} -o ${PROGRAM}
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
include(${CMAKE_CURRENT_LIST_DIR}/runconsumer.cmake)
