# Reads a build folder's compile_commands.json into two lists of one entry per source: the
# sources, and their command lines (a ";" in a command kept as "\;").
function(vt_read_compile_commands path sources_out commands_out)
  # CMake writes one key a line: each entry's "command" line comes before its "file" line.
  file(STRINGS "${path}" lines REGEX "^  \"(command|file)\": ")
  set(commands "")
  set(sources "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  \"command\": \"(.*)\",?$")
      set(pending "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  \"file\": \"(.*)\",?$")
      list(APPEND sources "${CMAKE_MATCH_1}")
      string(REPLACE ";" "\\;" pending "${pending}")
      list(APPEND commands "${pending}")
    endif()
  endforeach()
  set(${sources_out} "${sources}" PARENT_SCOPE)
  set(${commands_out} "${commands}" PARENT_SCOPE)
endfunction()
