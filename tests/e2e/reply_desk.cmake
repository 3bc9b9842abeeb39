# The reply desk end to end under Xvfb: Chromium showing the tests' own
# recruiting site's message pages, real OCR, the real pointer. One test
# program (one desktop, one browser for all its cases), registered as one
# test.
add_executable(e2e_reply_desk ${CMAKE_SOURCE_DIR}/tests/e2e/reply_desk_e2e.cpp)
target_link_libraries(e2e_reply_desk PRIVATE tarvelo_core tarvelo_platform_linux tarvelo_lib
  tarvelo_test_support GTest::gmock GTest::gtest_main)
add_dependencies(e2e_reply_desk tarvelo)
add_test(NAME e2e.reply_desk COMMAND e2e_reply_desk)
set_tests_properties(e2e.reply_desk PROPERTIES
  ENVIRONMENT "TARVELO_EXE=$<TARGET_FILE:tarvelo>"
  TIMEOUT 900
  PROCESSORS 2)
