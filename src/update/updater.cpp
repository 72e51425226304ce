/*
 * Checks for an update and installs it over the running program. check() fetches the manifest from
 * the address built by check_url and returns it only when it offers a newer version.
 * download_and_install() downloads the package into a sealed in-memory file and verifies its
 * minisign signature. It then requires the trusted comment to name this release and architecture,
 * unpacks the program into a private TempFile beside the executable, syncs it to disk and renames
 * it over the executable. Both first require ready(), and the install asks twice whether a
 * recording runs.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/machine.hpp"
#include "update/minisign.hpp"
#include "update/package.hpp"
#include "update/write.hpp"

namespace kalmora::update {

namespace {

std::string system_text(int error) {
    return std::generic_category().message(error);
}

// A private file in `folder`, removed again unless it was renamed into place.
class TempFile {
  public:
    // mkostemp replaces the six Xs in place, so `pattern` then holds the real name. The file lies
    // in the program's own folder, so the later rename stays on one file system.
    static Result<TempFile> create(const std::filesystem::path& folder, std::string_view prefix) {
        std::string pattern = (folder / fmt::format("{}XXXXXX", prefix)).string();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
        if (fd < 0) {
            return std::unexpected(
                AppError::io(fmt::format("Im Programmordner {} lässt sich keine Datei anlegen: {}",
                                         folder.string(), system_text(errno))));
        }
        return TempFile(std::move(pattern), fd);
    }
    // The moved-from object keeps an empty path and fd -1, so its destructor neither closes nor
    // unlinks what this object now owns.
    TempFile(TempFile&& other) noexcept
        : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
        other.path_.clear();
    }
    TempFile& operator=(TempFile&&) = delete;
    // An install that stops anywhere leaves no file behind: the path is unlinked unless
    // rename_over has cleared it.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // Written through to the disk, so a crash after a rename keeps the whole file.
    Result<void> finish(mode_t mode) {
        // The mode is set before the sync, so the renamed file is executable from the moment it
        // appears.
        if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) {
            const int error = errno;
            return std::unexpected(AppError::io(fmt::format("{} lässt sich nicht schreiben: {}",
                                                            path_.string(), system_text(error))));
        }
        return {};
    }

    Result<void> rename_over(const std::filesystem::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return std::unexpected(AppError::io(fmt::format("{} lässt sich nicht ersetzen: {}",
                                                            target.string(), system_text(errno))));
        }
        // Cleared at once: the file is now the executable and must not be unlinked by the
        // destructor, which still closes the descriptor.
        path_.clear();
        // The rename itself reaches the disk with its folder.
        if (const int folder =
                ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
        return {};
    }

  private:
    TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_;
};

// The downloaded package, held in memory rather than beside the program. Once sealed, its bytes
// cannot change, not by anyone who reaches the file through /proc either: the bytes unpacked are
// the bytes verified.
class SealedPackage {
  public:
    static Result<SealedPackage> create() {
        // memfd_create gives a file with no name in any folder; MFD_ALLOW_SEALING is needed for
        // seal() to add seals later.
        const int fd = ::memfd_create("kalmora-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) {
            return std::unexpected(AppError::io(
                fmt::format("Das Update lässt sich nicht speichern: {}", system_text(errno))));
        }
        return SealedPackage(fd);
    }
    SealedPackage(SealedPackage&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SealedPackage& operator=(SealedPackage&&) = delete;
    ~SealedPackage() {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd() const { return fd_; }

    Result<void> seal() {
        // F_SEAL_SEAL blocks any further change to the seals, so with SHRINK, GROW and WRITE the
        // content stays fixed until the descriptor closes.
        if (::fcntl(fd_, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) !=
            0) {
            return std::unexpected(AppError::io(
                fmt::format("Das Update lässt sich nicht versiegeln: {}", system_text(errno))));
        }
        return {};
    }

  private:
    explicit SealedPackage(int fd) : fd_(fd) {}

    int fd_;
};

constexpr std::string_view kTarget = "linux";
constexpr std::string_view kPackagePrefix = ".kalmora-update-";
constexpr std::string_view kProgramPrefix = ".kalmora-new-";

// The signature binds the bytes to the release key; its trusted comment binds them to one release
// and machine ("file:" + this name, as minisign writes it), so neither an older signed package nor
// another processor's is installed in place of the one announced.
Result<void> require_announced_package(std::string_view trusted_comment, std::string_view version) {
    // Example: version 1.3.0, with machine_architecture() giving x86_64, expects
    // "file:kalmora-1.3.0-linux-x86_64.tar.gz".
    const auto expected =
        fmt::format("file:kalmora-{}-{}-{}.tar.gz", version, kTarget, machine_architecture());
    // The trusted comment is split at tabs and each field is compared whole. `start <= size` also
    // tests the last field, after which `start` passes the size and the loop ends.
    for (std::size_t start = 0; start <= trusted_comment.size();) {
        auto end = trusted_comment.find('\t', start);
        if (end == std::string_view::npos) end = trusted_comment.size();
        if (trusted_comment.substr(start, end - start) == expected) return {};
        start = end + 1;
    }
    return std::unexpected(AppError::api(
        fmt::format("Das signierte Paket ist nicht das angekündigte Update {} für {}: es wird "
                    "nicht installiert.",
                    version, machine_architecture())));
}

AppError unreachable(const std::string& why) {
    return AppError::api(fmt::format("Der Update-Server ist nicht erreichbar: {}", why));
}

AppError too_large(std::uint64_t limit) {
    return AppError::api(
        fmt::format("Das Update ist größer als {} MiB und wird nicht geladen.", limit >> 20));
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

}  // namespace

AppError recording_refusal() {
    return AppError::invalid_input("Update erst nach der Aufnahme installieren.");
}

UpdaterConfig UpdaterConfig::built_in() {
    UpdaterConfig config;
    config.endpoint = KALMORA_UPDATE_ENDPOINT;
    config.public_key = KALMORA_UPDATE_PUBKEY;
#ifdef KALMORA_UPDATE_TEST_OVERRIDE
    // Only builds compiled with KALMORA_UPDATE_TEST_OVERRIDE read these variables, and an empty
    // variable keeps the built-in value.
    if (const char* endpoint = std::getenv("KALMORA_TEST_UPDATE_ENDPOINT"); endpoint && *endpoint)
        config.endpoint = endpoint;
    if (const char* key = std::getenv("KALMORA_TEST_UPDATE_PUBKEY"); key && *key)
        config.public_key = key;
#endif
    return config;
}

std::string check_url(const UpdaterConfig& config) {
    std::string url = config.endpoint;
    replace_all(url, "{{target}}", kTarget);
    replace_all(url, "{{arch}}", machine_architecture());
    replace_all(url, "{{current_version}}", config.current_version);
    return url;
}

Result<std::filesystem::path> running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // On Linux the link target ends in " (deleted)" once the file was removed or replaced, and
    // then there is no program file to replace.
    if (error || path.string().ends_with(" (deleted)")) {
        return std::unexpected(AppError::io("Die Programmdatei lässt sich nicht bestimmen."));
    }
    return path;
}

void remove_leftovers(const std::filesystem::path& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        // Only names with the two temporary prefixes are considered. lstat does not follow links,
        // so only regular files owned by this user are removed, and an error listing the folder
        // leaves everything as it is.
        if (!name.starts_with(kPackagePrefix) && !name.starts_with(kProgramPrefix)) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == ::geteuid()) {
            ::unlink(entry.path().c_str());
        }
    }
}

Updater::Updater(UpdaterConfig config, std::shared_ptr<api::HttpClient> http,
                 std::filesystem::path executable)
    : config_(std::move(config)), http_(std::move(http)), executable_(std::move(executable)) {}

Result<void> Updater::ready() const {
    // An empty key marks a build without updates; the endpoint must be https before any request is
    // made.
    if (config_.public_key.empty()) {
        return std::unexpected(
            AppError::internal("Diese Ausgabe von Kalmora hat keinen Update-Schlüssel und "
                               "installiert keine Updates."));
    }
    if (!is_https_url(config_.endpoint)) {
        return std::unexpected(
            AppError::internal("Die eingebaute Update-Adresse ist keine https-Adresse."));
    }
    return {};
}

Result<std::optional<Manifest>> Updater::check() const {
    if (auto usable = ready(); !usable) return std::unexpected(usable.error());
    api::HttpRequest request;
    request.method = "GET";
    request.url = check_url(config_);
    request.headers.push_back({"Accept", "application/json"});
    request.timeout = config_.check_timeout;
    std::string body;
    bool oversized = false;
    // Stops once the body would pass kMaxManifestBytes or the announced size already does. A
    // missing announcement counts as 0, and the body is then checked piece by piece.
    request.body_sink = [&](std::string_view piece, std::optional<std::uint64_t> announced) {
        oversized = body.size() + piece.size() > kMaxManifestBytes ||
                    announced.value_or(0) > kMaxManifestBytes;
        if (!oversized) body.append(piece);
        return !oversized;
    };
    const auto reply = http_->perform(request);
    // Checked before the reply's own result, so the size message is reported rather than the
    // transfer error that follows a refusing sink.
    if (oversized) {
        return std::unexpected(AppError::api(fmt::format(
            "Die Update-Beschreibung ist größer als {} KiB.", kMaxManifestBytes >> 10)));
    }
    if (!reply) return std::unexpected(unreachable(reply.error()));
    // 204 means no update, and so does a manifest that offers the running version or an older one.
    if (reply->status == 204) return std::nullopt;
    if (reply->status != 200) {
        return std::unexpected(AppError::api(
            fmt::format("Der Update-Server antwortet mit Status {}.", reply->status)));
    }
    if (reply->body_error) return std::unexpected(AppError::api(*reply->body_error));
    auto manifest = read_manifest(body);
    if (!manifest) return std::unexpected(manifest.error());
    if (!offers_newer(*manifest, config_.current_version)) return std::nullopt;
    return std::optional<Manifest>(std::move(*manifest));
}

Result<void> Updater::download_and_install(const Manifest& manifest,
                                           const DownloadObserver& observer,
                                           const RecordingProbe& recording_runs) const {
    // The manifest's https address and version are checked here again, independently of check().
    if (auto usable = ready(); !usable) return usable;
    const auto key = read_public_key(config_.public_key);
    if (!key) return std::unexpected(key.error());
    if (auto https = require_https_package(manifest.url); !https) return https;
    if (!offers_newer(manifest, config_.current_version)) {
        return std::unexpected(
            AppError::api(fmt::format("Version {} ist nicht neuer als die laufende {}.",
                                      manifest.version, config_.current_version)));
    }
    // A running recording refuses the install before leftovers are removed and before any
    // download.
    if (recording_runs()) return std::unexpected(recording_refusal());

    const auto folder = executable_.parent_path();
    // Temporary files that earlier interrupted installs left in the program folder are removed
    // first.
    remove_leftovers(folder);
    auto package = SealedPackage::create();
    if (!package) return std::unexpected(package.error());

    bool started = false;
    std::uint64_t received = 0;
    std::optional<AppError> stopped;
    api::HttpRequest request;
    request.method = "GET";
    request.url = manifest.url;
    request.timeout = config_.download_timeout;
    request.stall_timeout = config_.stall_timeout;
    request.body_sink = [&](std::string_view piece, std::optional<std::uint64_t> announced) {
        // Only the first piece sees the announced size: a too-large announcement stops before any
        // byte is written, and observer.started runs once.
        if (!started) {
            started = true;
            if (announced && *announced > config_.max_package_bytes) {
                stopped = too_large(config_.max_package_bytes);
                return false;
            }
            observer.started(announced);
        }
        // The running total stops a body larger than max_package_bytes even when the server
        // announces no size or a smaller one.
        received += piece.size();
        if (received > config_.max_package_bytes) {
            stopped = too_large(config_.max_package_bytes);
            return false;
        }
        if (!write_all(package->fd(), piece)) {
            stopped = AppError::io(
                fmt::format("Das Update lässt sich nicht speichern: {}", system_text(errno)));
            return false;
        }
        observer.progress(piece.size());
        return true;
    };
    const auto reply = http_->perform(request);
    // A refusal by the sink is reported with its own reason rather than the transfer error it
    // causes.
    if (stopped) return std::unexpected(*stopped);
    if (!reply) return std::unexpected(unreachable(reply.error()));
    if (reply->status != 200) {
        return std::unexpected(AppError::api(
            fmt::format("Der Update-Server antwortet beim Laden mit Status {}.", reply->status)));
    }
    if (reply->body_error) return std::unexpected(AppError::api(*reply->body_error));
    // An empty body still reports a start, with size 0, before finished.
    if (!started) observer.started(0);
    // Sealed before verification, so the bytes verified are the bytes unpacked.
    if (auto sealed = package->seal(); !sealed) return sealed;
    observer.finished();

    // Nothing is done with the bytes before they are known to be ours.
    const auto trusted = verify_file(*key, manifest.signature, package->fd());
    if (!trusted) return std::unexpected(trusted.error());
    if (auto announced = require_announced_package(*trusted, manifest.version); !announced)
        return announced;
#ifdef KALMORA_UPDATE_TEST_OVERRIDE
    // Test builds can reach the verified package through its /proc path here, and the seals keep
    // it unchanged.
    if (config_.after_verification)
        config_.after_verification(fmt::format("/proc/self/fd/{}", package->fd()));
#endif
    // The unpacked program gets kProgramPrefix, so remove_leftovers finds it if an install stops
    // before the rename.
    auto program = TempFile::create(folder, kProgramPrefix);
    if (!program) return std::unexpected(program.error());
    if (auto unpacked = unpack_executable(package->fd(), program->fd()); !unpacked) return unpacked;
    if (auto written = program->finish(0755); !written) return written;
    // A recording may have started during the download and unpacking, so this is asked again right
    // before the running program's file is replaced.
    if (recording_runs()) return std::unexpected(recording_refusal());
    // rename swaps the executable in one step: the path names either the old file or the complete
    // new one.
    return program->rename_over(executable_);
}

}  // namespace kalmora::update
