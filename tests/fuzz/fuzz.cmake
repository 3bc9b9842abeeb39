# The fuzz targets of tests/fuzz: a build of their own with clang (when it is
# installed; scripts/setup installs it), each run on its committed seeds by
# the test command for TARVELO_FUZZ_SECONDS (5 s, to keep the whole test run
# short on two cores; longer runs with e.g. -DTARVELO_FUZZ_SECONDS=600).
set(TARVELO_FUZZ_SECONDS 5 CACHE STRING "How long the test command runs each fuzz target, in seconds")
if(NOT TARVELO_FUZZ_SECONDS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TARVELO_FUZZ_SECONDS must be a whole number of seconds, not '${TARVELO_FUZZ_SECONDS}'")
endif()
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
  # Each target's limit of resident memory, in MiB: the reader of requests
  # off the bridge's connections must keep within a small one whatever comes.
  set(TARVELO_FUZZ_RSS_request_reader 256)
  foreach(name json fernet request_rules request_reader release_manifest)
    set(rss 2048)
    if(DEFINED TARVELO_FUZZ_RSS_${name})
      set(rss ${TARVELO_FUZZ_RSS_${name}})
    endif()
    add_test(NAME fuzz.${name}
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/fuzz/run-fuzzer ${TARVELO_FUZZ_DIR}/fuzz_${name}
                     ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name} ${TARVELO_FUZZ_DIR}/corpus-${name} ${TARVELO_FUZZ_SECONDS}
                     ${rss})
    math(EXPR timeout "${TARVELO_FUZZ_SECONDS} + 120")
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT ${timeout})
  endforeach()
else()
  message(STATUS "clang not found: the fuzz targets are not built (scripts/setup installs clang)")
endif()
