#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http.hpp"
#include "base/error.hpp"
#include "update/manifest.hpp"

namespace kalmora::update {

// Packages larger than this are refused, announced or not.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

// A running recording would end with the program: installing and restarting wait for it, and
// this is their refusal.
AppError recording_refusal();

struct UpdaterConfig {
    // https address with the placeholders {{target}}, {{arch}} and {{current_version}}.
    std::string endpoint;
    // base64 of the minisign public key file; empty: this build has no updater.
    std::string public_key;
    std::string current_version = KALMORA_VERSION;
    std::chrono::seconds check_timeout{30};
    std::chrono::seconds download_timeout{3600};
    // A download that receives nothing for this long ends.
    std::chrono::seconds stall_timeout{60};
    std::uint64_t max_package_bytes = kMaxPackageBytes;

#ifdef KALMORA_UPDATE_TEST_OVERRIDE
    // Test builds only: runs between the signature check and the unpacking, given a path that
    // reaches the downloaded package.
    std::function<void(const std::filesystem::path& package)> after_verification;
#endif

    // The build's settings; a test build also honours KALMORA_TEST_UPDATE_ENDPOINT and
    // KALMORA_TEST_UPDATE_PUBKEY.
    static UpdaterConfig built_in();
};

// What a download reports, in this order: once `started` (with the announced length, if any),
// `progress` per piece received, once `finished` when the whole package is on disk.
struct DownloadObserver {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk_length)> progress;
    std::function<void()> finished;
};

// Asked before anything is installed and again right before the program is replaced.
using RecordingProbe = std::function<bool()>;

// The check, download, verification and installation of a signed release over `executable`.
// Blocking throughout: run it on the blocking pool.
class Updater {
  public:
    Updater(UpdaterConfig config, std::shared_ptr<api::HttpClient> http,
            std::filesystem::path executable);

    // The release offered, or nothing when there is none newer than the running one.
    Result<std::optional<Manifest>> check() const;

    // Downloads `manifest`'s package into sealed memory (after removing what earlier updates
    // left beside the executable), verifies its signature and that its trusted comment names the
    // package of this version and machine ("file:kalmora-<version>-linux-<arch>.tar.gz"), unpacks
    // the program and renames it over the executable. Any failure leaves the executable as it was
    // and removes what was written.
    Result<void> download_and_install(const Manifest& manifest, const DownloadObserver& observer,
                                      const RecordingProbe& recording_runs) const;

    const std::filesystem::path& executable() const { return executable_; }

  private:
    Result<void> ready() const;

    UpdaterConfig config_;
    std::shared_ptr<api::HttpClient> http_;
    std::filesystem::path executable_;
};

// Removes this user's temporary update files (".kalmora-new-*", and ".kalmora-update-*" of
// earlier versions, which downloaded there) from `folder`: an update killed midway leaves them.
void remove_leftovers(const std::filesystem::path& folder);

// The check address: the endpoint with its placeholders filled for this program and machine.
std::string check_url(const UpdaterConfig& config);

// The running program's file, resolved now: once it is replaced, the process's own link names a
// deleted file.
Result<std::filesystem::path> running_executable();

}  // namespace kalmora::update
