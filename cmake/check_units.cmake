# Compiles every source an area builds in units as one translation unit, with the flags of the
# area's first unit, syntax only: a name at file scope that two of its sources both define then
# fails the build now, not on the day a new source shifts those two into one unit.
# cmake -DVT_COMMANDS=<compile_commands.json> -DVT_UNIT=<the area's first unit> -DVT_WHOLE=<a file
#       including all of them> -DVT_STAMP=<written when it compiles> -DVT_DEPFILE=<its includes>
#       -DVT_TARGET=<the area's library> -P check_units.cmake
cmake_minimum_required(VERSION 3.25)

foreach(name VT_COMMANDS VT_UNIT VT_WHOLE VT_STAMP VT_DEPFILE VT_TARGET)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "check_units.cmake needs -D${name}=...")
  endif()
endforeach()

# CMake writes one key a line: each entry's "command" line comes before its "file" line.
file(STRINGS "${VT_COMMANDS}" lines REGEX "^  \"(command|file)\": ")
set(command "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  \"command\": \"(.*)\",?$")
    set(pending "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  \"file\": \"(.*)\",?$" AND CMAKE_MATCH_1 STREQUAL VT_UNIT)
    set(command "${pending}")
    break()
  endif()
endforeach()
if(command STREQUAL "")
  message(FATAL_ERROR "${VT_COMMANDS} has no command for ${VT_UNIT}")
endif()
string(REPLACE "\\\"" "\"" command "${command}")
string(REPLACE "\\\\" "\\" command "${command}")
separate_arguments(arguments UNIX_COMMAND "${command}")

# The unit's command without its object and source, for the whole area instead.
set(checking "")
set(skip FALSE)
foreach(argument IN LISTS arguments)
  if(skip)
    set(skip FALSE)
  elseif(argument STREQUAL "-o" OR argument STREQUAL "-c")
    set(skip TRUE)
  else()
    list(APPEND checking "${argument}")
  endif()
endforeach()
list(APPEND checking -fsyntax-only -MD -MT "${VT_STAMP}" -MF "${VT_DEPFILE}" -c "${VT_WHOLE}")

# The compiler's own words go out as it writes them.
execute_process(COMMAND ${checking} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR
    "The sources of ${VT_TARGET} do not compile as one unit. They compile eight to a unit, so a name at "
    "file scope (anonymous namespace, static, alias) must differ between them: rename one of the names "
    "the compiler gives above (see VT_UNIT_AREAS in cmake/Vantorel.cmake).")
endif()
file(TOUCH "${VT_STAMP}")
