# Browser tests of the page: Debian's Chromium through playwright-core,
# against the built program. Skipped when Chromium or node_modules is missing.
find_program(TARVELO_NODE node)
if(TARVELO_NODE)
  add_test(NAME e2e.page
           COMMAND ${TARVELO_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/run.js
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e.page PROPERTIES
    ENVIRONMENT "TARVELO_EXE=$<TARGET_FILE:tarvelo>;TARVELO_BUILD_DIR=${CMAKE_BINARY_DIR}"
    SKIP_RETURN_CODE 77
    TIMEOUT 1800
    RUN_SERIAL TRUE)
else()
  message(STATUS "node not found: the browser tests of the page are not registered")
endif()
