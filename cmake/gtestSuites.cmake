# Writes OUTPUT, a ctest file with one test per GoogleTest suite of BINARY
# (see registerTests.cmake). Tests whose "<PREFIX>Suite.Test" name one of the
# regular expressions listed in SKIP_FILE matches are left out; a suite left
# with none is not registered. SCHEDULE_FILE has a line "Suite COST n
# [SHARDS n] [PROCESSORS n]" for each suite that ctest runs another way than
# the rest, and "Suite.Test COST n PROCESSORS n" for a test that runs alone,
# "<PREFIX>Suite.Test", out of its suite (see registerTests.cmake).
# Each test is reported as skipped when its binary ends with SKIP_CODE (a run
# that skipped a test and failed none, see gtestMain.cpp).
#   cmake -D BINARY=... -D PREFIX=... -D SKIP_FILE=... -D SCHEDULE_FILE=... -D SKIP_CODE=... -D OUTPUT=...
#         -P gtestSuites.cmake
cmake_minimum_required(VERSION 3.22)
file(READ "${SKIP_FILE}" skip)
set(scheduled "")
if(DEFINED SCHEDULE_FILE)
  file(STRINGS "${SCHEDULE_FILE}" schedule)
  foreach(entry IN LISTS schedule)
    string(REGEX REPLACE "[ \t]+" ";" fields "${entry}")
    list(POP_FRONT fields suite)
    if(suite STREQUAL "")
      continue()
    endif()
    cmake_parse_arguments(S "" "COST;SHARDS;PROCESSORS" "" ${fields})
    if(NOT S_COST OR S_UNPARSED_ARGUMENTS)
      message(FATAL_ERROR "Schedule line \"${entry}\": expected \"Suite COST n [SHARDS n] [PROCESSORS n]\"")
    endif()
    list(APPEND scheduled "${suite}")
    set(cost_${suite} ${S_COST})
    set(shards_${suite} 1)
    if(S_SHARDS)
      set(shards_${suite} ${S_SHARDS})
    endif()
    set(processors_${suite} 1)
    if(S_PROCESSORS)
      set(processors_${suite} ${S_PROCESSORS})
    endif()
  endforeach()
endif()
execute_process(COMMAND "${BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${result}):\n${listing}")
endif()

# The listing has a line "Suite." (parameterised: "Prefix/Suite.", typed:
# "Suite/0.", either may end in a "# TypeParam" comment) followed by one
# indented line per test ("  Test", "  Test/0  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(alone "")
set(listed "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(kept_${suite} "")
    set(skipped_${suite} 0)
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED suite)
    set(test "${suite}.${CMAKE_MATCH_1}")
    list(APPEND listed "${test}")
    set(skipped FALSE)
    foreach(pattern IN LISTS skip)
      if(NOT pattern STREQUAL "" AND "${PREFIX}${test}" MATCHES "${pattern}")
        set(skipped TRUE)
        break()
      endif()
    endforeach()
    if(skipped)
      math(EXPR skipped_${suite} "${skipped_${suite}} + 1")
    elseif(test IN_LIST scheduled)
      # A test of its own: its suite leaves it out.
      list(APPEND alone "${test}")
      math(EXPR skipped_${suite} "${skipped_${suite}} + 1")
    else()
      list(APPEND kept_${suite} "${test}")
    endif()
  endif()
endforeach()

# A schedule line that names no suite or test of the binary (renamed, removed).
foreach(name IN LISTS scheduled)
  if(NOT name IN_LIST suites AND NOT name IN_LIST listed)
    message(WARNING "${BINARY}: the test schedule names ${name}, which it does not have")
  endif()
endforeach()

# The binary ends with SKIP_CODE only where the environment names it.
set(skipping " SKIP_RETURN_CODE ${SKIP_CODE}")
set(skip_environment "KESTROVA_TEST_SKIP_CODE=${SKIP_CODE}")
set(content "")
foreach(test IN LISTS alone)
  set(name "${PREFIX}${test}")
  string(APPEND content
    "add_test([==[${name}]==] \"${BINARY}\" [==[--gtest_filter=${test}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT 300 COST ${cost_${test}}"
    " PROCESSORS ${processors_${test}}${skipping} ENVIRONMENT [==[${skip_environment}]==])\n")
endforeach()
foreach(suite IN LISTS suites)
  list(LENGTH kept_${suite} count)
  if(count EQUAL 0)
    continue()
  endif()
  if(skipped_${suite} EQUAL 0)
    set(filter "${suite}.*")
  else()
    list(JOIN kept_${suite} ":" filter)
  endif()
  set(shards 1)
  set(properties "")
  if(suite IN_LIST scheduled)
    set(shards ${shards_${suite}})
    if(shards GREATER count)
      set(shards ${count})
    endif()
    # A shard's share of the suite's time; the longest start first.
    math(EXPR cost "(${cost_${suite}} + ${shards} - 1) / ${shards}")
    set(properties " COST ${cost} PROCESSORS ${processors_${suite}}")
  endif()
  # The time limit of one test (300 s) for each, up to 20 minutes.
  math(EXPR timeout "(${count} + ${shards} - 1) / ${shards} * 300")
  if(timeout GREATER 1200)
    set(timeout 1200)
  endif()
  set(name "${PREFIX}${suite}.*")
  if(shards EQUAL 1)
    string(APPEND content
      "add_test([==[${name}]==] \"${BINARY}\" [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${timeout}${properties}${skipping}"
      " ENVIRONMENT [==[${skip_environment}]==])\n")
    continue()
  endif()
  # gtest runs the tests of shard i of n among those that the filter keeps.
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(shard_name "${name} (${number} of ${shards})")
    string(APPEND content
      "add_test([==[${shard_name}]==] \"${BINARY}\" [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${shard_name}]==] PROPERTIES TIMEOUT ${timeout}${properties}${skipping}"
      " ENVIRONMENT [==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index};${skip_environment}]==])\n")
  endforeach()
endforeach()
file(WRITE "${OUTPUT}" "${content}")
