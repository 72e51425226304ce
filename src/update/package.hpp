#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace kalmora::update {

// The executable's name inside a package, and beside it once installed.
inline constexpr char kExecutableName[] = "kalmora";

// Unpacking never writes more than this: a package is one program, not a bomb.
inline constexpr std::uint64_t kMaxExecutableBytes = 1ull << 30;

// Writes the `kalmora` file of the `.tar.gz` package open at `archive` (read from its start) into
// `out`, an open, empty file. Refused: absolute paths, ".." anywhere in a path, links of either
// kind, a `kalmora` that is not a plain file or comes twice, one that would reach past
// `kMaxExecutableBytes` (holes of a sparse entry count), and a package without one. Other entries
// are not unpacked.
Result<void> unpack_executable(int archive, int out);

}  // namespace kalmora::update
