#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "audio/wav_reader.hpp"
#include "base/error.hpp"
#include "rt/task.hpp"

namespace kalmora::upload {

// The comment header of every upload file: vendor "Kalmora", no user comments.
std::array<std::uint8_t, 23> opus_tags_packet();

// Encodes the WAV at `wav_path` into the Ogg Opus upload file beside it (same name, extension
// "ogg") and answers that path. Blocking. A source that can never be encoded (missing, not a WAV,
// a refused sample format, cut off after its header) is `InvalidInput`; every other failure,
// reading and writing included, is `IoError` and may pass. It streams: memory stays flat whatever
// the length. `read_block_bytes` only sizes the read buffer (tests vary it); the output is the same
// byte for byte. The file appears only once complete: a failed encoding leaves no Ogg file (an
// older one stays as it was) and no partial one.
Result<std::filesystem::path> encode_wav_to_ogg_opus(
    const std::filesystem::path& wav_path,
    std::size_t read_block_bytes = audio::kWavReadBufferBytes);

// The same on a blocking thread of the run time, so encoding never stalls its workers.
rt::Task<Result<std::filesystem::path>> encode_in_background(std::filesystem::path wav_path);

}  // namespace kalmora::upload
