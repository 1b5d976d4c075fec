# Every program and library of the build names only absolute folders or
# folders relative to itself in its run path: an empty or relative entry makes
# the loader look in the current folder, so running a program among someone
# else's files could load their libz.so. Then the built tool is run in a
# folder that holds unloadable files under the names of its libraries.
# Arguments: BIN_DIR, TOOL, WORK.
cmake_minimum_required(VERSION 3.25)

file(GLOB candidates ${BIN_DIR}/*)
set(checked 0)
foreach(path ${candidates})
  if(IS_DIRECTORY ${path} OR IS_SYMLINK ${path})
    continue()
  endif()
  file(READ_ELF ${path} RUNPATH runpath RPATH rpath CAPTURE_ERROR not_elf)
  if(not_elf)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  foreach(kind runpath rpath)
    if(NOT DEFINED ${kind})
      continue()
    endif()
    # An empty entry shows as two colons in a row, or one at either end.
    string(REGEX MATCH "(^:|::|:$)" empty "${${kind}}")
    if(empty OR "${${kind}}" STREQUAL "")
      message(FATAL_ERROR "${path}: ${kind} '${${kind}}' has an empty entry")
    endif()
    string(REPLACE ":" ";" entries "${${kind}}")
    foreach(entry ${entries})
      if(NOT entry MATCHES "^(\\$ORIGIN|/)")
        message(FATAL_ERROR "${path}: ${kind} entry '${entry}' is relative to the current folder")
      endif()
    endforeach()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no ELF file in ${BIN_DIR}")
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
foreach(name libz.so.1 libminizip.so.1 libfmt.so.9 libdeflate.so.0 libstdc++.so.6 libquillet2.so.2)
  file(WRITE ${WORK}/${name} "not a library\n")
endforeach()
execute_process(COMMAND ${TOOL} --version WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_QUIET
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} run among files named like its libraries: exit ${rc}\n${err}")
endif()
message(STATUS "${checked} files checked")
