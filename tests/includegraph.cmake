# The tree's include graph, checked: run as `cmake -DROOT=<source dir> -P includegraph.cmake`.
#
# It reads every `#include "..."` line of every header and source of the tree and fails, naming
# the files, when
#   - a header includes, through any chain, itself: an include loop;
#   - a file of a layer includes a header of a layer above it: platform is the lowest, then heap,
#     then string; app and tools may include all three, tools the driver's header too, and
#     tests, bench, fuzz and examples anything;
#   - a file of string/ names the heap's internals (the word gcdetail), which it reaches only
#     through the heap's verbs.
# A quoted include is resolved by its file name among the tree's headers; one that names no such
# header (a generated file, say) is not followed.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "ROOT, the source tree, is not set")
endif()

set(layers platform heap string app tools tests bench fuzz examples)
# What each layer may include, besides itself.
set(allowed_platform "")
set(allowed_heap platform)
set(allowed_string platform heap)
set(allowed_app platform heap string)
set(allowed_tools platform heap string app)
set(allowed_tests platform heap string app tools bench fuzz)
set(allowed_bench platform heap string app tools)
set(allowed_fuzz platform heap string app tools tests)
set(allowed_examples platform heap string app tools)

set(files "")
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp)
  list(APPEND files ${found})
endforeach()

# Headers by file name; a name that two headers share would make the resolution ambiguous.
set(problems "")
foreach(f IN LISTS files)
  if(f MATCHES "\\.h$")
    get_filename_component(name ${f} NAME)
    if(DEFINED header_${name})
      string(APPEND problems "two headers are named ${name}: ${header_${name}} and ${f}\n")
    endif()
    set(header_${name} ${f})
  endif()
endforeach()

foreach(f IN LISTS files)
  string(REGEX MATCH "^[^/]+" layer ${f})
  file(STRINGS ${ROOT}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(edges_${f} "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" target "${line}")
    get_filename_component(name ${target} NAME)
    if(NOT DEFINED header_${name})
      continue()
    endif()
    set(to ${header_${name}})
    list(APPEND edges_${f} ${to})
    string(REGEX MATCH "^[^/]+" tolayer ${to})
    if(NOT tolayer STREQUAL layer AND NOT tolayer IN_LIST allowed_${layer})
      string(APPEND problems "${f} includes ${to}: ${layer}/ may not include ${tolayer}/\n")
    endif()
  endforeach()
  if(layer STREQUAL "string")
    file(STRINGS ${ROOT}/${f} internal REGEX "gcdetail")
    if(internal)
      string(APPEND problems "${f} names the heap's internals (gcdetail)\n")
    endif()
  endif()
endforeach()

# Depth-first search from every header, with the path so far: a header met again on the path
# closes a loop. What is found, and which headers are done, are global properties, which every
# level of the recursion shares.
function(visit node path)
  if(node IN_LIST path)
    list(FIND path ${node} at)
    list(SUBLIST path ${at} -1 cycle)
    list(APPEND cycle ${node})
    list(JOIN cycle " -> " text)
    set_property(GLOBAL APPEND PROPERTY includeloops "include loop: ${text}")
    return()
  endif()
  get_property(done GLOBAL PROPERTY done_${node})
  if(done)
    return()
  endif()
  list(APPEND path ${node})
  foreach(next IN LISTS edges_${node})
    visit(${next} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY done_${node} TRUE)
endfunction()

foreach(f IN LISTS files)
  if(f MATCHES "\\.h$")
    visit(${f} "")
  endif()
endforeach()
get_property(loops GLOBAL PROPERTY includeloops)
foreach(loop IN LISTS loops)
  string(APPEND problems "${loop}\n")
endforeach()

if(problems)
  message(FATAL_ERROR "the include graph is broken:\n${problems}")
endif()
list(LENGTH files count)
message(STATUS "include graph: no loop and no layer reaching up among ${count} files")
