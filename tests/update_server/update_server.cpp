#include "update_server/update_server.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

#include "fake_service/fake_service.hpp"
#include "update_server/minisign_tool.hpp"

namespace kalmora::test {

namespace {

constexpr std::size_t kChunkBytes = 4096;

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

UpdateServer::UpdateServer(std::filesystem::path dir, int port) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "packages");
    certificate_file_ = dir_ / "update-server-cert.pem";
    key_file_ = dir_ / "update-server-key.pem";
    write_test_certificate(certificate_file_, key_file_);
    server_ = std::make_unique<httplib::SSLServer>(certificate_file_.c_str(), key_file_.c_str());
    if (!server_->is_valid()) throw std::runtime_error("update server: TLS setup failed");

    // The target is recorded before the delay and the status fault, so checks that fail still
    // appear in check_targets.
    server_->Get("/api/update/check", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            check_targets_.push_back(req.target);
        }
        std::this_thread::sleep_for(check_delay_.load());
        if (const int status = check_status_.load(); status != 0) {
            res.status = status;
            return;
        }
        // The manifest is read on each request, so write_manifest takes effect at the next check;
        // with no file the answer is 204.
        const auto manifest = read_file(dir_ / "manifest.json");
        if (!manifest) {
            res.status = 204;
            return;
        }
        res.set_content(*manifest, "application/json");
    });
    server_->Get("/packages/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
        const auto bytes = read_file(dir_ / "packages" / req.matches[1].str());
        if (!bytes) {
            res.status = 404;
            return;
        }
        if (!chunked_.load()) {
            res.set_content(*bytes, "application/gzip");
            return;
        }
        // The provider keeps its own copy of the bytes because it runs after this handler returns.
        // Offset is the count sent so far, so 10 000 bytes go out as 4096, 4096 and 1808, then
        // done().
        res.set_chunked_content_provider(
            "application/gzip", [bytes = *bytes](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= bytes.size()) {
                    sink.done();
                } else {
                    const auto length = std::min(kChunkBytes, bytes.size() - offset);
                    sink.write(bytes.data() + offset, length);
                }
                return true;
            });
    });
    // Port 0 lets the system pick a port. An explicit port that cannot be bound becomes -1, and
    // either failure throws below.
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                      : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("update server: cannot listen");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

UpdateServer::~UpdateServer() {
    // stop() ends listen_after_bind; without it the join below would wait forever.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string UpdateServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string UpdateServer::endpoint() const {
    return base_url() +
           "/api/update/check?platform={{target}}&arch={{arch}}&current={{current_version}}";
}

void UpdateServer::write_manifest(const std::string& json) const {
    write_bytes(dir_ / "manifest.json", json);
}

std::string UpdateServer::put_package(const std::string& name, const std::string& bytes) const {
    write_bytes(dir_ / "packages" / name, bytes);
    return base_url() + "/packages/" + name;
}

// Handlers append from server threads, so the copy is made under the same mutex.
std::vector<std::string> UpdateServer::check_targets() const {
    std::lock_guard lock(mutex_);
    return check_targets_;
}

}  // namespace kalmora::test
