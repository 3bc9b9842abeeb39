# tarvelo.exe on Windows: a program of the graphical subsystem (no console
# window opens when it is started), with its icon, version and manifest.
set(TARVELO_RC_VERSION "${PROJECT_VERSION}.0")
string(REPLACE "." "," TARVELO_RC_VERSION_COMMAS "${TARVELO_RC_VERSION}")
set(TARVELO_RC_ICON "${CMAKE_SOURCE_DIR}/assets/tarvelo.ico")
set(TARVELO_RC_MANIFEST "${CMAKE_BINARY_DIR}/tarvelo.manifest")
configure_file(${CMAKE_SOURCE_DIR}/platform/windows/tarvelo.manifest ${TARVELO_RC_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/platform/windows/tarvelo.rc.in ${CMAKE_BINARY_DIR}/tarvelo.rc @ONLY)
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} --codepage=65001")
enable_language(RC)
target_sources(tarvelo PRIVATE ${CMAKE_BINARY_DIR}/tarvelo.rc)
set_source_files_properties(${CMAKE_BINARY_DIR}/tarvelo.rc PROPERTIES
  OBJECT_DEPENDS "${TARVELO_RC_ICON};${TARVELO_RC_MANIFEST}")
target_link_options(tarvelo PRIVATE -mwindows)
