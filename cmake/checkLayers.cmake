# Fails when a file includes a header of a layer that its own layer does not
# build on (MediaServer/CMakeLists.txt and app/CMakeLists.txt list the layers).
#   cmake -D SRC=<src folder> -D MAP=<layers.txt> -D STAMP=<file to touch>
#         [-D EXTRA_SRC=<folder>] [-D WHAT=<whose layers>] -P checkLayers.cmake
# Each line of MAP: "<file below SRC> <layer> <layers it may include from, comma separated>";
# the file name is also the name the includes use. A file that SRC does not
# have is read from EXTRA_SRC (headers included by name from another folder).
cmake_minimum_required(VERSION 3.22)
if(NOT DEFINED WHAT)
  set(WHAT "the media server's")
endif()
set(roots ${SRC} ${EXTRA_SRC})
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
  set(path ${SRC}/${file})
  foreach(root ${roots})
    if(EXISTS ${root}/${file})
      set(path ${root}/${file})
      break()
    endif()
  endforeach()
  file(STRINGS ${path} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(header ${CMAKE_MATCH_1})
    if(NOT DEFINED "layer_of_${header}")
      continue() # not a header of these layers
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
  message(FATAL_ERROR "Includes against ${WHAT} layers:\n${errors}"
                      "Move the notion to the lower layer, or the file to the layer it belongs to.")
endif()
file(TOUCH ${STAMP})
