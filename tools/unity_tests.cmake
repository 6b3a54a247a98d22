# Writes one translation unit that compiles several test files of an area
# (cmake -DLIST=<file with one source a line> -DOUT=<unity .cpp> -P this).
#
# Why: a test file spends most of its compile time on the code of the
# headers it shares with the others (GoogleTest, the standard library, the
# test client), emitted and instrumented again in every file; compiled
# together, that code is emitted once.
#
# Each file keeps its own scope: it is included inside a namespace of its
# own, so two files may both have a helper `U32` or a fixture `Append` in
# their anonymous namespaces. For that to work every header the files
# include is included first, outside those namespaces (their include guards
# then keep the file's own #include lines from including them again inside
# one). Only #include lines at the start of a line are taken: a test file
# includes headers at its top, as every file here does.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${LIST}" _sources)
set(_head "// Written by tools/unity_tests.cmake; do not edit.\n")
set(_body "")
set(_seen "")
set(_n 0)
foreach(_src IN LISTS _sources)
  get_filename_component(_dir "${_src}" DIRECTORY)
  file(STRINGS "${_src}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(_inc IN LISTS _includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*" "" _name "${_inc}")
    string(REGEX MATCH "^[<\"][^>\"]*[>\"]" _name "${_name}")
    # A header next to the test file is found from there, not from here.
    if(_name MATCHES "^\"(.*)\"$")
      if(EXISTS "${_dir}/${CMAKE_MATCH_1}")
        set(_name "\"${_dir}/${CMAKE_MATCH_1}\"")
      endif()
    endif()
    if(NOT _name IN_LIST _seen)
      list(APPEND _seen "${_name}")
      string(APPEND _head "#include ${_name}\n")
    endif()
  endforeach()
  math(EXPR _n "${_n} + 1")
  string(APPEND _body "namespace jex_unity_${_n} {\n#include \"${_src}\"\n} // namespace jex_unity_${_n}\n")
endforeach()
file(WRITE "${OUT}" "${_head}${_body}")
