# Runs the layer check on small source trees, one per case, and compares its
# verdict and message with the expected ones.
#   cmake -D CHECK=<checkLayers.cmake> -D WORK=<scratch folder> -P layerCheck_test.cmake
# Layers of every case: base <- left, base <- right, {left, right} <- top.
cmake_minimum_required(VERSION 3.22)

set(map "base/b.h base base\n"
        "left/l.h left left,base\n"
        "left/l.cpp left left,base\n"
        "right/r.h right right,base\n"
        "top/t.h top top,left,right,base\n"
        "top/t.cpp top top,left,right,base\n")

# name | file | its text | expected: "pass" or a regular expression of the failure
set(cases
  "down|left/l.cpp|#include \"left/l.h\"\n#include \"base/b.h\"\n|pass"
  "topUsesAll|top/t.cpp|#include \"left/l.h\"\n#include \"right/r.h\"\n#include \"base/b.h\"\n|pass"
  "outsideHeadersIgnored|left/l.cpp|#include <event2/event.h>\n#include \"gtest/gtest.h\"\n#include \"other/x.h\"\n|pass"
  "up|left/l.cpp|#include \"top/t.h\"\n|left/l.cpp \\(layer left\\) includes \"top/t.h\" of layer top.*left builds on: left, base"
  "sibling|left/l.cpp|#include \"right/r.h\"\n|left/l.cpp \\(layer left\\) includes \"right/r.h\" of layer right"
  "fromHeader|base/b.h|#pragma once\n#include \"left/l.h\"\n|base/b.h \\(layer base\\) includes \"left/l.h\" of layer left"
  "spacedDirective|left/l.cpp|  #  include   \"top/t.h\"\n|left/l.cpp \\(layer left\\) includes \"top/t.h\""
  "everyOffenceNamed|base/b.h|#include \"left/l.h\"\n#include \"right/r.h\"\n|\"left/l.h\" of layer left.*\"right/r.h\" of layer right")

set(failures "")
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 text)
  list(GET fields 3 expected)
  set(root ${WORK}/${name})
  file(REMOVE_RECURSE ${root})
  foreach(header base/b.h left/l.h left/l.cpp right/r.h top/t.h top/t.cpp)
    file(WRITE ${root}/src/${header} "#pragma once\n")
  endforeach()
  file(WRITE ${root}/src/${file} "${text}")
  file(WRITE ${root}/layers.txt ${map})
  execute_process(COMMAND ${CMAKE_COMMAND} -D SRC=${root}/src -D MAP=${root}/layers.txt -D STAMP=${root}/checked
                          -P ${CHECK}
                  RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  if(expected STREQUAL "pass")
    if(NOT result EQUAL 0 OR NOT EXISTS ${root}/checked)
      string(APPEND failures "${name}: refused a sound tree:\n${output}\n")
    endif()
  elseif(result EQUAL 0 OR EXISTS ${root}/checked)
    string(APPEND failures "${name}: passed a wrong-way include\n")
  elseif(NOT output MATCHES "${expected}")
    string(APPEND failures "${name}: message does not match \"${expected}\":\n${output}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
