# The kit as our deliverables and host tests build it: a copy of the installed
# kit in the build tree with our patches (kit/patches/*.patch, in sorted
# order) applied. The installed kit stays untouched, and every target that
# includes kit code uses the same patched copy.
#
# Sets VELMORA_KIT_PATCHED_DIR, defines the INTERFACE target velmora_kit
# (include path of the patched kit plus the system libraries its wrappers
# need) and the functions velmora_add_kit_plugin() and
# velmora_add_deliverables().

set(VELMORA_KIT_PATCH_DIR "${CMAKE_SOURCE_DIR}/kit/patches")
set(VELMORA_KIT_PATCHED_DIR "${CMAKE_BINARY_DIR}/kit")

find_program(VELMORA_PATCH_PROGRAM patch)
if(NOT VELMORA_PATCH_PROGRAM)
  message(FATAL_ERROR "The 'patch' program is needed to apply kit/patches (scripts/setup installs it).")
endif()

file(GLOB _velmora_kit_patches "${VELMORA_KIT_PATCH_DIR}/*.patch")
list(SORT _velmora_kit_patches)
file(GLOB_RECURSE _velmora_kit_files LIST_DIRECTORIES false "${VELMORA_KIT_DIR}/*")
list(SORT _velmora_kit_files)

# Re-run the configure step (and with it the copy) when a patch or a kit file
# changes, or a patch is added or removed.
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_velmora_kit_patches} "${VELMORA_KIT_PATCH_DIR}" ${_velmora_kit_files})

# The fingerprint of what the copy is made from: the kit's files with their
# times and the patches' contents, in order.
set(_velmora_kit_fingerprint "kit=${VELMORA_KIT_DIR}\n")
foreach(_f IN LISTS _velmora_kit_files)
  file(TIMESTAMP "${_f}" _t "%s" UTC)
  file(SIZE "${_f}" _s)
  string(APPEND _velmora_kit_fingerprint "${_f} ${_t} ${_s}\n")
endforeach()
foreach(_p IN LISTS _velmora_kit_patches)
  file(SHA256 "${_p}" _h)
  string(APPEND _velmora_kit_fingerprint "${_p} ${_h}\n")
endforeach()
string(SHA256 _velmora_kit_fingerprint "${_velmora_kit_fingerprint}")

set(_velmora_kit_stamp "${VELMORA_KIT_PATCHED_DIR}/.velmora-kit-stamp")
set(_velmora_kit_old_fingerprint "")
if(EXISTS "${_velmora_kit_stamp}")
  file(READ "${_velmora_kit_stamp}" _velmora_kit_old_fingerprint)
endif()

