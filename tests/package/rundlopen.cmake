# Runs PROGRAM, the host of examples/plugin, with the module MODULE over INPUT: it must end with
# status 0, write nothing on standard error and write exactly the bytes of EXPECTED on standard
# output. The host must need no gcstring library, by name or by symbol, and the module must need
# libgcstring.so.* exactly when the package's libraries are shared (SHARED), so that against a
# static install the library is the module's own copy. A module that cannot be loaded must end
# the host with status 1 and dlerror()'s message.
execute_process(COMMAND ${PROGRAM} ${MODULE} ${INPUT} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
file(READ ${EXPECTED} expected)
if(NOT status STREQUAL "0" OR NOT err STREQUAL "" OR NOT out STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} ${MODULE} ${INPUT}: status ${status}\n"
                      "standard error:\n${err}\nstandard output:\n${out}\nexpected:\n${expected}")
endif()

# The libraries a file needs, one list entry each.
function(needed file var)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]*\\]" entries "${dynamic}")
  list(TRANSFORM entries REPLACE ".*\\[([^]]*)\\]" "\\1")
  set(${var} "${entries}" PARENT_SCOPE)
endfunction()

needed(${PROGRAM} hostneeds)
if(hostneeds MATCHES "gcstring")
  message(FATAL_ERROR "${PROGRAM} needs a gcstring library: ${hostneeds}")
endif()
execute_process(COMMAND ${NM} -D ${PROGRAM} OUTPUT_VARIABLE hostsymbols COMMAND_ERROR_IS_FATAL ANY)
if(hostsymbols MATCHES "gcinit|gcstring|gcdetail|textfile")
  message(FATAL_ERROR "${PROGRAM} names a symbol of the gcstring library:\n${hostsymbols}")
endif()

needed(${MODULE} moduleneeds)
list(FILTER moduleneeds INCLUDE REGEX "^libgcstring\\.so")
if(SHARED AND NOT moduleneeds MATCHES "^libgcstring\\.so\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "${MODULE} does not need the shared libgcstring: ${moduleneeds}")
elseif(NOT SHARED AND NOT moduleneeds STREQUAL "")
  message(FATAL_ERROR "${MODULE} needs ${moduleneeds}, where the static library was installed")
endif()

execute_process(COMMAND ${PROGRAM} ${MODULE}.missing ${INPUT} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "1" OR NOT out STREQUAL ""
   OR NOT err MATCHES "^host: dlopen: [^\n]*plugin\\.so\\.missing[^\n]*\n$")
  message(FATAL_ERROR "${PROGRAM} with no module: status ${status}\n"
                      "standard error:\n${err}\nstandard output:\n${out}")
endif()
