#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace kalmora::test {

// The update server for tests: HTTPS on 127.0.0.1 with a certificate made when it starts, serving
// from its folder. GET /api/update/check answers `manifest.json` of the folder with 200, or 204
// while there is none; GET /packages/NAME answers the file `packages/NAME`.
class UpdateServer {
  public:
    // `dir` holds the certificate, the key, the manifest and the packages.
    explicit UpdateServer(std::filesystem::path dir, int port = 0);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    std::string base_url() const;
    // The check address with the updater's placeholders.
    std::string endpoint() const;
    const std::filesystem::path& certificate_file() const { return certificate_file_; }
    const std::filesystem::path& dir() const { return dir_; }

    void write_manifest(const std::string& json) const;
    // The address the package is served under.
    std::string put_package(const std::string& name, const std::string& bytes) const;

    // Faults: the check answers this status with an empty body (0: as usual), after a delay.
    void set_check_status(int status) { check_status_ = status; }
    void set_check_delay(std::chrono::milliseconds delay) { check_delay_ = delay; }
    // Packages go out in chunks without announcing their length.
    void set_chunked(bool chunked) { chunked_ = chunked; }

    // The request targets of the checks so far.
    std::vector<std::string> check_targets() const;

  private:
    std::filesystem::path dir_;
    std::filesystem::path certificate_file_;
    std::filesystem::path key_file_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> check_status_ = 0;
    std::atomic<std::chrono::milliseconds> check_delay_{std::chrono::milliseconds(0)};
    std::atomic<bool> chunked_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> check_targets_;
};

}  // namespace kalmora::test