if(NOT _velmora_kit_old_fingerprint STREQUAL _velmora_kit_fingerprint)
  set(_work "${CMAKE_BINARY_DIR}/kit.tmp")
  file(REMOVE_RECURSE "${_work}" "${VELMORA_KIT_PATCHED_DIR}")
  # A plain copy, not preserving times: every copied file is newer than the
  # objects built from an earlier copy, so the build redoes them.
  execute_process(COMMAND cp -R "${VELMORA_KIT_DIR}" "${_work}"
    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Could not copy the kit from '${VELMORA_KIT_DIR}': ${_err}")
  endif()
  execute_process(COMMAND chmod -R u+w "${_work}")
  foreach(_p IN LISTS _velmora_kit_patches)
    get_filename_component(_name "${_p}" NAME)
    # No fuzz: a patch that no longer matches the kit exactly must be looked
    # at, not applied somewhere near.
    execute_process(
      COMMAND "${VELMORA_PATCH_PROGRAM}" -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch -i "${_p}"
      WORKING_DIRECTORY "${_work}"
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      file(REMOVE_RECURSE "${_work}")
      message(FATAL_ERROR "Kit patch '${_name}' does not apply to the kit in '${VELMORA_KIT_DIR}':\n${_out}${_err}")
    endif()
    message(STATUS "Kit patch applied: ${_name}")
  endforeach()
  file(RENAME "${_work}" "${VELMORA_KIT_PATCHED_DIR}")
  file(WRITE "${_velmora_kit_stamp}" "${_velmora_kit_fingerprint}")
endif()
message(STATUS "Patched kit: ${VELMORA_KIT_PATCHED_DIR}")

# What every target that compiles kit code needs: the patched headers and the
# system libraries of the wrappers (dlopen for the module path, threads).
find_package(Threads REQUIRED)
add_library(velmora_kit INTERFACE)
target_include_directories(velmora_kit INTERFACE "${VELMORA_KIT_PATCHED_DIR}/distrho")
target_link_libraries(velmora_kit INTERFACE Threads::Threads ${CMAKE_DL_LIBS})

# The editor side of the kit: DGL on OpenGL with NanoVG, its window layer
# (pugl: X11 on Linux, Win32 on Windows) and the file browser, as one static library for every plug-in that
# has an editor. The file browser asks the desktop portal over D-Bus first
# (HAVE_DBUS), which is the only way it can show a save dialog on Linux, and
# falls back to its own X11 open dialog.
#
# Built from the kit's sources with our own flags: the kit's Makefiles would
# turn on fast maths, which must reach neither the processor nor the editor.
# On Windows the same sources give pugl's Win32 window layer and the common
# file dialog; only system libraries are linked.
if(NOT WIN32)
  set(OpenGL_GL_PREFERENCE LEGACY)
  find_package(OpenGL REQUIRED)
  find_package(X11 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VELMORA_DBUS REQUIRED IMPORTED_TARGET dbus-1)
  foreach(_x11_part IN ITEMS Xcursor Xext Xrandr)
    if(NOT X11_${_x11_part}_FOUND)
      message(FATAL_ERROR "lib${_x11_part} is needed by the editor's window layer (scripts/setup installs it).")
    endif()
  endforeach()
endif()

set(_dgl "${VELMORA_KIT_PATCHED_DIR}/dgl/src")
add_library(velmora_dgl STATIC
  ${_dgl}/Application.cpp ${_dgl}/ApplicationPrivateData.cpp ${_dgl}/Color.cpp
  ${_dgl}/EventHandlers.cpp ${_dgl}/Geometry.cpp ${_dgl}/ImageBase.cpp
  ${_dgl}/ImageBaseWidgets.cpp ${_dgl}/Layout.cpp ${_dgl}/Resources.cpp
  ${_dgl}/SubWidget.cpp ${_dgl}/SubWidgetPrivateData.cpp ${_dgl}/TopLevelWidget.cpp
  ${_dgl}/TopLevelWidgetPrivateData.cpp ${_dgl}/Widget.cpp ${_dgl}/WidgetPrivateData.cpp
  ${_dgl}/Window.cpp ${_dgl}/WindowPrivateData.cpp
  ${_dgl}/OpenGL.cpp ${_dgl}/NanoVG.cpp ${_dgl}/pugl.cpp)
target_include_directories(velmora_dgl
  PUBLIC "${VELMORA_KIT_PATCHED_DIR}/dgl" "${VELMORA_KIT_PATCHED_DIR}/dgl/src/pugl-upstream/include"
         "${VELMORA_KIT_PATCHED_DIR}/distrho"
  PRIVATE "${_dgl}")
# The same definitions for the library and for every file that includes the
# kit's editor headers, so both see one layout of the kit's classes.
target_compile_definitions(velmora_dgl
  PUBLIC DGL_OPENGL HAVE_OPENGL HAVE_DGL
  PRIVATE DONT_SET_USING_DGL_NAMESPACE)
if(WIN32)
  velmora_windows_dgl(velmora_dgl)
else()
  target_include_directories(velmora_dgl PUBLIC ${X11_INCLUDE_DIR} ${OPENGL_INCLUDE_DIR})
  target_compile_definitions(velmora_dgl
    PUBLIC HAVE_X11 HAVE_XCURSOR HAVE_XEXT HAVE_XSYNC HAVE_XRANDR HAVE_DBUS)
  target_link_libraries(velmora_dgl
    PUBLIC PkgConfig::VELMORA_DBUS ${OPENGL_gl_LIBRARY}
           ${X11_X11_LIB} ${X11_Xcursor_LIB} ${X11_Xext_LIB} ${X11_Xrandr_LIB} ${CMAKE_DL_LIBS})
endif()
target_link_libraries(velmora_dgl PUBLIC velmora_flags)
set_target_properties(velmora_dgl PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
# The kit's own code: its warnings are not ours to fix.
target_compile_options(velmora_dgl PRIVATE -w)

# velmora_add_kit_plugin(<name> SOURCES <processor sources...>
#                        INCLUDE_DIRS <dir holding DistrhoPluginInfo.h...>
#                        [UI_SOURCES <editor sources...>
#                         UI_INCLUDE_DIRS <dirs...>]
#                        [LINK <libraries...>] [OUTPUT_DIR <dir>])
# Builds <name>.vst3 (bundle: <name>.vst3/Contents/x86_64-linux/<name>.so)
# and <name>.clap in OUTPUT_DIR (default: the top of the build tree), as the
# targets <name>_vst3 and <name>_clap (with '-' in <name> replaced by '_').
# The processor sources are compiled once and the same objects go into both
# formats, which differ only in the kit's wrapper (distrho/DistrhoPluginMain.cpp
# compiled for the format). Sets <name>_VST3_BINARY and <name>_CLAP_BINARY in
# the caller's scope: the files a host loads.
# With UI_SOURCES (DISTRHO_PLUGIN_HAS_UI 1 in DistrhoPluginInfo.h), the editor
# sources are compiled once against the kit's editor headers, and each format
# also gets the kit's editor wrapper (distrho/DistrhoUIMain.cpp) and DGL.
function(velmora_add_kit_plugin name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR" "SOURCES;INCLUDE_DIRS;LINK;UI_SOURCES;UI_INCLUDE_DIRS" ${ARGN})
  if(NOT ARG_SOURCES OR NOT ARG_INCLUDE_DIRS)
    message(FATAL_ERROR "velmora_add_kit_plugin(${name}) needs SOURCES and INCLUDE_DIRS")
  endif()
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR "${CMAKE_BINARY_DIR}")
  endif()
  string(REPLACE "-" "_" _id "${name}")
  string(TOLOWER "${_id}" _id)

  add_library(${_id}_objects OBJECT ${ARG_SOURCES})
  target_include_directories(${_id}_objects PUBLIC ${ARG_INCLUDE_DIRS})
  target_link_libraries(${_id}_objects PUBLIC velmora_core velmora_kit ${ARG_LINK})
  set_target_properties(${_id}_objects PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  if(ARG_UI_SOURCES)
    add_library(${_id}_ui_objects OBJECT ${ARG_UI_SOURCES})
    target_include_directories(${_id}_ui_objects PUBLIC ${ARG_UI_INCLUDE_DIRS} ${ARG_INCLUDE_DIRS})
    target_link_libraries(${_id}_ui_objects PUBLIC velmora_core velmora_kit velmora_dgl ${ARG_LINK})
    set_target_properties(${_id}_ui_objects PROPERTIES
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()

  set(_vst3_bundle "${ARG_OUTPUT_DIR}/${name}.vst3")
  foreach(_format IN ITEMS vst3 clap)
    string(TOUPPER "${_format}" _upper)
    set(_target "${_id}_${_format}")
    add_library(${_target} MODULE "${VELMORA_KIT_PATCHED_DIR}/distrho/DistrhoPluginMain.cpp")
    target_compile_definitions(${_target} PRIVATE "DISTRHO_PLUGIN_TARGET_${_upper}")
    target_link_libraries(${_target} PRIVATE ${_id}_objects)
    if(ARG_UI_SOURCES)
      target_sources(${_target} PRIVATE "${VELMORA_KIT_PATCHED_DIR}/distrho/DistrhoUIMain.cpp")
      target_link_libraries(${_target} PRIVATE ${_id}_ui_objects velmora_dgl)
    endif()
    target_link_libraries(${_target} PUBLIC velmora_core)
    set_target_properties(${_target} PROPERTIES
      PREFIX "" OUTPUT_NAME "${name}"
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    if(WIN32)
      # A DLL exports only the kit's dllexport entry points.
      velmora_windows_kit_module(${_target})
    else()
      # Only the format's entry points are exported; a missing symbol is a link
      # error here, not a failure to load in a host.
      target_link_options(${_target} PRIVATE
        "LINKER:--version-script=${VELMORA_KIT_PATCHED_DIR}/utils/symbols/${_format}.version"
        "LINKER:--no-undefined")
      set_target_properties(${_target} PROPERTIES
        LINK_DEPENDS "${VELMORA_KIT_PATCHED_DIR}/utils/symbols/${_format}.version")
    endif()
  endforeach()

  # The VST3 bundle's binary: Contents/x86_64-linux/<name>.so, or on Windows
  # Contents/x86_64-win/<name>.vst3 (a DLL).
  if(WIN32)
    set(_vst3_arch "x86_64-win")
    set(_vst3_suffix ".vst3")
  else()
    set(_vst3_arch "x86_64-linux")
    set(_vst3_suffix ".so")
  endif()
  set_target_properties(${_id}_vst3 PROPERTIES
    SUFFIX "${_vst3_suffix}"
    LIBRARY_OUTPUT_DIRECTORY "${_vst3_bundle}/Contents/${_vst3_arch}")
  set_target_properties(${_id}_clap PROPERTIES
    SUFFIX ".clap"
    LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")

  set(${name}_VST3_BINARY "${_vst3_bundle}/Contents/${_vst3_arch}/${name}${_vst3_suffix}" PARENT_SCOPE)
  set(${name}_CLAP_BINARY "${ARG_OUTPUT_DIR}/${name}.clap" PARENT_SCOPE)
endfunction()

# velmora_add_deliverables(SOURCES <processor sources...>
#                          INCLUDE_DIRS <dir holding DistrhoPluginInfo.h...>
#                          UI_SOURCES <editor sources...> UI_INCLUDE_DIRS <dirs...>
#                          [LINK <libraries...>])
# The shipped plug-ins: Velmora-Master.vst3 and Velmora-Master.clap at the top
# of the build tree (targets velmora_master_vst3 and velmora_master_clap).
# Sets VELMORA_VST3_BINARY and VELMORA_CLAP_BINARY for the host tests.
function(velmora_add_deliverables)
  velmora_add_kit_plugin(Velmora-Master ${ARGN})
  set(VELMORA_VST3_BINARY "${Velmora-Master_VST3_BINARY}" PARENT_SCOPE)
  set(VELMORA_CLAP_BINARY "${Velmora-Master_CLAP_BINARY}" PARENT_SCOPE)
endfunction()
