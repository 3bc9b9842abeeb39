# The fuzz targets of tests/fuzz: a build of their own with clang (when it is
# installed; scripts/setup installs it), each run for 20 s on its committed
# seeds by the test command.
find_program(TARVELO_CLANGXX NAMES clang++ clang++-14)
find_program(TARVELO_CLANG NAMES clang clang-14)
if(TARVELO_CLANGXX AND TARVELO_CLANG)
  include(ExternalProject)
  set(TARVELO_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
  ExternalProject_Add(tarvelo_fuzzers
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz
    BINARY_DIR ${TARVELO_FUZZ_DIR}
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${TARVELO_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DTARVELO_ROOT=${CMAKE_SOURCE_DIR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD OFF)
  foreach(name json fernet request_rules release_manifest)
    add_test(NAME fuzz.${name}
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/fuzz/run-fuzzer ${TARVELO_FUZZ_DIR}/fuzz_${name}
                     ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name} ${TARVELO_FUZZ_DIR}/corpus-${name} 20)
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 120)
  endforeach()
else()
  message(STATUS "clang not found: the fuzz targets are not built (scripts/setup installs clang)")
endif()
