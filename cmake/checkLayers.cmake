# Fails when a media server file includes a header of a layer that its own
# layer does not build on (MediaServer/CMakeLists.txt lists the layers).
#   cmake -D SRC=<src folder> -D MAP=<layers.txt> -D STAMP=<file to touch> -P checkLayers.cmake
# Each line of MAP: "<file below SRC> <layer> <layers it may include from, comma separated>".
cmake_minimum_required(VERSION 3.22)
file(STRINGS ${MAP} entries)
set(files "")
foreach(entry ${entries})
  string(REPLACE " " ";" fields "${entry}")
  list(GET fields 0 file)
  list(GET fields 1 layer)
  list(GET fields 2 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  set("layer_of_${file}" ${layer})
  set("allowed_of_${file}" ${allowed})
  list(APPEND files ${file})
endforeach()

set(errors "")
foreach(file ${files})
  file(STRINGS ${SRC}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(header ${CMAKE_MATCH_1})
    if(NOT DEFINED "layer_of_${header}")
      continue() # not a media server header
    endif()
    set(target_layer ${layer_of_${header}})
    set(allowed ${allowed_of_${file}})
    if(NOT target_layer IN_LIST allowed)
      list(JOIN allowed ", " allowed_text)
      string(APPEND errors "  ${file} (layer ${layer_of_${file}}) includes \"${header}\" of layer ${target_layer}, "
                           "which is not below it; ${layer_of_${file}} builds on: ${allowed_text}\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "Includes against the media server's layers:\n${errors}"
                      "Move the notion to the lower layer, or the file to the layer it belongs to.")
endif()
file(TOUCH ${STAMP})
