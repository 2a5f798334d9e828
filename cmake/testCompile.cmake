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
option(KESTROVA_TEST_UNITY "Compile the test programs' files in batches (unity build)" ON)

function(kestrova_test_code)
  foreach(target ${ARGN})
    # Read by the fuzz build's coverage option (CMakeLists.txt).
    set_target_properties(${target} PROPERTIES KESTROVA_TEST_CODE ON)
    target_compile_options(${target} PRIVATE ${KESTROVA_TEST_OPTIMIZE})
  endforeach()
endfunction()

# kestrova_test_program(<target> [ALONE <source>...])
#
# A test program's files compile in batches of eight, each batch as one
# translation unit (a unity build): most of a test file's compile time is
# spent on the code that GoogleTest, the standard library and the helpers'
# templates generate, once per translation unit, so a batch takes about the
# time of two files alone. The sources named after ALONE compile alone, each
# at the cost of a whole parse of the test headers: list one only for a
# reason that giving its file-local names names of their own cannot take
# away (say it beside the list). KESTROVA_TEST_UNITY=OFF
# compiles every file alone, e.g. to check that each includes what it uses.
function(kestrova_test_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ALONE")
  kestrova_test_code(${target})
  if(KESTROVA_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(arg_ALONE)
      set_source_files_properties(${arg_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # gcc takes a batch's files for headers, and warns of a test's fixture
    # from the file's anonymous namespace as of a header's.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    kestrova_check_unity_batches(${target} SIZE 8 WHOLE
      HEADERS ${PROJECT_SOURCE_DIR}/MediaServer/tests ${PROJECT_SOURCE_DIR}/app/tests)
  endif()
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
