# Unity batches: a target's files compile a few at a time, each batch as one
# translation unit. Most of a file's compile time goes to parsing the
# standard library's and the dependencies' headers and generating their
# templates' code, once per translation unit; a batch does that once for
# all its files.
option(KESTROVA_UNITY "Compile the programs' own libraries in batches (unity build)" ON)
set(KESTROVA_UNITY_BATCH_SIZE 8 CACHE STRING "Files per batch of the programs' own libraries")

# kestrova_unity_library(<target> [ALONE <source>...])
#
# Compiles a library of the programs' own code in batches of
# KESTROVA_UNITY_BATCH_SIZE, checked before it compiles (below). The sources
# named after ALONE compile alone; the caller says why of each.
# KESTROVA_UNITY=OFF compiles every file alone, e.g. to check that each
# includes what it uses.
function(kestrova_unity_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ALONE")
  if(NOT KESTROVA_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTROVA_UNITY_BATCH_SIZE})
  if(arg_ALONE)
    set_source_files_properties(${arg_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  kestrova_check_unity_batches(${target} SIZE ${KESTROVA_UNITY_BATCH_SIZE} WHOLE
    HEADERS ${PROJECT_SOURCE_DIR}/MediaServer/src ${PROJECT_SOURCE_DIR}/app ${PROJECT_SOURCE_DIR}/app/platform)
endfunction()

# kestrova_check_unity_batches(<target> SIZE <files per batch> [WHOLE] HEADERS <include folder>...)
#
# Before the target compiles, cmake/checkUnityBatches.py reads its batches
# (as CMake writes them: SIZE files each, in the order of the target's
# sources, without those compiled alone) and fails when two files of a
# batch, or a file and a header of the include folders that a file of the
# batch includes, declare the same file-local name: in one translation unit
# a call could bind to the other file's helper without a word. WHOLE takes
# all the batches' files as one batch: a file added or removed shifts the
# batches, and the check then finds no name that two files shared all along
# in other batches.
function(kestrova_check_unity_batches target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WHOLE" "SIZE" "HEADERS")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_target_property(sources ${target} SOURCES)
  set(batched "")
  foreach(source ${sources})
    get_source_file_property(alone ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(source MATCHES "\\.cpp$" AND NOT alone)
      list(APPEND batched ${source})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR last "(${count} + ${arg_SIZE} - 1) / ${arg_SIZE} - 1")
  set(batches "")
  foreach(index RANGE ${last})
    list(APPEND batches ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/Unity/unity_${index}_cxx.cxx)
  endforeach()
  set(headers "")
  foreach(folder ${arg_HEADERS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/*.h)
    list(APPEND headers ${found})
  endforeach()
  set(whole "")
  if(arg_WHOLE)
    set(whole --whole)
  endif()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/checkUnityBatches.py ${stamp} ${whole}
            --headers ${arg_HEADERS} -- ${batches}
    DEPENDS ${batches} ${batched} ${headers} ${PROJECT_SOURCE_DIR}/cmake/checkUnityBatches.py
    COMMENT "Checking the unity batches of ${target}"
    VERBATIM)
  add_custom_target(${target}_unity_check DEPENDS ${stamp})
  add_dependencies(${target} ${target}_unity_check)
endfunction()
