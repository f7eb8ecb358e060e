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

include("${CMAKE_CURRENT_LIST_DIR}/compile_commands.cmake")
vt_read_compile_commands("${VT_COMMANDS}" sources commands)
list(FIND sources "${VT_UNIT}" index)
if(index EQUAL -1)
  message(FATAL_ERROR "${VT_COMMANDS} has no command for ${VT_UNIT}")
endif()
list(GET commands ${index} command)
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
