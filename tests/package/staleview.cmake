# A user's program with AddressSanitizer against the ordinary installed library: builds this
# source tree, PROJECT, in Release with none of this build's flags and installs it into
# WORK/stage, as `cmake --install` of a Release build installs it for a user; then builds
# SOURCE (staleview/) against that copy twice, with -fsanitize=address and without, and runs
# each both ways:
#
#   with the sanitizer, reading the view taken again: status 0, "kept";
#   with the sanitizer, reading the view kept across a compaction: the sanitizer's
#     use-after-poison report at the view's address and its own status, 86;
#   without it, either way: status 0, "kept" or the four bytes of gcdebugfill that the stale
#     view reads, since the library calls nothing of a sanitizer the program does not have,
#     and links into such a program at all.
#
# Both use CXX, GENERATOR and MAKE, and the program the build type CONFIG and this build's
# warnings, CXXFLAGS. Skipped, with the reason, where CXX cannot build and run a program with
# AddressSanitizer.
function(skip reason)
  message("package_staleview is skipped: ${reason}")
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/probe.cpp "int main() { return 0; }\n")
execute_process(COMMAND ${CXX} -fsanitize=address ${WORK}/probe.cpp -o ${WORK}/probe
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  skip("${CXX} cannot link a program with -fsanitize=address:\n${out}")
  return()
endif()
execute_process(COMMAND ${WORK}/probe RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  skip("a program linked with -fsanitize=address does not run here (status ${status}):\n${out}")
  return()
endif()

# The library as a user gets it. The environment's CXXFLAGS and LDFLAGS would reach its
# configuration; none may.
unset(ENV{CXXFLAGS})
unset(ENV{LDFLAGS})
set(library ${WORK}/library)
set(stage ${WORK}/stage)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT} -B ${library} -G ${GENERATOR}
                        -DCMAKE_MAKE_PROGRAM=${MAKE} -DCMAKE_CXX_COMPILER=${CXX}
                        -DCMAKE_BUILD_TYPE=Release -DLINEPAIR_TESTS=OFF
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${library} --parallel 2
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${library} --prefix ${stage}
                COMMAND_ERROR_IS_FATAL ANY)

# The premise: no installed library is instrumented, so whatever is reported comes from the
# program's own sanitizer.
file(GLOB archives ${stage}/${LIBDIR}/*.a)
if(archives STREQUAL "")
  message(FATAL_ERROR "no library installed in ${stage}/${LIBDIR}")
endif()
foreach(archive IN LISTS archives)
  execute_process(COMMAND ${NM} -u ${archive} OUTPUT_VARIABLE needed COMMAND_ERROR_IS_FATAL ANY)
  if(needed MATCHES "__asan_init")
    message(FATAL_ERROR "${archive} is built with AddressSanitizer")
  endif()
endforeach()

# staleview(NAME FLAGS): SOURCE built in WORK/NAME with the compile and link flags FLAGS.
function(staleview name flags)
  set(bin ${WORK}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${bin} -G ${GENERATOR}
                          -DCMAKE_MAKE_PROGRAM=${MAKE} -DCMAKE_CXX_COMPILER=${CXX}
                          -DCMAKE_BUILD_TYPE=${CONFIG} "-DCMAKE_CXX_FLAGS=${CXXFLAGS} ${flags}"
                          -DCMAKE_EXE_LINKER_FLAGS=${flags} -DCMAKE_PREFIX_PATH=${stage}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(STRINGS ${bin}/CMakeCache.txt found REGEX "^gcstring_DIR:")
  if(NOT found STREQUAL "gcstring_DIR:PATH=${stage}/${LIBDIR}/cmake/gcstring")
    message(FATAL_ERROR "the package was found elsewhere than ${stage}: ${found}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${bin} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# run(PROGRAM ARGUMENT STATUS OUT ERR): runs PROGRAM with ARGUMENT (none when empty) and fails
# the test unless it ends with STATUS, writes OUT exactly on standard output and, on standard
# error, text matching ERR; the standard error is left in `err`.
function(run program argument status out errpattern)
  execute_process(COMMAND ${program} ${argument} RESULT_VARIABLE gotstatus
                  OUTPUT_VARIABLE gotout ERROR_VARIABLE goterr)
  if(NOT gotstatus STREQUAL status OR NOT gotout STREQUAL out OR NOT goterr MATCHES "${errpattern}")
    message(FATAL_ERROR "${program} ${argument}: status ${gotstatus}, expected ${status}\n"
                        "standard error:\n${goterr}\nstandard output:\n${gotout}\n"
                        "expected on standard output:\n${out}")
  endif()
  set(err "${goterr}" PARENT_SCOPE)
endfunction()

# A status of the sanitizer's own, which the program never ends with, so that its report
# cannot pass for any other end.
set(ENV{ASAN_OPTIONS} "exitcode=86:detect_leaks=1:abort_on_error=0")

staleview(sanitized "-fsanitize=address -fno-omit-frame-pointer")
run(${WORK}/sanitized/staleview "" 0 "kept\n" "^$")
run(${WORK}/sanitized/staleview stale 86 ""
    "^staleview: reading (0x[0-9a-f]+)\n.*ERROR: AddressSanitizer: use-after-poison on address ")
string(REGEX MATCH "^staleview: reading (0x[0-9a-f]+)\n" named "${err}")
set(address ${CMAKE_MATCH_1})
string(FIND "${err}" "ERROR: AddressSanitizer: use-after-poison on address ${address} " at)
if(at EQUAL -1)
  message(FATAL_ERROR "the report is not of the view's address ${address}:\n${err}")
endif()
message(STATUS "the stale view's read at ${address} was reported as a use-after-poison")

string(ASCII 219 fill)
staleview(plain "")
run(${WORK}/plain/staleview "" 0 "kept\n" "^$")
run(${WORK}/plain/staleview stale 0 "${fill}${fill}${fill}${fill}\n" "^staleview: reading 0x[0-9a-f]+\n$")
message(STATUS "without the sanitizer the stale view read gcdebugfill, and nothing was reported")
