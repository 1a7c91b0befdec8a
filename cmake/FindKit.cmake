# Locates the plug-in kit (DPF 1.6 from Debian's dpf-source package).
set(VELMORA_KIT_DIR "/usr/share/dpf" CACHE PATH "Installed DPF kit (Debian package dpf-source)")
if(NOT EXISTS "${VELMORA_KIT_DIR}/distrho/DistrhoPlugin.hpp"
   OR NOT EXISTS "${VELMORA_KIT_DIR}/distrho/DistrhoPluginMain.cpp")
  message(FATAL_ERROR
    "The DPF plug-in kit was not found in '${VELMORA_KIT_DIR}'.\n"
    "Install it with 'scripts/setup' (Debian package dpf-source), or pass "
    "-DVELMORA_KIT_DIR=<path>, or configure with -DVELMORA_BUILD_PLUGINS=OFF "
    "to build only the host-free core, tests and benchmarks.")
endif()
message(STATUS "DPF kit: ${VELMORA_KIT_DIR}")
