# Runs PROGRAM over INPUT, or with no argument when INPUT is not given: it must end with status
# 0, write nothing on standard error and write exactly the bytes of EXPECTED on standard output.
# With CACHE and PACKAGE_DIR, the consumer's build must have found the package in PACKAGE_DIR;
# with NOTHING_INSTALLED_FROM, installing that build must install nothing.
execute_process(COMMAND ${PROGRAM} ${INPUT} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
file(READ ${EXPECTED} expected)
if(NOT status STREQUAL "0" OR NOT err STREQUAL "" OR NOT out STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} ${INPUT}: status ${status}\n"
                      "standard error:\n${err}\nstandard output:\n${out}\nexpected:\n${expected}")
endif()

if(DEFINED CACHE)
  file(STRINGS ${CACHE} found REGEX "^gcstring_DIR:")
  if(NOT found STREQUAL "gcstring_DIR:PATH=${PACKAGE_DIR}")
    message(FATAL_ERROR "the package was found elsewhere than ${PACKAGE_DIR}: ${found}")
  endif()
endif()

if(DEFINED NOTHING_INSTALLED_FROM)
  set(prefix ${NOTHING_INSTALLED_FROM}/install-check)
  file(REMOVE_RECURSE ${prefix})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${NOTHING_INSTALLED_FROM} --prefix ${prefix}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE installed LIST_DIRECTORIES true ${prefix}/*)
  if(NOT installed STREQUAL "")
    message(FATAL_ERROR "a project that took the tree in installed: ${installed}")
  endif()
endif()
