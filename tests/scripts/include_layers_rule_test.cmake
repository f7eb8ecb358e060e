# The include check (cmake/check_layers.cmake) on small trees: each case writes a tree of two
# areas, "low" below "high", runs the check on one folder and expects it to pass or to fail with a
# given line.
# cmake -DVT_CHECK=<check_layers.cmake> -DVT_WORK=<scratch folder> -P include_layers_rule_test.cmake
cmake_minimum_required(VERSION 3.25)

set(failed "")

# check_case(<name> <folder> <sub-layers> <expected line or PASS> <file>=<include>...)
function(check_case name folder sublayers expected)
  set(top "${VT_WORK}/${name}")
  file(REMOVE_RECURSE "${top}")
  foreach(spec IN LISTS ARGN)
    string(FIND "${spec}" "=" at)
    string(SUBSTRING "${spec}" 0 ${at} path)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${spec}" ${at} -1 include)
    set(text "#pragma once\n\n")
    if(NOT include STREQUAL "")
      string(APPEND text "#include \"${include}\"\n")
    endif()
    file(WRITE "${top}/${path}" "${text}")
  endforeach()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DVT_SOURCE_DIR=${top} "-DVT_LAYERS=low;high" "-DVT_SUBLAYERS=${sublayers}"
            -DVT_FOLDER=${folder} -DVT_STAMP=${top}/stamp -P ${VT_CHECK}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(said "${out}${err}")
  if(expected STREQUAL "PASS")
    if(NOT status EQUAL 0)
      set(failed "${failed}${name}: expected to pass, failed with:\n${said}\n" PARENT_SCOPE)
    endif()
  elseif(status EQUAL 0)
    set(failed "${failed}${name}: expected to fail with \"${expected}\", passed\n" PARENT_SCOPE)
  else()
    string(FIND "${said}" "${expected}" found)
    if(found EQUAL -1)
      set(failed "${failed}${name}: expected \"${expected}\", got:\n${said}\n" PARENT_SCOPE)
    endif()
  endif()
endfunction()

check_case(area_above src/low ""
  "src/low/a.h:3: error: area 'low' includes \"high/b.h\" of area 'high', which is above it"
  src/low/a.h=high/b.h src/high/b.h=)
check_case(area_below src/high "" PASS
  src/low/a.h= src/high/b.h=low/a.h)
check_case(sub_folder_above src/low "one;two"
  "src/low/one/a.h:3: error: 'low/one' includes \"low/two/b.h\" of 'low/two', which is above it"
  src/low/one/a.h=low/two/b.h src/low/two/b.h=)
check_case(sub_folder_above_by_relative_name src/low "one;two"
  "src/low/one/a.h:3: error: 'low/one' includes \"../two/b.h\" of 'low/two', which is above it"
  src/low/one/a.h=../two/b.h src/low/two/b.h=)
check_case(area_files_include_no_sub_folder src/low "one;two"
  "src/low/shared.h:3: error: 'low' includes \"low/one/a.h\" of 'low/one', which is above it"
  src/low/shared.h=low/one/a.h src/low/one/a.h=)
check_case(sub_folder_without_a_place src/low "one;two"
  "src/low/three/c.h:1: error: sub-folder 'low/three' has no place among the layers of 'low'"
  src/low/three/c.h= src/low/one/a.h=)
check_case(sub_folder_below_own_and_area_files src/low "one;two" PASS
  src/low/shared.h= src/low/one/a.h=low/shared.h src/low/two/b.h=low/one/a.h src/low/two/c.h=low/two/b.h
  src/low/two/d.h=b.h)
check_case(sub_folders_unranked_without_a_list src/low "" PASS
  src/low/one/a.h=low/two/b.h src/low/two/b.h=low/one/a.h)
check_case(lower_areas_sub_folders_all_below src/high "one;two" PASS
  src/low/two/b.h= src/high/one/a.h=low/two/b.h)

if(NOT failed STREQUAL "")
  message(FATAL_ERROR "${failed}")
endif()
