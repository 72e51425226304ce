#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
struct MultipartFormData;
}  // namespace httplib

namespace kalmora::test {

// Holds the calls scripted with it until the test opens it (or a minute has passed, so a failing
// test cannot hang the service's shutdown).
class ReplyGate {
  public:
    void open();
    void wait();

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// What the next call of one endpoint gets instead of (or before) its ordinary answer.
struct ScriptedReply {
    int status = 0;  // 0: answer as usual (after `delay`)
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    bool drop = false;      // close the connection without any reply
    bool cut_body = false;  // send the status and part of the body, then close
    // Waited for before anything else; the answer is then decided as the service stands then.
    std::shared_ptr<ReplyGate> gate;

    static ScriptedReply error(int status, std::string code, std::string message);
    static ScriptedReply text(int status, std::string body);
    static ScriptedReply raw(int status, std::string body);  // a 2xx body as it stands
    static ScriptedReply unauthorized();
    static ScriptedReply too_many_requests(int retry_after_seconds);
    static ScriptedReply slow(std::chrono::milliseconds delay);
    static ScriptedReply dropped();
    static ScriptedReply cut();
    static ScriptedReply held(std::shared_ptr<ReplyGate> gate);
    static ScriptedReply redirect(int status, std::string location);
};

struct RecordedRequest {
    std::string endpoint;  // "GET /v1/recordings/{id}"
    std::string target;    // the raw request target, percent-encoding kept
    std::string id;        // the decoded remote identifier, when the path has one
    std::map<std::string, std::string> headers;  // names in lower case
    int remote_port = 0;                         // the client's end of the connection it came on
    std::string body;
    // Multipart: name, content. A part's content is kept up to `kKeptPartBytes`; the rest is
    // counted and dropped, so large uploads do not pile up in memory.
    std::vector<std::pair<std::string, std::string>> form;
    std::map<std::string, std::uint64_t> form_sizes;  // part name -> bytes received
    std::map<std::string, std::string> form_files;    // part name -> file name
    std::map<std::string, std::string> form_types;    // part name -> content type

    static constexpr std::size_t kKeptPartBytes = 4u << 20;
};

struct IssuedTokens {
    std::string access_token;
    std::string refresh_token;
};

// The core service for tests: HTTPS on 127.0.0.1 with a certificate made when it starts. It
// keeps one user, rotating refresh tokens, recordings with scripted processing states, and
// answers every endpoint the application calls; faults are scripted per call.
class FakeCoreService {
  public:
    struct Route;

    struct Options {
        std::filesystem::path dir;  // the certificate and key are written here
        int port = 0;               // 0: any free port
        std::int64_t expires_in = 3600;
        std::string dashboard_base_url = "https://dashboard.example";
        // States reported by the status requests of every new upload, as `script_states` does.
        std::vector<std::string> upload_states = {};
    };

    explicit FakeCoreService(Options options);
    ~FakeCoreService();
    FakeCoreService(const FakeCoreService&) = delete;
    FakeCoreService& operator=(const FakeCoreService&) = delete;

    std::string base_url() const;
    // The PEM certificate to trust (KALMORA_EXTRA_CA_FILE).
    const std::filesystem::path& certificate_file() const { return certificate_file_; }

    // Queued per endpoint key, used one per call in order.
    void script(const std::string& endpoint, ScriptedReply reply);
    std::size_t count(const std::string& endpoint) const;
    std::vector<RecordedRequest> requests(const std::string& endpoint) const;
    std::vector<RecordedRequest> all_requests() const;
    // How many requests came with "Authorization: Bearer {token}".
    std::size_t requests_carrying(const std::string& token) const;

    // A sign-in link token that `verify` accepts once.
    std::string add_magic_link(const std::string& email);
    std::vector<std::string> requested_emails() const;
    IssuedTokens sign_in();
    // Every access token issued so far is refused from now on.
    void expire_access_tokens();
    bool refresh_token_valid(const std::string& token) const;
    void set_expires_in(std::int64_t seconds);

    // A recording as the service lists it; `created_at` orders the list (newest first).
    void add_recording(const nlohmann::json& resource);
    static nlohmann::json make_recording(const std::string& id, const std::string& created_at,
                                         const std::string& state = "completed");
    // States reported by the following status requests of `id`, one per request; the last stays.
    void script_states(const std::string& id, std::vector<std::string> states);
    std::optional<nlohmann::json> recording(const std::string& id) const;
    std::size_t recordings_created() const;
    void set_summary(const std::string& id, nlohmann::json summary);
    void add_consent(const std::string& name);
    void add_speaker_profile(const std::string& display_name);
    void set_voice_recognition(bool enabled, bool available);

  private:
    void handle(const httplib::Request& request, httplib::Response& response,
                const std::vector<httplib::MultipartFormData>& parts,
                const std::vector<std::uint64_t>& part_sizes);
    void answer(const Route& route, const httplib::Request& request, RecordedRequest& recorded,
                httplib::Response& response);
    bool authorized(const httplib::Request& request) const;
    IssuedTokens issue_locked();
    nlohmann::json token_reply_locked(const IssuedTokens& tokens) const;

    Options options_;
    std::filesystem::path certificate_file_;
    std::filesystem::path key_file_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<ScriptedReply>> scripts_;
    std::map<std::string, std::size_t> counts_;
    std::vector<RecordedRequest> requests_;
    std::set<std::string> magic_links_;
    std::vector<std::string> requested_emails_;
    std::set<std::string> access_tokens_;
    std::set<std::string> refresh_tokens_;
    std::uint64_t issued_ = 0;
    std::map<std::string, nlohmann::json> recordings_;
    std::map<std::string, std::deque<std::string>> states_;
    std::map<std::string, std::string> idempotency_;
    std::size_t created_ = 0;
    std::map<std::string, nlohmann::json> summaries_;
    std::vector<std::string> consents_;
    std::vector<std::string> speaker_profiles_;
    bool voice_enabled_ = true;
    bool voice_available_ = true;
};

// Writes one file of the services' certificates, for a client that trusts them all.
void write_certificate_bundle(const std::filesystem::path& file,
                              const std::vector<const FakeCoreService*>& services);

// Writes a self-signed certificate for 127.0.0.1 and localhost (usable as its own trust anchor)
// and its key as PEM files.
void write_test_certificate(const std::filesystem::path& certificate_file,
                            const std::filesystem::path& key_file);

}  // namespace kalmora::test
