# Builds the two layer probes: the one that reaches down must link, the one
# that reaches up into tray/ must fail with an undefined reference to the
# shell's function.
function(build target result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${rc} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

build(layer_probe_downward rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the downward probe should link, but:\n${out}")
endif()

build(layer_probe_upward rc out)
if(rc EQUAL 0)
  message(FATAL_ERROR "a core unit that calls into tray/ linked: the layers are not enforced")
endif()
if(NOT out MATCHES "undefined reference to [`'\"]?tarvelo::tray_app::log")
  message(FATAL_ERROR "the upward probe failed, but not for the upward call:\n${out}")
endif()
message(STATUS "the upward call into tray/ fails to link, as it should")
