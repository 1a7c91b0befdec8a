#pragma once

#include "jobs/audio.h"

#include <string>

namespace velmora {

// The user-facing refusals of writeWav24.
namespace wav_writer_messages {
inline constexpr const char* kBadArguments = "Audio o ganancia de exportacion invalido.";
inline constexpr const char* kBadSamples = "El audio generado contiene valores invalidos.";
inline constexpr const char* kCannotCreate = "No se pudo escribir el WAV en esa carpeta.";
inline constexpr const char* kNotCompleted = "No se completo la exportacion; el archivo anterior se ha conservado.";
}  // namespace wav_writer_messages

// [worker thread] Writes `audio` (interleaved stereo) times `gain` as a 44-byte
// header plus 24-bit stereo PCM at audio.sampleRate. The bytes go to a
// temporary file beside the target, which is flushed to the disk and then
// moved over the target in one step; on any failure the temporary file is
// deleted and the target keeps what it held. Throws std::runtime_error with
// one of the wav_writer_messages texts.
void writeWav24(const std::string& path, const ensemble::Audio& audio, float gain);

// [worker thread] True when the two UTF-8 paths are the same text, or both
// name existing files that the file system identifies as one (another
// spelling of the path, a hard link, a symbolic link). Throws nothing.
bool isSameFile(const std::string& a, const std::string& b);

}  // namespace velmora
