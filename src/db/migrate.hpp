#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace kalmora::db {

using Sha384 = std::array<std::uint8_t, 48>;

Sha384 sha384(std::string_view bytes);

struct Migration {
    std::int64_t version;
    std::string description;
    std::string_view sql;  // exactly as built in: the checksum covers every byte
    Sha384 checksum;
};

// The scripts built in from migrations/, in ascending version order. Their file names are
// "<version>_<description with underscores>.sql".
const std::vector<Migration>& built_in_migrations();

// Checks the bookkeeping table against `migrations` and applies the ones not yet recorded, each
// in its own transaction together with its bookkeeping row. Bookkeeping that disagrees (a
// migration not completed, a version not among `migrations`, a changed checksum) fails before
// anything is applied; a failing script is rolled back and those before it stay applied.
Result<void> run_migrations(Connection& connection, std::span<const Migration> migrations);

}  // namespace kalmora::db
