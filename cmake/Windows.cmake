# What the Windows (mingw-w64) cross build adds to the common build: a
# statically linked runtime, GoogleTest built from Debian's sources with the
# cross compiler, and wine64 as the way every built program is run here
# (tests, test discovery, benchmarks).
#
# Included from the top-level CMakeLists.txt when WIN32 is set, before any
# target is created.

# Static C and C++ runtimes and winpthread: the deliverables load on a Windows
# machine without any mingw DLL, and the test programs run under wine without
# a DLL search path. Only system DLLs remain (scripts/check-windows-build
# verifies that with objdump -p).
add_link_options(-static -static-libgcc -static-libstdc++)

# Hosts may call into the plug-in with a stack aligned to 4 bytes only (the kit
# builds its Windows binaries the same way); SSE code then still finds its
# 16-byte spills aligned.
add_compile_options(-mstackrealign)

# wine64 from Debian (scripts/setup installs it). The prefix lives in the build
# tree and is created once, by the first program run (a lock keeps parallel
# test runs from creating it twice).
find_program(VELMORA_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine NO_DEFAULT_PATH)
find_program(VELMORA_WINE64 NAMES wine64)
if(NOT VELMORA_WINE64)
  message(WARNING "wine64 was not found (scripts/setup installs it): the Windows programs can be built but not run.")
else()
  get_filename_component(_velmora_wine_dir "${VELMORA_WINE64}" DIRECTORY)
  set(VELMORA_WINE_PREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  set(VELMORA_WINE_RUN "${CMAKE_BINARY_DIR}/wine-run")
  file(WRITE "${VELMORA_WINE_RUN}" "#!/bin/sh
# Runs a Windows program of this build under wine64 (written by cmake/Windows.cmake).
export WINEPREFIX='${VELMORA_WINE_PREFIX}'
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml='
export PATH=\"$PATH:${_velmora_wine_dir}\"
if [ ! -f \"$WINEPREFIX/system.reg\" ]; then
  flock '${VELMORA_WINE_PREFIX}.lock' sh -c '[ -f \"$WINEPREFIX/system.reg\" ] || \"${VELMORA_WINE64}\" wineboot -i >/dev/null 2>&1'
fi
exec '${VELMORA_WINE64}' \"$@\"
")
  file(CHMOD "${VELMORA_WINE_RUN}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VELMORA_WINE_RUN}")
  message(STATUS "Windows programs run with ${VELMORA_WINE_RUN} (prefix ${VELMORA_WINE_PREFIX})")
endif()

# A path of the build tree as the Windows programs see it under wine: wine maps
# the Unix root to drive Z: (forward slashes are kept; the programs take both).
function(velmora_windows_path out path)
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

# GoogleTest for the cross build: Debian's libgtest-dev holds Linux libraries
# only, but its googletest package ships the sources in /usr/src/googletest.
macro(velmora_windows_gtest)
  set(VELMORA_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for the cross build (Debian package googletest)")
  if(NOT EXISTS "${VELMORA_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found in '${VELMORA_GTEST_SOURCE_DIR}' (scripts/setup installs googletest).")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory("${VELMORA_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endmacro()

# The link settings of one kit plug-in DLL (called by velmora_add_kit_plugin):
# no "lib" prefix, every symbol resolved at link time, and the system
# libraries the kit's Windows wrappers call.
function(velmora_windows_kit_module target)
  target_link_options(${target} PRIVATE "LINKER:--no-undefined")
endfunction()

# The Windows side of the kit's editor library (called from cmake/Kit.cmake):
# pugl's Win32 backend with WGL, the common file dialog, and the system
# libraries the kit's own Makefiles link for it.
function(velmora_windows_dgl target)
  target_link_libraries(${target} PUBLIC opengl32 gdi32 comdlg32 user32)
endfunction()
