# The installed tree as a user gets it: install the build, move the tree
# elsewhere, run its programs, build the consumer project against it with
# find_package and with pkg-config, and build and run the README's examples.
# Arguments: BUILD_DIR, SOURCE_DIR, WORK, WITH_APP and WITH_PYTHON (ON/OFF).
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/script_helpers.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/staged)
# Relative run paths and a relative pkg-config file: the tree works moved.
file(RENAME ${WORK}/staged ${WORK}/prefix)
set(P ${WORK}/prefix)
# No installed program or library looks for libraries in the current folder.
foreach(dir bin lib)
  run(COMMAND ${CMAKE_COMMAND} -DBIN_DIR=${P}/${dir} -DTOOL=${P}/bin/quillet -DWORK=${WORK}/run-paths-${dir}
              -P ${SOURCE_DIR}/tests/layout/run_paths.cmake)
endforeach()

set(expected bin/quillet lib/libquillet2.so lib/libquillet2.so.2 include/quillet/quillet.h
    include/quillet/api/exports.h include/quillet/core/arrays.h lib/cmake/Quillet/QuilletConfig.cmake
    lib/pkgconfig/quillet.pc share/man/man1/quillet.1)
if(WITH_APP)
  list(APPEND expected bin/corvane bin/orvisel share/applications/corvane.desktop
       share/icons/hicolor/scalable/apps/corvane.svg)
endif()
foreach(f ${expected})
  if(NOT EXISTS ${P}/${f})
    message(FATAL_ERROR "missing from the installed tree: ${f}")
  endif()
endforeach()
# Public headers only.
file(GLOB_RECURSE headers RELATIVE ${P}/include ${P}/include/*)
list(SORT headers)
if(NOT headers STREQUAL "quillet/api/exports.h;quillet/core/arrays.h;quillet/quillet.h")
  message(FATAL_ERROR "unexpected headers installed: ${headers}")
endif()
run(COMMAND readelf -d ${P}/lib/libquillet2.so.2 OUTPUT dyn)
expect_contains("${dyn}" "Library soname: [libquillet2.so.2]")

# The installed tool runs from its new place and makes the sample tile.
run(COMMAND ${P}/bin/quillet synth ${WORK}/tile.las -n 20000 -q)
run(COMMAND ${P}/bin/quillet --version OUTPUT version)
if(WITH_APP)
  run(COMMAND ${P}/bin/orvisel --help)
endif()

# The Python module, from the moved tree.
if(WITH_PYTHON)
  set(ENV{PYTHONPATH} ${P}/lib/python3/dist-packages)
  run(COMMAND /usr/bin/python3 -c "import quillet\nquillet.compress('${WORK}/tile.las', '${WORK}/py.q3d', 0.5)\nprint(quillet.info('${WORK}/py.q3d')['points'], len(quillet.decompress('${WORK}/py.q3d')))" OUTPUT py_out)
  string(REGEX MATCH "^([0-9]+) ([0-9]+)" _ "${py_out}")
  if(NOT CMAKE_MATCH_1 OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
    message(FATAL_ERROR "the installed Python module gave: ${py_out}")
  endif()
  unset(ENV{PYTHONPATH})
  run(COMMAND ${P}/bin/quillet-batch --help OUTPUT batch_help)
  expect_contains("${batch_help}" "--scheduler")
endif()

# The consumer with find_package.
run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${WORK}/consumer -G Ninja
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${P})
run(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer)
run(COMMAND ${WORK}/consumer/consumer_c ${WORK} ${WORK}/tile.las OUTPUT c_out)
expect_contains("${c_out}" "of 20000 points verified")
run(COMMAND ${WORK}/consumer/consumer_cpp ${WORK} ${WORK}/tile.las OUTPUT cpp_out)
expect_contains("${cpp_out}" "points through the exports")

# The same sources with pkg-config's flags, and the README's examples.
set(ENV{PKG_CONFIG_PATH} ${P}/lib/pkgconfig)
run(COMMAND pkg-config --cflags --libs quillet OUTPUT flags)
string(STRIP "${flags}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(READ ${SOURCE_DIR}/README.md readme)
# The code block of the given language that first follows the heading.
function(readme_example heading lang into)
  string(FIND "${readme}" "${heading}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "no heading \"${heading}\" in README.md")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(FIND "${rest}" "```${lang}\n" open)
  if(open LESS 0)
    message(FATAL_ERROR "no ${lang} example after \"${heading}\" in README.md")
  endif()
  string(LENGTH "```${lang}\n" skip)
  math(EXPR open "${open} + ${skip}")
  string(SUBSTRING "${rest}" ${open} -1 rest)
  string(FIND "${rest}" "\n```" close)
  string(SUBSTRING "${rest}" 0 ${close} code)
  file(WRITE ${into} "${code}\n")
endfunction()
readme_example("## Calling the library from C" c ${WORK}/readme_example.c)
readme_example("## Calling the library from C++" cpp ${WORK}/readme_example.cpp)
run(COMMAND cc -std=c99 -o ${WORK}/pc_consumer_c ${SOURCE_DIR}/tests/install/consumer/consumer.c ${flags} -lm)
run(COMMAND ${WORK}/pc_consumer_c ${WORK} ${WORK}/tile.las)
run(COMMAND c++ -std=c++20 -o ${WORK}/readme_cpp ${WORK}/readme_example.cpp ${flags})
run(COMMAND cc -o ${WORK}/readme_c ${WORK}/readme_example.c ${flags})

# The examples work in a folder with tile.las, and say why when it is missing.
file(MAKE_DIRECTORY ${WORK}/run ${WORK}/empty)
file(COPY ${WORK}/tile.las DESTINATION ${WORK}/run)
run(COMMAND ${WORK}/readme_cpp WORKING_DIRECTORY ${WORK}/run OUTPUT out)
expect_contains("${out}" "points, first at")
run(COMMAND ${WORK}/readme_c WORKING_DIRECTORY ${WORK}/run OUTPUT out)
expect_contains("${out}" "points at resolution 0.5")
run(COMMAND ${WORK}/readme_cpp WORKING_DIRECTORY ${WORK}/empty EXPECT 1 OUTPUT out)
expect_contains("${out}" "Failed to open the LAS File (16)")
run(COMMAND ${WORK}/readme_c WORKING_DIRECTORY ${WORK}/empty EXPECT 1 OUTPUT out)
expect_contains("${out}" "Failed to open the LAS File (16)")
file(REMOVE_RECURSE ${WORK})
