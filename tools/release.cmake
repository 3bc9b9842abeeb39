# Signed releases: the maker's signing tool, and for the tests a variant of
# the program that trusts a throw-away key generated in the build folder.

if(NOT TARVELO_UPDATE_PUBKEY STREQUAL "" AND NOT TARVELO_UPDATE_PUBKEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TARVELO_UPDATE_PUBKEY must be 64 hex digits (tarvelo-release keygen prints it)")
endif()
string(LENGTH "${TARVELO_UPDATE_PUBKEY}" _tarvelo_key_len)
if(NOT _tarvelo_key_len EQUAL 0 AND NOT _tarvelo_key_len EQUAL 64)
  message(FATAL_ERROR "TARVELO_UPDATE_PUBKEY must be 64 hex digits, not ${_tarvelo_key_len}")
endif()
if(_tarvelo_key_len EQUAL 0)
  message(STATUS "TARVELO_UPDATE_PUBKEY is empty: this build never applies updates")
endif()

add_executable(tarvelo-release ${CMAKE_SOURCE_DIR}/tools/tarvelo_release.cpp
  ${CMAKE_SOURCE_DIR}/core/release_manifest.cpp)
target_link_libraries(tarvelo-release PRIVATE tarvelo_platform_common tarvelo_lib OpenSSL::Crypto)
set_target_properties(tarvelo-release PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(TARVELO_BUILD_TESTS)
  # A key pair made by the tool itself at build time; the private key stays in
  # the build folder.
  set(TARVELO_TESTKEY_DIR ${CMAKE_BINARY_DIR}/release-testkey)
  set(_tarvelo_testkey_script ${TARVELO_TESTKEY_DIR}/make_main.cmake)
  file(MAKE_DIRECTORY ${TARVELO_TESTKEY_DIR})
  file(WRITE ${_tarvelo_testkey_script} [=[
file(READ "${HEX_FILE}" hex)
string(STRIP "${hex}" hex)
file(WRITE "${OUT}" "// Generated for the tests: the program, trusting a throw-away update key.
#include \"core/updater.h\"
#include \"tray/tray_app.h\"

int main(int argc, char** argv) {
  tarvelo::updater::TrustedKeyOverride key(\"${hex}\");
  return tarvelo::tray_app::main(argc, argv);
}
")
]=])
  add_custom_command(
    OUTPUT ${TARVELO_TESTKEY_DIR}/private.pem ${TARVELO_TESTKEY_DIR}/public.hex
           ${TARVELO_TESTKEY_DIR}/testkey_main.cpp
    COMMAND ${CMAKE_COMMAND} -E rm -f ${TARVELO_TESTKEY_DIR}/private.pem ${TARVELO_TESTKEY_DIR}/public.hex
    # The target's name: a cross build runs the tool through its emulator.
    COMMAND tarvelo-release keygen ${TARVELO_TESTKEY_DIR}/private.pem
            ${TARVELO_TESTKEY_DIR}/public.hex
    COMMAND ${CMAKE_COMMAND} -DHEX_FILE=${TARVELO_TESTKEY_DIR}/public.hex
            -DOUT=${TARVELO_TESTKEY_DIR}/testkey_main.cpp -P ${_tarvelo_testkey_script}
    DEPENDS tarvelo-release ${_tarvelo_testkey_script}
    COMMENT "Generating a throw-away update key for the tests"
    VERBATIM)
  add_executable(tarvelo_testkey ${TARVELO_TESTKEY_DIR}/testkey_main.cpp)
  target_link_libraries(tarvelo_testkey PRIVATE tarvelo_tray tarvelo_core ${TARVELO_PLATFORM_TARGET})
  set_target_properties(tarvelo_testkey PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

  # The test targets are defined after this file; wire them up at the end.
  function(_tarvelo_release_wire_tests)
    if(TARGET unit_test_updater)
      add_dependencies(unit_test_updater tarvelo-release)
      tarvelo_native_path(_tarvelo_release_tool "$<TARGET_FILE:tarvelo-release>")
      target_compile_definitions(unit_test_updater PRIVATE TARVELO_RELEASE_TOOL="${_tarvelo_release_tool}")
    endif()
    if(TARGET integration_test_update_restart)
      add_dependencies(integration_test_update_restart tarvelo-release tarvelo_testkey)
      target_compile_definitions(integration_test_update_restart PRIVATE
        TARVELO_RELEASE_TOOL="$<TARGET_FILE:tarvelo-release>"
        TARVELO_TESTKEY_EXE="$<TARGET_FILE:tarvelo_testkey>"
        TARVELO_TESTKEY_PRIVATE="${TARVELO_TESTKEY_DIR}/private.pem")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tarvelo_release_wire_tests)
endif()
