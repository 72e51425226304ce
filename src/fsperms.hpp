#pragma once

#include <filesystem>

namespace kalmora::fsperms {

// Sets mode 0600 on `path` (following symbolic links). A missing path is no failure; any other
// failure is logged, never returned.
void restrict_permissions(const std::filesystem::path& path);

// Makes the data folder, its `recordings` and `logs` folders 0700 and every database file and
// every regular file directly inside `recordings` and `logs` 0600. Subfolders are not entered.
void secure_data_dir(const std::filesystem::path& data_dir);

}  // namespace kalmora::fsperms
