#include "localfiles/localfiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "log/log.hpp"

namespace kalmora::localfiles {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kalmora_desktop_lib::localfiles";
constexpr std::string_view kLogPrefix = "kalmora.log";
constexpr std::int64_t kSecondsPerDay = 86'400;

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

// The Ogg file made for a recording's upload sits beside its WAV file under the same stem.
std::optional<fs::path> ogg_sibling(const fs::path& wav) {
    const auto name = wav.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return fs::path(wav).replace_extension("ogg");
}

// unlink rather than fs::remove: a missing file must be told apart, and a folder is never ours.
std::expected<void, int> unlink_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
    return {};
}

bool is_regular_following_links(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::is_regular_file(status);
}

// Rows name their files inside `recordings` by recording identifier, but the data folder may
// have been reached through another path when they were written (a symlinked home, a changed
// XDG_DATA_HOME). So a file counts as known by its bare name, its resolved location or its
// identity on disk, never only by the text of the stored path. The name decides for every live
// file, so the costlier checks are prepared only once an entry's name is unknown.
class KnownFiles {
  public:
    explicit KnownFiles(std::span<const fs::path> wav_paths) {
        for (const auto& wav : wav_paths) {
            if (wav.empty()) continue;
            paths_.push_back(wav);
            if (auto ogg = ogg_sibling(wav)) paths_.push_back(std::move(*ogg));
        }
        for (const auto& path : paths_) names_.insert(path.filename().string());
    }

    bool contains(const fs::path& entry) {
        if (names_.contains(entry.filename().string())) return true;
        prepare_locations();
        std::error_code ec;
        if (auto resolved = fs::canonical(entry, ec); !ec && resolved_.contains(resolved))
            return true;
        struct stat info {};
        return ::stat(entry.c_str(), &info) == 0 &&
               identities_.contains({info.st_dev, info.st_ino});
    }

  private:
    void prepare_locations() {
        if (locations_prepared_) return;
        locations_prepared_ = true;
        // Known files share a handful of folders: resolve each folder once.
        std::map<fs::path, fs::path> resolved_folders;
        for (const auto& path : paths_) {
            auto [folder, inserted] = resolved_folders.try_emplace(path.parent_path());
            if (inserted) {
                std::error_code ec;
                folder->second = fs::weakly_canonical(folder->first, ec);
                if (ec) folder->second.clear();
            }
            if (!folder->second.empty()) resolved_.insert(folder->second / path.filename());
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0) identities_.insert({info.st_dev, info.st_ino});
        }
    }

    std::vector<fs::path> paths_;
    std::unordered_set<std::string> names_;
    bool locations_prepared_ = false;
    std::set<fs::path> resolved_;
    std::set<std::pair<dev_t, ino_t>> identities_;
};

bool is_recording_file(const fs::path& path) {
    const auto extension = path.extension();
    return extension == ".wav" || extension == ".ogg";
}

bool is_log_file_name(const std::string& name) {
    return name.size() >= kLogPrefix.size() && name.starts_with(kLogPrefix) &&
           text::is_valid_utf8(name);
}

// Strictly older than the limit: an age of exactly `limit_seconds` is not old. Kept in whole
// seconds plus a remainder, since the limit in nanoseconds overflows 64 bits for large N.
bool older_than(std::chrono::nanoseconds age, std::int64_t limit_seconds) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(age);
    const auto seconds = static_cast<std::int64_t>(whole.count());
    return seconds > limit_seconds || (seconds == limit_seconds && age > whole);
}

}  // namespace

std::size_t remove_local_file(const fs::path& local_path) {
    if (local_path.empty()) return 0;
    std::size_t removed = 0;
    const auto remove_one = [&](const fs::path& path) {
        auto done = unlink_file(path);
        if (done) {
            ++removed;
        } else if (done.error() != ENOENT) {
            log::warn(kTarget, "localfiles.remove_failed",
                      {{"path", path}, {"error", os_error_text(done.error())}});
        }
    };
    remove_one(local_path);
    if (auto ogg = ogg_sibling(local_path)) remove_one(*ogg);
    return removed;
}

std::size_t sweep_orphan_files(const fs::path& folder, std::span<const fs::path> known_wav_paths) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    KnownFiles known(known_wav_paths);
    std::size_t removed = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto path = folder / it->path().filename();
        if (!is_recording_file(path) || !is_regular_following_links(path)) continue;
        if (known.contains(path)) continue;
        if (auto done = unlink_file(path); done) {
            log::info(kTarget, "localfiles.orphan_removed", {{"path", path}});
            ++removed;
        } else {
            log::warn(kTarget, "localfiles.orphan_remove_failed",
                      {{"path", path}, {"error", os_error_text(done.error())}});
        }
    }
    return removed;
}

std::size_t prune_logs(const fs::path& folder, std::uint32_t retention_days,
                       std::chrono::system_clock::time_point now) {
    if (retention_days == 0) return 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    const std::int64_t limit_seconds = static_cast<std::int64_t>(retention_days) * kSecondsPerDay;
    const auto now_ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
    std::size_t removed = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename();
        const auto path = folder / name;
        if (!is_log_file_name(name.string()) || !is_regular_following_links(path)) continue;
        // The entry's own time: a link in the folder ages by itself, not by what it points to.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        const std::chrono::sys_time<std::chrono::nanoseconds> modified_ns(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec));
        if (modified_ns > now_ns) continue;
        if (!older_than(now_ns - modified_ns, limit_seconds)) continue;
        if (auto done = unlink_file(path); done) {
            ++removed;
        } else {
            log::warn(kTarget, "localfiles.log_prune_failed",
                      {{"path", path}, {"error", os_error_text(done.error())}});
        }
    }
    if (removed > 0) {
        log::info(kTarget, "localfiles.logs_pruned",
                  {{"removed", removed}, {"retention_days", retention_days}});
    }
    return removed;
}

}  // namespace kalmora::localfiles
