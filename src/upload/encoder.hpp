#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "error.hpp"
#include "rt/task.hpp"

namespace kalmora::upload {

// The comment header of every upload file: vendor "Kalmora", no user comments.
std::array<std::uint8_t, 23> opus_tags_packet();

// Encodes the WAV at `wav_path` into the Ogg Opus upload file beside it (same name, extension
// "ogg") and answers that path. Blocking; errors are `IoError`.
Result<std::filesystem::path> encode_wav_to_ogg_opus(const std::filesystem::path& wav_path);

// The same on a blocking thread of the run time, so encoding never stalls its workers.
rt::Task<Result<std::filesystem::path>> encode_in_background(std::filesystem::path wav_path);

}  // namespace kalmora::upload
