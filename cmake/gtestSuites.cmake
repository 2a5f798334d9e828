# Writes OUTPUT, a ctest file with one test per GoogleTest suite of BINARY
# (see registerTests.cmake). Tests whose "<PREFIX>Suite.Test" name one of the
# regular expressions listed in SKIP_FILE matches are left out; a suite left
# with none is not registered.
#   cmake -D BINARY=... -D PREFIX=... -D SKIP_FILE=... -D OUTPUT=... -P gtestSuites.cmake
file(READ "${SKIP_FILE}" skip)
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
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(kept_${suite} "")
    set(skipped_${suite} 0)
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED suite)
    set(test "${suite}.${CMAKE_MATCH_1}")
    set(skipped FALSE)
    foreach(pattern IN LISTS skip)
      if(NOT pattern STREQUAL "" AND "${PREFIX}${test}" MATCHES "${pattern}")
        set(skipped TRUE)
        break()
      endif()
    endforeach()
    if(skipped)
      math(EXPR skipped_${suite} "${skipped_${suite}} + 1")
    else()
      list(APPEND kept_${suite} "${test}")
    endif()
  endif()
endforeach()

set(content "")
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
  # The time limit of one test (300 s) for each, up to 20 minutes.
  math(EXPR timeout "${count} * 300")
  if(timeout GREATER 1200)
    set(timeout 1200)
  endif()
  set(name "${PREFIX}${suite}.*")
  string(APPEND content
    "add_test([==[${name}]==] \"${BINARY}\" [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${timeout})\n")
endforeach()
file(WRITE "${OUTPUT}" "${content}")
