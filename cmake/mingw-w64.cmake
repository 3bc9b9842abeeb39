# Cross toolchain for 64-bit Windows on Debian: mingw-w64 with POSIX threads
# (std::thread, std::mutex and std::condition_variable need them), statically
# linked, so a program runs with nothing beside it but the DLLs Windows has.
# Test programs run through Wine (see cmake/wine-run).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The libraries that Debian does not ship for mingw (OpenSSL libcrypto, OpenCV
# core/imgproc, GoogleTest, the full cpp-httplib header, SQLite, and a staged
# copy of nlohmann/json) are built by scripts/setup-windows into a cache
# folder outside the clone: $TARVELO_WIN_CACHE, else
# ${XDG_CACHE_HOME:-$HOME/.cache}/tarvelo-windows. find_package, find_library
# and pkg-config look there and in the mingw sysroot only, never in the host's
# /usr, so a Linux header or library cannot slip into the Windows build.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TARVELO_MINGW_TRIPLE x86_64-w64-mingw32)
set(TARVELO_MINGW_SYSROOT /usr/${TARVELO_MINGW_TRIPLE})

set(CMAKE_C_COMPILER ${TARVELO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVELO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVELO_MINGW_TRIPLE}-windres)

# The dependency cache. Try-compile projects re-read this file without the
# cache, hence the variable is handed on to them.
if(NOT TARVELO_WIN_CACHE)
  if(DEFINED ENV{TARVELO_WIN_CACHE} AND NOT "$ENV{TARVELO_WIN_CACHE}" STREQUAL "")
    set(TARVELO_WIN_CACHE "$ENV{TARVELO_WIN_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(TARVELO_WIN_CACHE "$ENV{XDG_CACHE_HOME}/tarvelo-windows")
  else()
    set(TARVELO_WIN_CACHE "$ENV{HOME}/.cache/tarvelo-windows")
  endif()
endif()
set(TARVELO_WIN_CACHE "${TARVELO_WIN_CACHE}" CACHE PATH
    "Folder of the Windows dependencies built by scripts/setup-windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVELO_WIN_CACHE)

set(TARVELO_WIN_DEPS openssl opencv googletest cpp-httplib sqlite nlohmann_json)
set(CMAKE_FIND_ROOT_PATH ${TARVELO_MINGW_SYSROOT})
foreach(dep IN LISTS TARVELO_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${TARVELO_WIN_CACHE}/${dep}")
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config: the same roots, nothing of the host.
set(_tarvelo_pc "${TARVELO_MINGW_SYSROOT}/lib/pkgconfig")
foreach(dep IN LISTS TARVELO_WIN_DEPS)
  string(APPEND _tarvelo_pc ":${TARVELO_WIN_CACHE}/${dep}/lib/pkgconfig")
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} "${_tarvelo_pc}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
unset(_tarvelo_pc)

# Static everywhere: the static libcrypto (FindOpenSSL then adds ws2_32 and
# crypt32), the static zlib of libz-mingw-w64-dev (its libz.dll.a names a DLL
# that Debian does not ship), and libstdc++, libgcc and libwinpthread linked
# into each program.
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs (ctest, gtest_discover_tests) run through Wine. cmake/wine-run
# keeps one Wine prefix per build folder and a wineserver that outlives each
# test program for a while, so a program starts in about 0.1 s.
set(TARVELO_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH
    "Wine prefix that the test programs of this build run in")
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine-run;--prefix;${TARVELO_WINE_PREFIX}")
