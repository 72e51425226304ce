/*
 * Tightens file modes in the data folder: the folder and its recordings and logs folders get 0700,
 * while database files and regular files directly inside recordings and logs get 0600. set_mode
 * stats the path first so a path that has vanished counts as done, then chmods it. Callers log any
 * other failure as a warning and carry on. create_private_dirs builds a path one component at a
 * time with mkdir 0700, accepting components that already exist as folders.
 */
#include "fsperms/fsperms.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

#include "log/log.hpp"

namespace kalmora::fsperms {
namespace {

constexpr std::string_view kTarget = "kalmora_desktop_lib::fsperms";

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

// A path that is gone by the time we look at it needs no protecting.
std::expected<void, std::string> set_mode(const std::filesystem::path& path, mode_t mode) {
    struct stat info {};
    // Only ENOENT counts as success; any other stat error, such as EACCES, comes back as text and
    // chmod is not tried.
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(os_error_text(errno));
    }
    if (::chmod(path.c_str(), mode) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

void restrict_regular_files_in(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    // An increment error ends the walk, and files already handled keep their new mode. status
    // follows links, so a link to a regular file passes and its target is changed.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code status_ec;
        const auto status = std::filesystem::status(it->path(), status_ec);
        if (status_ec || !std::filesystem::is_regular_file(status)) continue;
        restrict_permissions(it->path());
    }
}

}  // namespace

std::error_code create_private_dirs(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        // Made 0700 at once, so a new folder is never open between its creation and a later
        // permission pass.
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        const int error = errno;
        struct stat info {};
        // An existing component is accepted only if it is a folder. For "a/f/b" with f a regular
        // file, this fails at "a/f" with ENOTDIR.
        if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        return {error == EEXIST ? ENOTDIR : error, std::generic_category()};
    }
    return {};
}

void restrict_permissions(const std::filesystem::path& path) {
    if (auto done = set_mode(path, 0600); !done) {
        log::warn(kTarget, "fsperms.file_failed", {{"path", path}, {"error", done.error()}});
    }
}

void secure_database_files(const std::filesystem::path& data_dir) {
    // The empty suffix names the database file itself.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        restrict_permissions(data_dir / (std::string("kalmora.db") + suffix));
    }
}

void secure_data_dir(const std::filesystem::path& data_dir) {
    const auto recordings = data_dir / "recordings";
    const auto logs = data_dir / "logs";
    for (const auto& dir : {data_dir, recordings, logs}) {
        // A failure on one folder is logged and the remaining folders and files are still
        // processed.
        if (auto done = set_mode(dir, 0700); !done) {
            log::warn(kTarget, "fsperms.dir_failed", {{"path", dir}, {"error", done.error()}});
        }
    }
    secure_database_files(data_dir);
    restrict_regular_files_in(recordings);
    restrict_regular_files_in(logs);
}

}  // namespace kalmora::fsperms
