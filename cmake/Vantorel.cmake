# Shared helpers for areas, tests and benchmarks.

set(VT_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O3 (Release) inlines std::string deeply enough to report copies on paths that never run:
# stringop-overflow in _M_replace under operator+(const char*, std::string&&) (GCC bug 105651), and
# array-bounds on the move constructor's small-buffer copy under operator+(std::string&&, const char*)
# for strings longer than that buffer (GCC bug 109299). Those two stay warnings there, nowhere else.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VT_WARNINGS $<$<CONFIG:Release>:-Wno-error=stringop-overflow> $<$<CONFIG:Release>:-Wno-error=array-bounds>)
endif()

# -g1 keeps function names and line tables (backtraces, sanitizer reports) and drops variables:
# about a third less compile time. scripts/test turns it on; a folder configured by hand keeps full -g.
option(VT_MINIMAL_DEBUG_INFO "Compile debug builds with -g1 instead of full debug information" OFF)
if(VT_MINIMAL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()

# ccache, when installed. The shared precompiled header is only cached with these sloppiness settings
# and -fpch-preprocess. Depend mode hashes the compiler's own dependency list instead of running the
# preprocessor, so a cold cache costs next to nothing (the preprocessor pass over the 130 MB header
# made a first build a third slower). Depend mode hashes the headers only after the compile, so ccache
# must go on refusing to store a compile whose header changed meanwhile (edited during another
# build): the include_file_mtime and include_file_ctime sloppinesses together let it store the old
# object under the new header, to be handed out again. Paths under the source folder are hashed
# relative to the build folder, so another build folder or another clone can hit the same entries
# (ccache hashes the build folder itself only with debug information: CCACHE_NOHASHDIR=1 lifts that,
# as scripts/test does).
option(VT_USE_CCACHE "Compile through ccache when it is installed" ON)
find_program(VT_CCACHE_PROGRAM ccache)
find_program(VT_ENV_PROGRAM env)
if(VT_USE_CCACHE AND VT_CCACHE_PROGRAM AND VT_ENV_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(vt_launcher ${VT_ENV_PROGRAM}
      CCACHE_SLOPPINESS=pch_defines,time_macros
      CCACHE_DEPEND=true CCACHE_INODECACHE=true
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      ${VT_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${vt_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${vt_launcher})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()

# GCC collects its garbage each time its heap passes a floor of at most 128 MB, and again as it
# grows; a test unit's compile reaches 1-1.4 GB, so it collects again and again on the way there.
# A 1 GB floor leaves most compiles uncollected: 5-10 % less compile time for about a sixth more
# memory at the peak. Only the compiler's own memory use changes, not what it writes.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
endif()

# mold links the forty-odd test and tool executables in a fraction of the time of the default linker.
option(VT_USE_MOLD "Link with mold when it is installed" ON)
find_program(VT_MOLD_PROGRAM mold)
if(VT_USE_MOLD AND VT_MOLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
  add_link_options(-fuse-ld=mold)
endif()

# Headers most sources use, compiled once for every target. Every compile loads the whole precompiled
# header first: all of QtCore with nlohmann/json cost 1.6 s a source before any of its own code, this set
# 0.6 s. Everything else (nlohmann/json, QtNetwork, QCoro, simdjson) is included where it is used.
set(VT_PCH_HEADERS
  <string> <string_view> <vector> <map> <unordered_map> <optional> <variant> <functional> <memory> <utility>
  <algorithm> <chrono> <cstdint>
  <QObject> <QString> <QByteArray> <QCoreApplication> <QTimer> <QThread> <QMetaEnum> <QRegularExpression>)

# Qt's moc runs only on targets that declare meta-objects: AUTOMOC on a target adds a step that waits for
# everything the target links before any of its sources compile. CMAKE_AUTOMOC stays off; a target gets
# AUTOMOC when one of its sources, or the header beside a source (the one AUTOMOC itself would read),
# has one of these macros at the start of a line.
set(VT_MOC_MACROS_REGEX "^[ \t]*(Q_OBJECT|Q_GADGET|Q_GADGET_EXPORT|Q_NAMESPACE|Q_NAMESPACE_EXPORT)([^A-Za-z0-9_]|$)")

function(vt_automoc_if_needed target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(automoc ${target} AUTOMOC)
  if(automoc)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}")
    set(candidates "${source}")
    if(source MATCHES "\\.(c|cc|cpp|cxx|c\\+\\+|C)$")
      cmake_path(REMOVE_EXTENSION source LAST_ONLY OUTPUT_VARIABLE stem)
      foreach(ext h hh hpp hxx h++ H)
        list(APPEND candidates "${stem}.${ext}" "${stem}_p.${ext}")
      endforeach()
    endif()
    foreach(file IN LISTS candidates)
      if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
        file(STRINGS "${file}" hits LIMIT_COUNT 1 REGEX "${VT_MOC_MACROS_REGEX}")
        if(hits)
          set_property(TARGET ${target} PROPERTY AUTOMOC ON)
          return()
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# At the end of the top-level folder, when every target has all its sources (target_sources included),
# the same decision for every target of the project, including those made with plain add_library or
# add_executable.
function(vt_automoc_everywhere)
  set(folders "${CMAKE_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      vt_automoc_if_needed(${target})
    endforeach()
    get_property(children DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
  endwhile()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vt_automoc_everywhere)

# Every target made in src/<area> or tests/<folder> waits for a check of that folder's includes
# (cmake/check_layers.cmake): an area includes only itself and the areas below it (VT_LAYERS, lowest
# first), a sub-folder of an area with VT_LAYERS_<area> only itself, the sub-folders below it and the
# area's own files, nothing in src/ or tests/ includes <regex>, and nothing in src/ formats a
# floating value with printf. A few milliseconds; reruns when a file of the folder changes.
function(vt_check_includes target)
  get_target_property(dir ${target} SOURCE_DIR)
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${dir}" NORMALIZE inside)
  if(NOT inside)
    return()
  endif()
  cmake_path(RELATIVE_PATH dir BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE relative)
  if(NOT relative MATCHES "^(src|tests)/([^/]+)")
    return()
  endif()
  set(folder "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
  set(check vt_check_${CMAKE_MATCH_1}_${CMAKE_MATCH_2})
  set(sublayers "")
  if(CMAKE_MATCH_1 STREQUAL "src")
    set(sublayers "${VT_LAYERS_${CMAKE_MATCH_2}}")
  endif()
  if(NOT TARGET ${check})
    set(stamp ${CMAKE_BINARY_DIR}/include_checks/${CMAKE_MATCH_1}_${CMAKE_MATCH_2}.stamp)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false
      "${CMAKE_SOURCE_DIR}/${folder}/*.h" "${CMAKE_SOURCE_DIR}/${folder}/*.hpp" "${CMAKE_SOURCE_DIR}/${folder}/*.hh"
      "${CMAKE_SOURCE_DIR}/${folder}/*.hxx" "${CMAKE_SOURCE_DIR}/${folder}/*.inl" "${CMAKE_SOURCE_DIR}/${folder}/*.ipp"
      "${CMAKE_SOURCE_DIR}/${folder}/*.c" "${CMAKE_SOURCE_DIR}/${folder}/*.cc" "${CMAKE_SOURCE_DIR}/${folder}/*.cpp"
      "${CMAKE_SOURCE_DIR}/${folder}/*.cxx")
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DVT_SOURCE_DIR=${CMAKE_SOURCE_DIR} "-DVT_LAYERS=${VT_LAYERS}"
              "-DVT_SUBLAYERS=${sublayers}" -DVT_FOLDER=${folder}
              -DVT_STAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
      DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
      COMMENT "Checking the includes of ${folder}"
      VERBATIM)
    add_custom_target(${check} DEPENDS ${stamp})
    if(NOT TARGET check_includes)
      add_custom_target(check_includes)
    endif()
    add_dependencies(check_includes ${check})
  endif()
  add_dependencies(${target} ${check})
endfunction()

# vt_apply_defaults(<target> [<precompiled header target>])
function(vt_apply_defaults target)
  set(pch vt_pch)
  if(ARGC GREATER 1)
    set(pch ${ARGV1})
  endif()
  target_compile_options(${target} PRIVATE ${VT_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_precompile_headers(${target} REUSE_FROM ${pch})
  vt_automoc_if_needed(${target})
  vt_check_includes(${target})
endfunction()

# vt_add_library(<area> SOURCES ... [LIBS ...])
function(vt_add_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(vt_${area} STATIC ${ARG_SOURCES})
  vt_apply_defaults(vt_${area})
  target_link_libraries(vt_${area} PUBLIC ${ARG_LIBS})
  if(area IN_LIST VT_UNIT_AREAS)
    set_property(TARGET vt_${area} PROPERTY VT_UNITS ON)
  endif()
endfunction()

# Area sources compile up to eight to a unit, like the test sources: most of a source's compile time is
# the shared header's template instantiations and its own includes, paid once per unit instead of once
# per file (nine storage sources: 70 s of processor time apart, 20 s as one unit; power's thirty-one:
# 548 s apart, 169 s in four units). Names at file scope (anonymous namespaces, statics, aliases) must
# therefore differ between the sources of one area, overloads included: a helper of one source must
# not become a better match for a call in another (vt_check_as_one_unit fails the build on a clash
# of names, not on a better match). A source with options, definitions or include folders of its
# own compiles on its own. Only the areas listed here are built in units so far; the others keep one
# object per source until their sources are checked in units.
set(VT_UNIT_AREAS core config platform protocol storage power files account authority operations)
set(VT_UNIT_SIZE 8)

function(vt_write_units target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  set(unit_dir ${binary_dir}/${target}_units)
  set(grouped "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$" OR source MATCHES "^\\$<")
      continue()
    endif()
    # Source properties are looked up by absolute path: a relative one would be read from this folder.
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE)
    set(own FALSE)
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                     SKIP_PRECOMPILE_HEADERS HEADER_FILE_ONLY GENERATED SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value "${source}" DIRECTORY "${dir}" ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own)
      list(APPEND grouped "${source}")
    endif()
  endforeach()
  list(LENGTH grouped total)
  if(total LESS 2)
    return()
  endif()
  set(units "")
  set(content "")
  set(count 0)
  foreach(source IN LISTS grouped)
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${unit_dir}" OUTPUT_VARIABLE relative)
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR in_unit "${count} % ${VT_UNIT_SIZE}")
    if(in_unit EQUAL 0 OR count EQUAL total)
      list(LENGTH units index)
      set(unit ${unit_dir}/unit_${index}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "// Sources of ${target}, compiled as one unit.\n${content}" @ONLY)
      list(APPEND units ${unit})
      set(content "")
    endif()
  endforeach()
  target_sources(${target} PRIVATE ${units})
  vt_check_as_one_unit(${target} "${unit_dir}" "${grouped}" "${units}")
  # A type from a source's anonymous namespace in a member of that source's class is fine: GCC only
  # warns because, seen from the unit, the source is an included file.
  set_source_files_properties(${units} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  # Still listed (for the IDEs, AUTOMOC's search for the header beside a source, and the checks);
  # compiled through their unit.
  set_source_files_properties(${grouped} DIRECTORY "${dir}" PROPERTIES HEADER_FILE_ONLY ON)
endfunction()

# Which sources share a unit shifts whenever one is added or removed, so the build also compiles all
# of an area's grouped sources as one unit (cmake/check_units.cmake, with the flags of its first
# unit, syntax only): two file-scope names that would collide in some later split fail it now. Once
# the area's library is built; again when one of its sources or an include of one changes. About
# 50 s of processor time for the nine areas of more than one unit (power 11 s, files 10, platform 8),
# in the cold and the warm CI alike: the check is not cached.
function(vt_check_as_one_unit target unit_dir grouped units)
  list(LENGTH units count)
  if(count LESS 2)
    return()  # the build itself compiles them as one unit
  endif()
  set(whole ${unit_dir}/whole_area.cpp)
  set(content "")
  foreach(source IN LISTS grouped)
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${unit_dir}" OUTPUT_VARIABLE relative)
    string(APPEND content "#include \"${relative}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${whole} CONTENT "// Every grouped source of ${target} in one unit, for the check.\n${content}" @ONLY)
  list(GET units 0 first)
  set(stamp ${unit_dir}/whole_area.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DVT_COMMANDS=${CMAKE_BINARY_DIR}/compile_commands.json -DVT_UNIT=${first}
            -DVT_WHOLE=${whole} -DVT_STAMP=${stamp} -DVT_DEPFILE=${unit_dir}/whole_area.d -DVT_TARGET=${target}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_units.cmake
    DEPENDS ${whole} ${grouped} ${first} ${CMAKE_SOURCE_DIR}/cmake/check_units.cmake
            ${CMAKE_SOURCE_DIR}/cmake/compile_commands.cmake
    DEPFILE ${unit_dir}/whole_area.d
    COMMENT "Compiling the sources of ${target} as one unit"
    VERBATIM)
  add_custom_target(${target}_as_one_unit ALL DEPENDS ${stamp})
  # Its precompiled header and generated files are made by then.
  add_dependencies(${target}_as_one_unit ${target})
endfunction()

# At the end of the top-level folder, when the areas have added all their sources and properties.
function(vt_units_everywhere)
  set(folders "${CMAKE_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(units ${target} VT_UNITS)
      if(units)
        vt_write_units(${target})
      endif()
    endforeach()
    get_property(children DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
  endwhile()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vt_units_everywhere)

# vt_add_test(<name> LABEL unit|integration|keyring|gui|e2e SOURCES ... [LIBS ...] [TIMEOUT s] [NO_MAIN])
# gui tests run under their own Xvfb, keyring tests under a private D-Bus with an unlocked keyring.
function(vt_add_test name)
  cmake_parse_arguments(ARG "NO_MAIN" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  # Test sources compile about eight to a unit: the framework's and the fixtures' templates are
  # instantiated once per unit instead of once per file (a third of the CI build). A remainder of one
  # or two files joins the other units rather than paying for a unit of its own, so a unit holds up
  # to ten, spread evenly. Names at file scope must therefore differ between the test files of one
  # target. Support sources stay on their own.
  # The units are written here rather than by CMake's UNITY_BUILD, whose units include every source by
  # its absolute path: their text, and so the compiler cache's key, differed in every clone. These
  # include their sources relative to the unit's own folder, the same text wherever the clone lives.
  set(tests "")
  set(others "")
  foreach(source IN LISTS ARG_SOURCES)
    if(source MATCHES "_test\\.cpp$")
      list(APPEND tests ${source})
    else()
      list(APPEND others ${source})
    endif()
  endforeach()
  set(unit_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_units)
  set(units "")
  set(content "")
  set(count 0)
  list(LENGTH tests total)
  math(EXPR unit_count "(${total} + 5) / 8")
  if(unit_count LESS 1)
    set(unit_count 1)
  endif()
  foreach(source IN LISTS tests)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE absolute)
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY "${unit_dir}" OUTPUT_VARIABLE relative)
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    # The unit's last file: where the next file would start the next unit of an even split.
    list(LENGTH units index)
    math(EXPR unit_end "(${index} + 1) * ${total} / ${unit_count}")
    if(count EQUAL unit_end)
      set(unit ${unit_dir}/unit_${index}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "// Test sources of ${name}, compiled as one unit.\n${content}" @ONLY)
      list(APPEND units ${unit})
      set(content "")
    endif()
  endforeach()
  add_executable(${name} ${units} ${others} ${tests})
  # Listed for the IDEs and the checks that read a target's sources; compiled through their unit.
  set_source_files_properties(${tests} TARGET_DIRECTORY ${name} PROPERTIES HEADER_FILE_ONLY ON)
  vt_apply_defaults(${name} vt_pch_test)
  target_compile_options(${name} PRIVATE ${VT_TEST_OPTIMIZATION})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE vt_testmain)
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(ARG_LABEL STREQUAL "gui")
    set(cmd ${CMAKE_SOURCE_DIR}/tests/support/with-xvfb $<TARGET_FILE:${name}>)
  elseif(ARG_LABEL STREQUAL "keyring")
    set(cmd ${CMAKE_SOURCE_DIR}/tests/support/with-keyring $<TARGET_FILE:${name}>)
  else()
    set(cmd $<TARGET_FILE:${name}>)
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VT_SOURCE_DIR=${CMAKE_SOURCE_DIR};VT_BINARY_DIR=${CMAKE_BINARY_DIR};QT_QPA_PLATFORM=offscreen")
endfunction()

# vt_add_bench(<name> SOURCES ... [LIBS ...])
function(vt_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vt_apply_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# One precompiled header object shared by every target.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vt_pch.cpp CONTENT "// precompiled header carrier\n")
add_library(vt_pch STATIC ${CMAKE_BINARY_DIR}/vt_pch.cpp)
target_compile_options(vt_pch PRIVATE ${VT_WARNINGS})
target_link_libraries(vt_pch PUBLIC Qt6::Core)
target_precompile_headers(vt_pch PRIVATE ${VT_PCH_HEADERS})

# Tests have their own, with the test framework and the JSON library their fixtures are written in. Outside
# Release, test sources compile without optimisation: optimising their large fixture tables took over
# half of a test's compile time, and the code under test is still built optimised in its area library.
set(VT_TEST_OPTIMIZATION $<$<NOT:$<CONFIG:Release>>:-O0>)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vt_pch_test.cpp CONTENT "// precompiled header carrier for tests\n")
add_library(vt_pch_test STATIC ${CMAKE_BINARY_DIR}/vt_pch_test.cpp)
target_compile_options(vt_pch_test PRIVATE ${VT_WARNINGS} ${VT_TEST_OPTIMIZATION})
target_link_libraries(vt_pch_test PUBLIC Qt6::Core GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
target_precompile_headers(vt_pch_test PRIVATE ${VT_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
