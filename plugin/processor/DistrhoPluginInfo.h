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
#define DISTRHO_PLUGIN_WANT_STATE 1
// The kit then saves every state as getState gives it, not a cached copy.
#define DISTRHO_PLUGIN_WANT_FULL_STATE 1
#define DISTRHO_PLUGIN_WANT_PARAMETER_VALUE_CHANGE_REQUEST 1
// MIDI input stays off: it would add 2080 hidden VST3 MIDI-CC parameters.
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1

#endif
