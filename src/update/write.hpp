#pragma once

#include <string_view>

namespace kalmora::update {

// Writes all of `bytes` to `fd` through short writes and interruptions; false on an error (errno
// tells which).
bool write_all(int fd, std::string_view bytes);

}  // namespace kalmora::update
