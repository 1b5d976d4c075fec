# Helpers of the install tests' scripts.
#
# run(COMMAND ... [WORKING_DIRECTORY dir] [EXPECT code] [OUTPUT var]): runs a
# command (in WORK by default) and stops the script unless it exits with code
# (0 by default); var receives its standard output and error.
function(run)
  cmake_parse_arguments(R "" "OUTPUT;WORKING_DIRECTORY;EXPECT" "COMMAND" ${ARGN})
  if(NOT R_WORKING_DIRECTORY)
    set(R_WORKING_DIRECTORY ${WORK})
  endif()
  if(NOT DEFINED R_EXPECT)
    set(R_EXPECT 0)
  endif()
  execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY ${R_WORKING_DIRECTORY}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL R_EXPECT)
    message(FATAL_ERROR "${R_COMMAND}: exit ${rc}, expected ${R_EXPECT}\n${out}\n${err}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${out}${err}" PARENT_SCOPE)
  endif()
endfunction()

function(expect_contains text what)
  string(FIND "${text}" "${what}" at)
  if(at LESS 0)
    message(FATAL_ERROR "expected \"${what}\" in:\n${text}")
  endif()
endfunction()
