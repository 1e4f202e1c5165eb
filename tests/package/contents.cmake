# What the installed package holds, checked against the staged copy STAGE, as
#   cmake -DSTAGE=dir -DINCLUDEDIR=include -DHEADERS=a.h|b.h... -DCXX=compiler -P contents.cmake
#   - include/gcstring holds exactly HEADERS: the contract, the trace library's header and the
#     leaves the inline code reads, and no test switch, stream class, driver header or other
#     internal;
#   - `#include <gcstring/gcstring.h>` preprocesses, as C++20 with CXX, to at most 1.3 times the
#     lines of `#include <string>`: a program pays little more for the string than for
#     std::string's header, since the stream operators are declared against <iosfwd> alone.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" want "${HEADERS}")
list(SORT want)
file(GLOB have RELATIVE ${STAGE}/${INCLUDEDIR}/gcstring ${STAGE}/${INCLUDEDIR}/gcstring/*)
list(SORT have)
if(NOT have STREQUAL want)
  list(JOIN have " " havetext)
  list(JOIN want " " wanttext)
  message(FATAL_ERROR "include/gcstring holds: ${havetext}\nit should hold: ${wanttext}")
endif()

# The lines `g++ -E -P` writes for a file that holds one include, counted as `wc -l` counts them.
function(preprocessedlines header result)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/includeweight.cpp)
  file(WRITE ${source} "#include <${header}>\n")
  execute_process(COMMAND ${CXX} -std=c++20 -E -P -x c++ ${source} -I ${STAGE}/${INCLUDEDIR}
                  OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "<${header}> does not preprocess:\n${err}")
  endif()
  string(REGEX MATCHALL "\n" newlines "${text}")
  list(LENGTH newlines n)
  set(${result} ${n} PARENT_SCOPE)
endfunction()

preprocessedlines(gcstring/gcstring.h ours)
preprocessedlines(string standard)
math(EXPR bound "${standard} * 13 / 10")
math(EXPR hundredths "${ours} * 100 / ${standard}")
message(STATUS "<gcstring/gcstring.h>: ${ours} lines, <string>: ${standard}, "
               "${hundredths} hundredths of it (at most ${bound} lines)")
if(ours GREATER bound)
  message(FATAL_ERROR "<gcstring/gcstring.h> preprocesses to ${ours} lines, more than 1.3 times "
                      "the ${standard} of <string>")
endif()
