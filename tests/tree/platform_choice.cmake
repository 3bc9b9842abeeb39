# Configures the project with each refused TARVELO_PLATFORM and checks the
# message; then the in-memory platform, which needs neither X11 nor Qt.
file(REMOVE_RECURSE ${WORK_DIR})

function(configure name platform result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${name}
                          -DTARVELO_PLATFORM=${platform} -DTARVELO_BUILD_TESTS=OFF -DTARVELO_BUILD_BENCH=OFF
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${rc} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

configure(bogus macos rc out)
if(rc EQUAL 0 OR NOT out MATCHES "TARVELO_PLATFORM is \"macos\"; choose one of: linux, windows, fake")
  message(FATAL_ERROR "an unknown platform was not refused by name:\n${out}")
endif()

configure(windows windows rc out)
if(rc EQUAL 0 OR NOT out MATCHES "The Windows layer \\(platform/windows\\) is built with the mingw-w64")
  message(FATAL_ERROR "the windows platform, chosen without the cross toolchain, did not name it:\n${out}")
endif()

configure(fake fake rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fake platform did not configure:\n${out}")
endif()
file(STRINGS ${WORK_DIR}/fake/CMakeCache.txt cache)
foreach(line ${cache})
  if(line MATCHES "^(X11_X11_LIB|Qt6_DIR|LIBSECRET_FOUND)[:=]")
    message(FATAL_ERROR "the fake platform looked for a Linux desktop library: ${line}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "platform choices: refused by name, windows only with its toolchain, fake without X11 and Qt")
