#pragma once

#include <span>
#include <string_view>

namespace kalmora::db {

// One migration script as it was built in: its file name and its exact bytes.
struct EmbeddedScript {
    std::string_view file_name;
    std::string_view text;
};

// The scripts of migrations/, sorted by file name (and so by version).
std::span<const EmbeddedScript> embedded_migration_scripts();

}  // namespace kalmora::db
