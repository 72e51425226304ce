#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace kalmora::update {

// The executable's name inside a package, and beside it once installed.
inline constexpr char kExecutableName[] = "kalmora";

// Unpacking never writes more than this: a package is one program, not a bomb.
inline constexpr std::uint64_t kMaxExecutableBytes = 1ull << 30;

// Writes the `kalmora` file of the `.tar.gz` package `archive` into `out`, an open, empty file.
// Refused: absolute paths, ".." anywhere in a path, links of either kind, a `kalmora` that is not
// a plain file or comes twice, and a package without one. Other entries are not unpacked.
Result<void> unpack_executable(const std::filesystem::path& archive, int out);

}  // namespace kalmora::update
