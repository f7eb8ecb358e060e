# Shared helpers for areas, tests and benchmarks.

# GCC 12 reports false stringop-overflow errors inside std::string at -O3 (GCC bug 105651).
set(VT_WARNINGS -Wall -Wextra -Werror -Wno-error=stringop-overflow)

# Heavy headers compiled once per target.
set(VT_PCH_HEADERS <QtCore/QtCore> <nlohmann/json.hpp> <string> <vector> <optional> <functional> <memory>)

function(vt_apply_defaults target)
  target_compile_options(${target} PRIVATE ${VT_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_precompile_headers(${target} REUSE_FROM vt_pch)
endfunction()

# vt_add_library(<area> SOURCES ... [LIBS ...])
function(vt_add_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(vt_${area} STATIC ${ARG_SOURCES})
  vt_apply_defaults(vt_${area})
  target_link_libraries(vt_${area} PUBLIC ${ARG_LIBS})
endfunction()

# vt_add_test(<name> LABEL unit|integration|keyring|gui|e2e SOURCES ... [LIBS ...] [TIMEOUT s] [NO_MAIN])
# gui tests run under their own Xvfb, keyring tests under a private D-Bus with an unlocked keyring.
function(vt_add_test name)
  cmake_parse_arguments(ARG "NO_MAIN" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vt_apply_defaults(${name})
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
file(WRITE ${CMAKE_BINARY_DIR}/vt_pch.cpp "// precompiled header carrier\n")
add_library(vt_pch STATIC ${CMAKE_BINARY_DIR}/vt_pch.cpp)
target_compile_options(vt_pch PRIVATE ${VT_WARNINGS})
target_link_libraries(vt_pch PUBLIC Qt6::Core nlohmann_json::nlohmann_json)
target_precompile_headers(vt_pch PRIVATE ${VT_PCH_HEADERS})
