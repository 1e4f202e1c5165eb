# The shared libraries as a user gets them: builds this source tree, PROJECT, with
# -DBUILD_SHARED_LIBS=ON in Release with none of this build's flags, installs it into
# WORK/stage, then builds examples/consumer, CONSUMER, against that copy and checks
#   - each of the three libraries is installed as lib<name>.so.<version> with the soname
#     lib<name>.so.<major>.<minor> and the link name lib<name>.so;
#   - each exports only what the headers declare: every symbol it defines for other objects names
#     the library's own (gc..., pf::..., the stream operators and std::hash of a gcstring), and
#     none of a source file's own or an anonymous namespace's; the standard library's weak code
#     is its own and not counted;
#   - the consumer needs libgcstring.so.<major>.<minor>, that is, it was linked against the
#     shared library and not a static one, and its output over INPUT is EXPECTED byte for byte
#     with nothing on standard error: its inline paths and the library's reach one heap record,
#     or the first block it made would not be found again;
#   - with {fmt} there, the consumer's second program's output over WORDS is INTEROP.
# With CXX, GENERATOR, MAKE, READELF and NM; the consumer is built with CXXFLAGS, this build's
# warnings.
cmake_minimum_required(VERSION 3.25)

unset(ENV{CXXFLAGS})
unset(ENV{LDFLAGS})
file(REMOVE_RECURSE ${WORK})
set(library ${WORK}/library)
set(stage ${WORK}/stage)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT} -B ${library} -G ${GENERATOR}
                        -DCMAKE_MAKE_PROGRAM=${MAKE} -DCMAKE_CXX_COMPILER=${CXX}
                        -DCMAKE_BUILD_TYPE=Release -DLINEPAIR_TESTS=OFF -DBUILD_SHARED_LIBS=ON
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${library} --parallel 2
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${library} --prefix ${stage}
                COMMAND_ERROR_IS_FATAL ANY)

file(STRINGS ${library}/CMakeCache.txt version REGEX "^CMAKE_PROJECT_VERSION:")
string(REGEX REPLACE "^[^=]*=" "" version "${version}")
string(REGEX MATCH "^[0-9]+\\.[0-9]+" soversion "${version}")
if(soversion STREQUAL "")
  message(FATAL_ERROR "no version in ${library}/CMakeCache.txt")
endif()

# The trace library is an archive in either build, linked into the program under study.
file(GLOB archives ${stage}/${LIBDIR}/libgcplatform.a ${stage}/${LIBDIR}/libgcheap.a
                   ${stage}/${LIBDIR}/libgcstring.a)
if(NOT archives STREQUAL "")
  message(FATAL_ERROR "a shared build installed the archives ${archives}")
endif()

# What a shared library may define for others: the names the headers declare, demangled.
set(ours "^(gc[a-z_]*|pf::[a-z_:]+|gcstring::|gcspaceerror::|gcdetail::|gcstringdetail::|std::hash<gcstring>::|operator<<\\(std::ostream&, gcstring const&\\)|operator>>\\(std::istream&, gcstring&\\)|getline\\(std::istream&+, gcstring&|writeline\\(std::ostream&, gcstring const&\\)|(typeinfo|typeinfo name|vtable|VTT) for (gc|pf::)|(virtual|non-virtual) thunk to (gc|pf::))")
foreach(name IN ITEMS gcplatform gcheap gcstring)
  set(file ${stage}/${LIBDIR}/lib${name}.so.${version})
  if(NOT EXISTS ${file})
    file(GLOB installed ${stage}/${LIBDIR}/*)
    message(FATAL_ERROR "lib${name}.so.${version} is not installed; ${LIBDIR} holds ${installed}")
  endif()
  if(NOT EXISTS ${stage}/${LIBDIR}/lib${name}.so)
    message(FATAL_ERROR "lib${name}.so, the name a program links with, is not installed")
  endif()
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[lib${name}\\.so\\.${soversion}\\]")
    message(FATAL_ERROR "lib${name}.so.${version} has not the soname lib${name}.so.${soversion}:\n"
                        "${dynamic}")
  endif()
  execute_process(COMMAND ${NM} -D --defined-only -C ${file} OUTPUT_VARIABLE symbols
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" symbols "${symbols}")
  set(count 0)
  foreach(line IN LISTS symbols)
    # address, type, name
    if(NOT line MATCHES "^[0-9a-f]+ [A-Za-z] (.*)$")
      continue()
    endif()
    set(symbol "${CMAKE_MATCH_1}")
    # The standard library's inline functions, templates and their statics, emitted weak (W, V)
    # or unique (u) wherever they are used and merged by the dynamic linker, are its own: its
    # headers give them default visibility, and no flag of this library's hides them.
    if(line MATCHES "^[0-9a-f]+ [WVu] ([a-z]+ )?(std::|construction vtable for std::)")
      continue()
    endif()
    math(EXPR count "${count} + 1")
    if(NOT symbol MATCHES "${ours}")
      message(FATAL_ERROR "lib${name}.so exports ${symbol}, which no header declares")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "lib${name}.so exports nothing")
  endif()
  message(STATUS "lib${name}.so.${soversion}: ${count} symbols, each declared by a header")
endforeach()

set(bin ${WORK}/consumer)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER} -B ${bin} -G ${GENERATOR}
                        -DCMAKE_MAKE_PROGRAM=${MAKE} -DCMAKE_CXX_COMPILER=${CXX}
                        -DCMAKE_BUILD_TYPE=${CONFIG} "-DCMAKE_CXX_FLAGS=${CXXFLAGS}"
                        -DCMAKE_PREFIX_PATH=${stage}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${bin} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${READELF} -d ${bin}/consumer OUTPUT_VARIABLE dynamic
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libgcstring\\.so\\.${soversion}\\]")
  message(FATAL_ERROR "the consumer does not need libgcstring.so.${soversion}:\n${dynamic}")
endif()

# run(PROGRAM INPUT EXPECTED): as every consumer test runs its program.
function(run program input expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program} -DINPUT=${input}
                          -DEXPECTED=${expected} -P ${CMAKE_CURRENT_LIST_DIR}/runconsumer.cmake
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

run(${bin}/consumer ${INPUT} ${EXPECTED})
if(EXISTS ${bin}/interop)
  run(${bin}/interop ${WORDS} ${INTEROP})
  message(STATUS "the consumer and interop, linked against the shared libraries, wrote their output")
else()
  message(STATUS "the consumer, linked against the shared libraries, wrote its output")
endif()
