# Installing and packaging. An installation is the program in bin/ and its
# resources in share/tarvelo/ (the page, the icon, the site profiles, the OCR
# models), where the program finds them at run time (lib/app_dir.h); the
# user's own files then live in the per-user data folder, never here. With
# TARVELO_PORTABLE_INSTALL everything goes into one folder beside the program
# instead (a zip that is unpacked and run where it lies), and the program
# keeps the user's files there too.
#
# `cpack -G DEB` (scripts/package-deb) makes tarvelo_<version>_amd64.deb.
include(GNUInstallDirs)

# Windows builds are shipped as such a folder (scripts/package-windows).
if(WIN32)
  set(_tarvelo_portable_default ON)
else()
  set(_tarvelo_portable_default OFF)
endif()
option(TARVELO_PORTABLE_INSTALL "Install everything into one folder beside the program (a portable zip)"
       ${_tarvelo_portable_default})
if(TARVELO_PORTABLE_INSTALL)
  set(TARVELO_PROGRAM_DESTINATION .)
  set(TARVELO_RESOURCE_DESTINATION .)
else()
  set(TARVELO_PROGRAM_DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(TARVELO_RESOURCE_DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvelo)
endif()
# Where a module that the program loads at run time goes (install(TARGETS
# <module> LIBRARY DESTINATION ${TARVELO_MODULE_DESTINATION})): beside the
# program in a portable folder, else lib/tarvelo.
if(TARVELO_PORTABLE_INSTALL)
  set(TARVELO_MODULE_DESTINATION .)
else()
  set(TARVELO_MODULE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/tarvelo)
endif()

install(TARGETS tarvelo RUNTIME DESTINATION ${TARVELO_PROGRAM_DESTINATION})

# On Windows the libraries are linked into the programs: the linker lists the
# files it read for each (<program>.link-inputs in the build folder), from
# which the zip's third-party notices name them (scripts/third-party-notices).
if(WIN32)
  foreach(program tarvelo tarvelo-release)
    target_link_options(${program} PRIVATE "LINKER:--dependency-file=${CMAKE_BINARY_DIR}/${program}.link-inputs")
  endforeach()
endif()
# The modules the program loads at run time: the Qt tray, the Secret Service
# client (where the program looks for them: platform/linux/modules.cpp).
foreach(module tarvelo_tray_qt tarvelo_keyring)
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION ${TARVELO_MODULE_DESTINATION})
  endif()
endforeach()

# Resources, at the paths the program reads them by.
install(FILES ${CMAKE_SOURCE_DIR}/tray/tarvelo.html DESTINATION ${TARVELO_RESOURCE_DESTINATION}/tray)
install(FILES ${CMAKE_SOURCE_DIR}/assets/tarvelo.ico DESTINATION ${TARVELO_RESOURCE_DESTINATION}/assets)
# The page's chart library, from where scripts/setup installed it (npm ci in
# tray/charts); the bridge serves it from tray/ of the resource folder.
set(_tarvelo_chart ${CMAKE_SOURCE_DIR}/tray/charts/node_modules/chart.js/dist/chart.umd.js)
if(EXISTS ${_tarvelo_chart})
  install(FILES ${_tarvelo_chart} DESTINATION ${TARVELO_RESOURCE_DESTINATION}/tray)
else()
  message(WARNING "tray/charts holds no chart library (scripts/setup installs it): an installation "
                  "would show its statistics without charts, and packaging stops")
endif()
# The recruiting sites' profiles (data), whichever the tree holds.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/core/sites/ DESTINATION ${TARVELO_RESOURCE_DESTINATION}/core/sites
        OPTIONAL FILES_MATCHING PATTERN "*.json")

# The OCR engine: the models, the dictionary and this system's ONNX Runtime
# (with its licence), as scripts/fetch-models unpacked them; not its headers,
# nor another system's library.
if(WIN32)
  set(_tarvelo_other_runtime linux-x64)
else()
  set(_tarvelo_other_runtime windows-x64)
endif()
# models/ may be a link to a folder elsewhere: its files are installed, not the link.
get_filename_component(_tarvelo_models ${CMAKE_SOURCE_DIR}/models REALPATH)
if(EXISTS ${_tarvelo_models}/ch_PP-OCRv4_det_infer.onnx)
  install(DIRECTORY ${_tarvelo_models}/ DESTINATION ${TARVELO_RESOURCE_DESTINATION}/models
          FILES_MATCHING
            PATTERN "*.onnx" PATTERN "ppocr_keys_v1.txt"
            PATTERN "LICENSE" PATTERN "ThirdPartyNotices.txt"
            PATTERN "*.so" PATTERN "*.dll"
            PATTERN "include" EXCLUDE
            PATTERN "${_tarvelo_other_runtime}" EXCLUDE)
else()
  message(WARNING "models/ holds no OCR models (scripts/fetch-models): an installation would read "
                  "job descriptions without OCR")
endif()

# The desktop's menu entry and the icon it shows (hicolor theme).
if(NOT WIN32 AND NOT TARVELO_PORTABLE_INSTALL)
  install(FILES ${CMAKE_SOURCE_DIR}/assets/tarvelo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 16 32 48 64)
    install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/${size}x${size}/tarvelo.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/assets/tarvelo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# ---------------------------------------------------------------- the Debian package
set(CPACK_PACKAGE_NAME tarvelo)
set(CPACK_PACKAGE_VENDOR "Tarvelo")
set(CPACK_PACKAGE_CONTACT "Tarvelo <support@tarvelo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tarvelo · AI求职助理")
set(CPACK_PACKAGE_DESCRIPTION
    "在招聘网站上找工作的桌面助手：读取屏幕上的职位描述，用你选择的 AI 服务筛选职位、匹配简历、撰写开场白，\
并按每天的时段和额度安排发送。界面是本机浏览器里的一个页面，托盘图标随时打开它；简历加密保存在本机。")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links, found by dpkg-shlibdeps; what it runs or
# reads besides: xdg-open for the browser, the CA certificates for TLS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, ca-certificates")
# Keeps the master key in the desktop's keyring instead of a key file.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
# The third-party notices (in the resource folder, where the bridge serves
# them), the machine-readable copyright file and the changelog, made on the
# staged tree (cmake/deb-docs.cmake).
set(CPACK_TARVELO_NOTICES ${CMAKE_SOURCE_DIR}/scripts/third-party-notices)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb-docs.cmake)
include(CPack)
