# kestrova_register_tests(<target> [PREFIX <prefix>])
#
# Registers a GoogleTest binary's tests with ctest. By default each test is a
# ctest test of its own, "<prefix>Suite.Test", run in a process of its own.
#
# With KESTROVA_TEST_PER_SUITE each suite is one ctest test, "<prefix>Suite.*",
# whose tests run one after another in one process: a sanitized process takes
# longer to start and to check for leaks at exit than most unit tests take to
# run. A failed suite's output ends with gtest's list of its failed tests.
# KESTROVA_TEST_SKIP, a list of regular expressions on "<prefix>Suite.Test"
# names, leaves the tests that one of them matches out of a per-suite
# registration.
#
# SCHEDULE lines, "Suite COST n [SHARDS n] [PROCESSORS n]", tell ctest how to
# run a long suite of a per-suite registration: COST (its seconds alone)
# starts the longest first, so that they do not bound the wall time at the
# end; SHARDS splits a suite that waits on real time into that many processes
# (gtest's GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX), "Suite.* (1 of n)", ... which
# run side by side; PROCESSORS is the share of ctest's -j that a suite takes
# while it runs (one that keeps a core or more busy decoding or encoding).
# A line "Suite.Test COST n PROCESSORS n" runs that test in a process of its
# own, "<prefix>Suite.Test": a test that measures pace or response times gets
# a core while the rest of its suite shares the machine.
#
# A ctest test whose run skipped a GoogleTest test (GTEST_SKIP: it cannot run
# on this machine) and failed none is reported as skipped, not passed: the
# binary gets a main (gtestMain.cpp, in place of GoogleTest's) that ends such
# a run with KESTROVA_TEST_SKIP_CODE, which each registration sets and names
# as the test's SKIP_RETURN_CODE.
option(KESTROVA_TEST_PER_SUITE "One ctest test (one process) per GoogleTest suite" OFF)
set(KESTROVA_TEST_SKIP "" CACHE STRING "Tests left out of a per-suite registration (list of regular expressions)")
set(KESTROVA_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtestSuites.cmake)
set(KESTROVA_TEST_MAIN ${CMAKE_CURRENT_LIST_DIR}/gtestMain.cpp)
# kill() of every test binary goes through a guard that refuses the ids -1
# and 0 (every process; the test's own group), which a test would pass for a
# process it could not start.
set(KESTROVA_TEST_SIGNAL_GUARD ${CMAKE_CURRENT_LIST_DIR}/testSignalGuard.cpp)
# Not 0, 1 (a failure) or a signal's; 77 as the autotools' skip.
set(KESTROVA_TEST_SKIP_CODE 77)

include(GoogleTest)

function(kestrova_register_tests target)
  cmake_parse_arguments(ARG "" "PREFIX" "SCHEDULE" ${ARGN})
  # Its main is taken before GoogleTest's (an archive's main is linked only
  # when no object has one).
  target_sources(${target} PRIVATE ${KESTROVA_TEST_MAIN} ${KESTROVA_TEST_SIGNAL_GUARD})
  target_link_options(${target} PRIVATE -Wl,--wrap=kill)
  if(NOT KESTROVA_TEST_PER_SUITE)
    gtest_discover_tests(${target} TEST_PREFIX "${ARG_PREFIX}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
      SKIP_RETURN_CODE ${KESTROVA_TEST_SKIP_CODE} ENVIRONMENT KESTROVA_TEST_SKIP_CODE=${KESTROVA_TEST_SKIP_CODE})
    return()
  endif()
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  # The list goes by file (a command line would split it); a changed list
  # relinks the binary, which registers its suites again.
  set(skip_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_skip.txt)
  file(CONFIGURE OUTPUT ${skip_file} CONTENT "${KESTROVA_TEST_SKIP}")
  set(schedule_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_schedule.txt)
  list(JOIN ARG_SCHEDULE "\n" schedule)
  file(CONFIGURE OUTPUT ${schedule_file} CONTENT "${schedule}\n")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${skip_file} ${schedule_file}
               ${KESTROVA_TEST_SUITES_SCRIPT})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D BINARY=$<TARGET_FILE:${target}> -D PREFIX=${ARG_PREFIX}
            -D SKIP_CODE=${KESTROVA_TEST_SKIP_CODE}
            -D SKIP_FILE=${skip_file} -D SCHEDULE_FILE=${schedule_file} -D OUTPUT=${tests_file}
            -P ${KESTROVA_TEST_SUITES_SCRIPT}
    BYPRODUCTS ${tests_file}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
