# kestrova_test_code(<target>...)
#
# The test programs' own code (the tests, their fixtures and peers) makes up
# most of what a build compiles, and almost none of the time the tests take
# to run: that is in the code under test, which keeps the build type's
# optimisation, and in the peers and real time the tests wait on. So the
# tests' own code is compiled with KESTROVA_TEST_OPTIMIZE (no optimisation by
# default), which takes about half the time, and, for a test program, with a
# precompiled header of GoogleTest and the standard headers most tests
# include, which saves parsing them in every file.
set(KESTROVA_TEST_OPTIMIZE "-O0" CACHE STRING
    "Optimisation of the test programs' own code (empty: the build type's)")
option(KESTROVA_TEST_PCH "Precompile the test programs' common headers" ON)

function(kestrova_test_code)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${KESTROVA_TEST_OPTIMIZE})
  endforeach()
endfunction()

function(kestrova_test_program target)
  kestrova_test_code(${target})
  if(NOT KESTROVA_TEST_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE
    <gtest/gtest.h> <rapidjson/document.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <regex> <set> <sstream> <string> <thread> <vector>)
  # Without the time stamp in clang's precompiled header, ccache can cache
  # the files that use it (with sloppiness pch_defines,time_macros; see
  # scripts/test.sh).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()
