# Tests of the tree's shape: no OS call outside platform/<os>/, includes that
# point down the layers only, paths turned into text through one helper, an
# upward arrow that fails to link, and the platform choice of CMake.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(check os-calls includes paths)
  add_test(NAME tree.${check}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tree/check_tree.py ${CMAKE_SOURCE_DIR} ${check})
endforeach()

# Two probes placed in the core layer, linked as the core layer's check links
# it (whole, with lib and the contract only). They are not part of the build;
# the test builds them and expects the upward one to fail.
foreach(direction upward downward)
  add_library(tarvelo_probe_${direction} STATIC EXCLUDE_FROM_ALL
    ${CMAKE_SOURCE_DIR}/tests/tree/probe_${direction}.cpp)
  # It compiles as if it were of the core; only the link is refused.
  target_link_libraries(tarvelo_probe_${direction} PUBLIC tarvelo_lib)
  target_compile_definitions(tarvelo_probe_${direction} PRIVATE
    $<TARGET_PROPERTY:tarvelo_tray,INTERFACE_COMPILE_DEFINITIONS>)
  add_executable(layer_probe_${direction} EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/tree/layer_check_main.cpp)
  target_link_libraries(layer_probe_${direction} PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,tarvelo_probe_${direction}>" tarvelo_core tarvelo_platform_fake)
endforeach()
add_test(NAME tree.upward_use_fails_to_link
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -P ${CMAKE_SOURCE_DIR}/tests/tree/upward_use.cmake)
set_tests_properties(tree.upward_use_fails_to_link PROPERTIES TIMEOUT 600)

# TARVELO_PLATFORM: anything but the three choices is refused by name, and
# windows without the cross toolchain names it.
add_test(NAME tree.platform_choice
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/platform-choice
                 -P ${CMAKE_SOURCE_DIR}/tests/tree/platform_choice.cmake)
set_tests_properties(tree.platform_choice PROPERTIES TIMEOUT 600)
