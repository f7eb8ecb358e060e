# Checks the includes of one folder of src/ or tests/ at build time:
#   - in src/<area>, an #include "<area>/..." may name only the same area or a lower one;
#   - in an area whose sub-folders are layers (VT_SUBLAYERS, lowest first), a file of one sub-folder
#     may include only its own sub-folder, lower ones and the files directly in src/<area>, which
#     include no sub-folder; every sub-folder of such an area has its place in the list;
#   - nowhere in src/ or tests/ may <regex> be included (ICU regex is the one engine);
#   - in src/, no printf-style floating conversion ("%.1f", "%g"): the C library writes those in the
#     process locale ("2,3" under a German desktop); numbers go through core::fixedDecimal.
# cmake -DVT_SOURCE_DIR=<top> -DVT_LAYERS=<lowest first> [-DVT_SUBLAYERS=<lowest first>] -DVT_FOLDER=src/<area>
#       -DVT_STAMP=<file> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var VT_SOURCE_DIR VT_LAYERS VT_FOLDER VT_STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_layers.cmake needs -D${var}=...")
  endif()
endforeach()

set(src_root "${VT_SOURCE_DIR}/src")

set(rank 0)
foreach(layer IN LISTS VT_LAYERS)
  set("rank_${layer}" ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()

# Sets <out> to the layer that owns <path> (relative to src/), or to "" when none does.
# (The match is tested first on its own: if() expands all its arguments before MATCHES sets
# CMAKE_MATCH_1, so a test of "rank_${CMAKE_MATCH_1}" beside it would read an earlier match.)
function(layer_of path out)
  set(${out} "" PARENT_SCOPE)
  if(path MATCHES "^([^/]+)/")
    if(DEFINED "rank_${CMAKE_MATCH_1}")
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The files directly in the area's folder rank below its sub-folders: all of them share those.
set(sub_rank_ -1)
set(rank 0)
foreach(layer IN LISTS VT_SUBLAYERS)
  set("sub_rank_${layer}" ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()

# Sets <out> to the sub-folder of <area> that holds <path> (relative to src/), "" for a file
# directly in the area's folder.
function(sublayer_of area path out)
  set(${out} "" PARENT_SCOPE)
  if(path MATCHES "^${area}/([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  endif()
endfunction()

# How a sub-folder is named in a message: "power/intents", or "power" for the area's own files.
function(sublayer_name area sub out)
  if(sub STREQUAL "")
    set(${out} "${area}" PARENT_SCOPE)
  else()
    set(${out} "${area}/${sub}" PARENT_SCOPE)
  endif()
endfunction()

# Sets <out> to the 1-based number of the first line of <file> equal to <text>.
function(line_of file text out)
  file(STRINGS "${file}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line STREQUAL text)
      break()
    endif()
  endforeach()
  set(${out} ${number} PARENT_SCOPE)
endfunction()

set(in_src FALSE)
if(VT_FOLDER MATCHES "^src/")
  set(in_src TRUE)
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false
  "${VT_SOURCE_DIR}/${VT_FOLDER}/*.h" "${VT_SOURCE_DIR}/${VT_FOLDER}/*.hpp" "${VT_SOURCE_DIR}/${VT_FOLDER}/*.hh"
  "${VT_SOURCE_DIR}/${VT_FOLDER}/*.hxx" "${VT_SOURCE_DIR}/${VT_FOLDER}/*.inl" "${VT_SOURCE_DIR}/${VT_FOLDER}/*.ipp"
  "${VT_SOURCE_DIR}/${VT_FOLDER}/*.c" "${VT_SOURCE_DIR}/${VT_FOLDER}/*.cc" "${VT_SOURCE_DIR}/${VT_FOLDER}/*.cpp"
  "${VT_SOURCE_DIR}/${VT_FOLDER}/*.cxx")
list(SORT files)

set(failures "")
foreach(file IN LISTS files)
  file(RELATIVE_PATH shown "${VT_SOURCE_DIR}" "${file}")
  get_filename_component(dir "${file}" DIRECTORY)
  set(own "")
  set(own_sub "")
  if(in_src)
    file(RELATIVE_PATH from_src "${src_root}" "${file}")
    layer_of("${from_src}" own)
    if(NOT own STREQUAL "" AND VT_SUBLAYERS)
      sublayer_of("${own}" "${from_src}" own_sub)
      if(NOT DEFINED "sub_rank_${own_sub}")
        string(APPEND failures "${shown}:1: error: sub-folder '${own}/${own_sub}' has no place among the "
          "layers of '${own}': add it to VT_LAYERS_${own} (CMakeLists.txt)\n")
        set(own_sub "")
      endif()
    endif()
  endif()

  if(in_src)
    file(STRINGS "${file}" floats REGEX "%[-+#0]*[0-9]*(\\.[0-9]*)?[lL]?[fFeEgGaA]")
    foreach(line IN LISTS floats)
      if(line MATCHES "^[ \t]*//")
        continue()  # a comment ("%E9" of a URL)
      endif()
      line_of("${file}" "${line}" number)
      string(APPEND failures "${shown}:${number}: error: formats a floating value with printf, whose decimal "
        "separator follows the locale: use core::fixedDecimal or core::generalDecimal (core/text.h)\n")
    endforeach()
  endif()

  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(quote "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")

    if(name STREQUAL "regex")
      line_of("${file}" "${line}" number)
      string(APPEND failures "${shown}:${number}: error: includes <regex>, use ICU's regular expressions (unicode/regex.h)\n")
      continue()
    endif()
    if(own STREQUAL "")
      continue()
    endif()

    # A quoted name is looked up beside the including file first, as the compiler does.
    set(target "")
    set(resolved "${name}")
    if(quote STREQUAL "\"" AND EXISTS "${dir}/${name}")
      get_filename_component(resolved "${dir}/${name}" ABSOLUTE)
      file(RELATIVE_PATH resolved "${src_root}" "${resolved}")
      if(NOT resolved MATCHES "^\\.\\./")
        layer_of("${resolved}" target)
      endif()
    else()
      layer_of("${name}" target)
    endif()
    if(target STREQUAL "")
      continue()
    endif()
    if(target STREQUAL own)
      if(VT_SUBLAYERS)
        sublayer_of("${own}" "${resolved}" target_sub)
        if(DEFINED "sub_rank_${target_sub}" AND ${sub_rank_${target_sub}} GREATER ${sub_rank_${own_sub}})
          line_of("${file}" "${line}" number)
          sublayer_name("${own}" "${own_sub}" from)
          sublayer_name("${own}" "${target_sub}" to)
          string(APPEND failures "${shown}:${number}: error: '${from}' includes \"${name}\" of '${to}', which is "
            "above it: move what both need down into '${from}' or below, or declare a hook in '${from}' and let "
            "'${to}' install it\n")
        endif()
      endif()
      continue()
    endif()
    if(${rank_${target}} GREATER ${rank_${own}})
      line_of("${file}" "${line}" number)
      string(APPEND failures "${shown}:${number}: error: area '${own}' includes \"${name}\" of area '${target}', "
        "which is above it: declare a hook in '${own}' and let '${target}' install it\n")
    endif()
  endforeach()
endforeach()

if(NOT failures STREQUAL "")
  file(REMOVE "${VT_STAMP}")
  # Plain lines, unwrapped, in the compilers' file:line form.
  message("${failures}")
  string(REPLACE ";" ", " order "${VT_LAYERS}")
  set(sub_order "")
  if(VT_SUBLAYERS AND VT_FOLDER MATCHES "^src/([^/]+)")
    string(REPLACE ";" ", " sub_order "${VT_SUBLAYERS}")
    set(sub_order " Sub-folders of ${CMAKE_MATCH_1}, lowest first: the files directly in ${CMAKE_MATCH_1}/, ${sub_order}.")
  endif()
  message(FATAL_ERROR "Include check of ${VT_FOLDER} failed. Areas, lowest first: ${order}.${sub_order}")
endif()
file(TOUCH "${VT_STAMP}")
