# Run by CPack on the Debian package's staged tree, before it is packed
# (CPACK_PRE_BUILD_SCRIPTS, set in cmake/install.cmake): the third-party
# notices and the machine-readable copyright file, which
# scripts/third-party-notices makes from what the staged programs link and
# what the tree holds, and the one-entry changelog that Debian asks of every
# package.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(_stage "${CPACK_TEMPORARY_DIRECTORY}")
if(NOT EXISTS "${_stage}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/tarvelo")
  message(FATAL_ERROR "deb-docs: no staged program under ${_stage}")
endif()

execute_process(
  COMMAND "${CPACK_TARVELO_NOTICES}" deb "${_stage}" "${CPACK_PACKAGE_VERSION}" "${CPACK_PACKAGE_CONTACT}"
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "deb-docs: scripts/third-party-notices failed (${_rc})")
endif()

# The changelog of a package without a Debian revision (a native one),
# compressed as Debian's tools do it (best level, no name or time inside).
# Its date is SOURCE_DATE_EPOCH when that is set, else now.
string(TIMESTAMP _when "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_doc "${_stage}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(WRITE "${_doc}/changelog"
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) stable; urgency=medium\n\n"
  "  * Tarvelo ${CPACK_PACKAGE_VERSION}.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${_when}\n")
execute_process(COMMAND gzip -9nf "${_doc}/changelog" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "deb-docs: gzip failed (${_rc})")
endif()
