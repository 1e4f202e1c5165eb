# A program that includes <gcstring/gcstring.h> as C++17 or older stops at once: the compiler's
# output holds one error, on its first lines, and it names C++20. The same program as C++20
# compiles. Run by CTest as
#   cmake -DCXX=compiler -DINCLUDES=dir|dir... -DWORK=dir -P languagecheck.cmake
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${WORK})
string(REPLACE "|" ";" dirs "${INCLUDES}")
list(TRANSFORM dirs PREPEND "-I")
set(source ${WORK}/includesheader.cpp)
file(WRITE ${source} "#include <gcstring/gcstring.h>\nint main() { return 0; }\n")

foreach(standard IN ITEMS c++11 c++14 c++17 gnu++17)
  execute_process(COMMAND ${CXX} -std=${standard} -fsyntax-only ${dirs} ${source}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}")
  if(status EQUAL 0)
    message(FATAL_ERROR "-std=${standard}: the header compiled")
  endif()
  string(REGEX MATCHALL "error:" errors "${output}")
  list(LENGTH errors count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "-std=${standard}: ${count} errors, not one:\n${output}")
  endif()
  # The error is among the first lines: those of the include chain that leads to it.
  string(REPLACE ";" "," lines "${output}")
  string(REPLACE "\n" ";" lines "${lines}")
  list(SUBLIST lines 0 5 first)
  list(JOIN first "\n" first)
  if(NOT first MATCHES "error:[^\n]*C\\+\\+20")
    message(FATAL_ERROR "-std=${standard}: the first lines do not name C++20:\n${output}")
  endif()
endforeach()

execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${dirs} ${source}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "-std=c++20: the header did not compile:\n${out}${err}")
endif()
