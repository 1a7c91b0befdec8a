#ifndef DISTRHO_PLUGIN_INFO_H_INCLUDED
#define DISTRHO_PLUGIN_INFO_H_INCLUDED

// The one identity file of the plug-in: the kit reads its build configuration
// from here for every format.

#define DISTRHO_PLUGIN_NAME    "Velmora Master"
#define DISTRHO_PLUGIN_BRAND   "Velmora"   /* the window class is "Velmora-Velmora Master" */
#define DISTRHO_PLUGIN_URI     "urn:velmora:master"
#define DISTRHO_PLUGIN_CLAP_ID "audio.velmora.master"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "mastering", "compressor", "equalizer", "stereo"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Mastering|Dynamics|EQ"
// The maker's four-character brand id, next to the plug-in's own "Vem1"
// (getUniqueId). This kit reads neither macro: its VST3 class ids are
// {"DPF ", kind, getUniqueId(), 0}, and putting the brand id in them would
// change the ids that hosts keep in saved projects and plug-in caches.
#define DISTRHO_PLUGIN_BRAND_ID Velm

#define DISTRHO_PLUGIN_NUM_INPUTS  2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2

#define DISTRHO_PLUGIN_HAS_UI 1
#define DISTRHO_UI_USE_NANOVG 1
#define DISTRHO_UI_USER_RESIZABLE 1
#define DISTRHO_UI_DEFAULT_WIDTH 840
#define DISTRHO_UI_DEFAULT_HEIGHT 610

#define DISTRHO_PLUGIN_WANT_DIRECT_ACCESS 1
#define DISTRHO_PLUGIN_WANT_LATENCY 1
#define DISTRHO_PLUGIN_WANT_PROGRAMS 1
// Program i selects proposal i, which is parameter `style` (index 11): the
// VST3 "Current Program" is that parameter's value (kit patch 12).
#define DISTRHO_PLUGIN_PROGRAM_PARAMETER_INDEX 11
#define DISTRHO_PLUGIN_WANT_STATE 1
// The kit then saves every state as getState gives it, not a cached copy.
#define DISTRHO_PLUGIN_WANT_FULL_STATE 1
#define DISTRHO_PLUGIN_WANT_PARAMETER_VALUE_CHANGE_REQUEST 1
// MIDI input stays off: it would add 2080 hidden VST3 MIDI-CC parameters.
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1

#endif
