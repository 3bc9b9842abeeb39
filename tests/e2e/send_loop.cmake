# The send loop end to end under Xvfb: the real program, Chromium showing the
# tests' own recruiting site, real OCR and a fake AI provider. One test
# program (one desktop, one browser, one program for all its cases), so it is
# registered as one test.
add_executable(e2e_send_loop ${CMAKE_SOURCE_DIR}/tests/e2e/send_loop_e2e.cpp)
target_link_libraries(e2e_send_loop PRIVATE tarvelo_core tarvelo_platform_linux tarvelo_lib
  tarvelo_test_support GTest::gmock GTest::gtest_main)
add_dependencies(e2e_send_loop tarvelo)
add_test(NAME e2e.send_loop COMMAND e2e_send_loop)
set_tests_properties(e2e.send_loop PROPERTIES
  ENVIRONMENT "TARVELO_EXE=$<TARGET_FILE:tarvelo>"
  TIMEOUT 1200
  PROCESSORS 2)
