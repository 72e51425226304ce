#pragma once

#include <filesystem>
#include <system_error>

namespace kalmora::fsperms {

// Like `mkdir -p`, but every folder it makes is 0700 from the start rather than after the next
// permission pass. Existing folders keep their mode.
std::error_code create_private_dirs(const std::filesystem::path& path);

// Sets mode 0600 on `path` (following symbolic links). A missing path is no failure; any other
// failure is logged, never returned.
void restrict_permissions(const std::filesystem::path& path);

// Makes the data folder, its `recordings` and `logs` folders 0700 and every database file and
// every regular file directly inside `recordings` and `logs` 0600. Subfolders are not entered.
void secure_data_dir(const std::filesystem::path& data_dir);

// Mode 0600 on `kalmora.db` and its "-wal" and "-shm" files, where they exist.
void secure_database_files(const std::filesystem::path& data_dir);

}  // namespace kalmora::fsperms
