# The send loop end to end under Xvfb: the real program, Chromium showing the
# tests' own recruiting site, real OCR and a fake AI provider. Each test
# program has one desktop, one browser and one program for all its cases, so
# each is registered as one test; a screen of another size is another program.
foreach(prog IN ITEMS e2e_send_loop e2e_send_loop_wide)
  if(prog STREQUAL "e2e_send_loop")
    set(cases send_loop_e2e.cpp send_loop_layouts_e2e.cpp)
    set(name e2e.send_loop)
  else()
    set(cases send_loop_wide_e2e.cpp)
    set(name e2e.send_loop_wide)
  endif()
  list(TRANSFORM cases PREPEND ${CMAKE_SOURCE_DIR}/tests/e2e/)
  add_executable(${prog} ${cases})
  target_link_libraries(${prog} PRIVATE tarvelo_core tarvelo_platform_linux tarvelo_lib
    tarvelo_test_support GTest::gmock GTest::gtest_main)
  add_dependencies(${prog} tarvelo)
  add_test(NAME ${name} COMMAND ${prog})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "TARVELO_EXE=$<TARGET_FILE:tarvelo>"
    TIMEOUT 1200
    PROCESSORS 2)
endforeach()
