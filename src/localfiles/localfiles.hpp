#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace kalmora::localfiles {

// Removes a recording's WAV file and its Ogg sibling; returns how many were removed (0 to 2).
// Files already gone are no failure; other failures are logged, never returned.
std::size_t remove_local_file(const std::filesystem::path& local_path);

// Removes every `.wav` and `.ogg` regular file directly inside `folder` that is not one of
// `known_wav_paths` or their Ogg siblings; returns how many were removed.
std::size_t sweep_orphan_files(const std::filesystem::path& folder,
                               std::span<const std::filesystem::path> known_wav_paths);

// Removes the "kalmora.log*" files in `folder` last modified more than `retention_days` days
// before `now`; 0 days keeps everything. Returns how many were removed.
std::size_t prune_logs(
    const std::filesystem::path& folder, std::uint32_t retention_days,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kalmora::localfiles
