# Checks the exported targets files in each of DIRS (separated by |): a target of the package
# may carry include directories, C++20 and its link dependencies to a user, and none of the
# compile options, definitions or link options of this build (FLAGS, separated by |), which
# are its own choices: warnings as errors, sanitizers, fuzzing instrumentation.
string(REPLACE "|" ";" dirs "${DIRS}")
string(REPLACE "|" ";" flags "${FLAGS}")
foreach(dir IN LISTS dirs)
  if(NOT EXISTS ${dir}/gcstringTargets.cmake)
    message(FATAL_ERROR "no gcstringTargets.cmake in ${dir}")
  endif()
  file(GLOB files ${dir}/gcstringTargets*.cmake)
  foreach(file IN LISTS files)
    file(READ ${file} text)
    foreach(property INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS
                     INTERFACE_LINK_OPTIONS)
      string(FIND "${text}" ${property} at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${file} sets ${property}")
      endif()
    endforeach()
    foreach(flag IN LISTS flags)
      string(FIND "${text}" "${flag}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${file} passes on ${flag}")
      endif()
    endforeach()
  endforeach()
endforeach()
