/*
 * Runs an HTTPS fake of the core service API on 127.0.0.1. The constructor writes a self-signed
 * certificate and key, then serves every GET, POST, PATCH and DELETE on a background thread
 * through handle. handle matches the request against the route table and records it. It then
 * either plays the next queued ScriptedReply for that endpoint (held, delayed, dropped, cut off or
 * canned), or checks the bearer token and lets answer serve it from in-memory tokens, magic links,
 * recordings, summaries and consents. Test-side methods and the server threads share that state
 * under mutex_.
 */
#include "fake_service/fake_service.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include <httplib.h>

namespace kalmora::test {

namespace {

using Json = nlohmann::json;

// Turns each %XX escape with two hex digits into one byte and keeps everything else literally:
// "a%2Fb" becomes "a/b", while "50%" and "%zz" stay unchanged.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Skips the leading slash and splits on '/': "/v1/me" gives {"v1","me"}, "/v1/me/" adds a trailing
// empty segment, "/" gives one empty segment, and "" gives none.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        segments.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

Json error_body(const std::string& code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}}}};
}

Json user_json() {
    return {{"id", "user-1"},
            {"email", "anna@example.com"},
            {"name", "Anna Beispiel"},
            {"role", "member"},
            {"is_active", true}};
}

Json tenant_json() {
    return {{"id", "tenant-1"}, {"name", "Kanzlei Beispiel"}, {"slug", "beispiel"}};
}

void send_json(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

}  // namespace

// Builds the standard error envelope as the body; the content type stays at the reply's default.
ScriptedReply ScriptedReply::error(int status, std::string code, std::string message) {
    return raw(status, error_body(code, message).dump());
}
ScriptedReply ScriptedReply::text(int status, std::string body) {
    auto reply = raw(status, std::move(body));
    reply.content_type = "text/plain";
    return reply;
}
// Sets only status and body; handle sends a scripted reply verbatim only when its status is
// non-zero.
ScriptedReply ScriptedReply::raw(int status, std::string body) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}
ScriptedReply ScriptedReply::unauthorized() {
    return error(401, "UNAUTHORIZED", "token expired");
}
// Adds the wait in seconds as text, for example 5 becomes "Retry-After: 5".
ScriptedReply ScriptedReply::too_many_requests(int retry_after_seconds) {
    auto reply = error(429, "RATE_LIMITED", "slow down");
    reply.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
    return reply;
}
// Sets only the delay, so the status stays at the reply's default.
ScriptedReply ScriptedReply::slow(std::chrono::milliseconds delay) {
    ScriptedReply reply;
    reply.delay = delay;
    return reply;
}
// The flag is set under the lock and notification follows once the lock is released, so woken
// waiters do not block on the mutex again.
void ReplyGate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

// Returns once the gate is opened, including an open that happened before the wait, or after one
// minute at most, so an unopened gate cannot hang a server thread forever.
void ReplyGate::wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
}

// handle waits on the gate before any delay or status is applied.
ScriptedReply ScriptedReply::held(std::shared_ptr<ReplyGate> gate) {
    ScriptedReply reply;
    reply.gate = std::move(gate);
    return reply;
}

ScriptedReply ScriptedReply::dropped() {
    ScriptedReply reply;
    reply.drop = true;
    return reply;
}
// handle declares twice this body's length and then stops after writing it once, so the client
// receives truncated JSON.
ScriptedReply ScriptedReply::cut() {
    auto reply = raw(200, R"({"recording": {"id": "cut-off-here)");
    reply.cut_body = true;
    return reply;
}
// Empty body; the client only gets the status and the Location header.
ScriptedReply ScriptedReply::redirect(int status, std::string location) {
    auto reply = raw(status, "");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

// One endpoint: method and path pattern, "{id}" standing for one segment.
struct FakeCoreService::Route {
    // HTTP verb compared exactly, for example "GET".
    std::string method;
    std::string pattern;
    // When true, handle replies 401 unless the request carries a currently valid access token.
    bool bearer;

    // Names the endpoint for scripts, counts and recorded requests, for example "GET
    // /v1/recordings/{id}".
    std::string key() const { return method + " " + pattern; }

    // Succeeds only when the verb matches, the segment counts are equal and every literal segment
    // is identical. It returns the decoded "{id}" segment, or an empty string for patterns without
    // one. For example, "/v1/recordings/rec%201" gives "rec 1".
    std::optional<std::string> match(const std::string& verb,
                                     const std::vector<std::string>& segments) const {
        if (verb != method) return std::nullopt;
        const auto parts = split_path(pattern);
        if (parts.size() != segments.size()) return std::nullopt;
        std::string id;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i] == "{id}") {
                id = percent_decode(segments[i]);
            } else if (parts[i] != segments[i]) {
                return std::nullopt;
            }
        }
        return id;
    }
};

namespace {

// Declared here so handle can use the table defined at the end of the file.
const std::vector<FakeCoreService::Route>& routes();

}  // namespace

// The certificate files must exist before the SSLServer loads them. Construction throws if TLS
// setup or binding fails.
FakeCoreService::FakeCoreService(Options options) : options_(std::move(options)) {
    certificate_file_ = options_.dir / "fake-service-cert.pem";
    key_file_ = options_.dir / "fake-service-key.pem";
    write_test_certificate(certificate_file_, key_file_);
    server_ = std::make_unique<httplib::SSLServer>(certificate_file_.c_str(), key_file_.c_str());
    if (!server_->is_valid()) throw std::runtime_error("fake core service: TLS setup failed");

    // GET requests carry no body to read, so they get empty multipart lists.
    const auto plain = [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res, {}, {});
    };
    const auto reading = [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
        // Read here rather than by the library, so multipart parts keep their order.
        std::vector<httplib::MultipartFormData> parts;
        // Counts the full length of each part while only the first kKeptPartBytes of its content
        // are kept, so answer can report the real upload size of a truncated part.
        std::vector<std::uint64_t> sizes;
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& part) {
                    parts.push_back(part);
                    sizes.push_back(0);
                    return true;
                },
                [&](const char* data, std::size_t length) {
                    auto& kept = parts.back().content;
                    // kept never grows past the cap, because each append is limited to the
                    // remaining room, so this subtraction cannot wrap.
                    const auto room = RecordedRequest::kKeptPartBytes - kept.size();
                    kept.append(data, std::min(length, room));
                    sizes.back() += length;
                    return true;
                });
        } else {
            reader([&](const char* data, std::size_t length) {
                // The handler receives a const request, and the body is appended onto it so handle
                // can record it as request.body.
                const_cast<httplib::Request&>(req).body.append(data, length);
                return true;
            });
        }
        handle(req, res, parts, sizes);
    };
    // A thread per connection the client pool keeps open, so kept-alive connections never
    // starve new ones.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_->set_tcp_nodelay(true);  // else headers and body wait for a delayed ACK
    // Registering ".*" sends every path to handle, which answers unknown endpoints with its own
    // JSON 404.
    server_->Get(".*", plain);
    server_->Post(".*", reading);
    server_->Patch(".*", reading);
    server_->Delete(".*", reading);
    // Port 0 asks for any free port; a fixed port yields -1 when binding fails.
    port_ = options_.port == 0
                ? server_->bind_to_any_port("127.0.0.1")
                : (server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
    if (port_ <= 0) throw std::runtime_error("fake core service: cannot listen");
    // Binding happens before the thread starts, so port_ and base_url are valid as soon as the
    // constructor returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeCoreService::~FakeCoreService() {
    // Stopping the server ends listen_after_bind so the join below can return.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Concatenates the services' PEM certificates into one file. An empty list yields an empty file,
// and an unreadable certificate leaves the output stream failed, which throws.
void write_certificate_bundle(const std::filesystem::path& file,
                              const std::vector<const FakeCoreService*>& services) {
    std::ofstream out(file, std::ios::binary);
    for (const auto* service : services) {
        std::ifstream in(service->certificate_file(), std::ios::binary);
        out << in.rdbuf();
    }
    if (!out) throw std::runtime_error("fake core service: cannot write the certificate bundle");
}

std::string FakeCoreService::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

// Replies queue first-in first-out per endpoint key; each matching request consumes one.
void FakeCoreService::script(const std::string& endpoint, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    scripts_[endpoint].push_back(std::move(reply));
}

// Counts every matched request, including scripted and unauthorized ones, because counting happens
// before those checks. Unmatched 404s are not counted.
std::size_t FakeCoreService::count(const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(endpoint);
    return found == counts_.end() ? 0 : found->second;
}

std::vector<RecordedRequest> FakeCoreService::requests(const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    std::ranges::copy_if(requests_, std::back_inserter(out),
                         [&](const RecordedRequest& r) { return r.endpoint == endpoint; });
    return out;
}

std::vector<RecordedRequest> FakeCoreService::all_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Looks up the lowercased header name that handle stores, and compares against the exact "Bearer
// <token>" value.
std::size_t FakeCoreService::requests_carrying(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(requests_, [&](const auto& request) {
        const auto found = request.headers.find("authorization");
        return found != request.headers.end() && found->second == "Bearer " + token;
    }));
}

// Shares the issued_ counter with tokens, recording ids and handover codes, so the third issued
// value for "a@b" reads "magic-3-a@b".
std::string FakeCoreService::add_magic_link(const std::string& email) {
    std::lock_guard lock(mutex_);
    auto token = "magic-" + std::to_string(++issued_) + "-" + email;
    magic_links_.insert(token);
    return token;
}

std::vector<std::string> FakeCoreService::requested_emails() const {
    std::lock_guard lock(mutex_);
    return requested_emails_;
}

// Issues tokens directly, bypassing the HTTP sign-in flow.
IssuedTokens FakeCoreService::sign_in() {
    std::lock_guard lock(mutex_);
    return issue_locked();
}

// Only access tokens are dropped; refresh tokens still work, so bearer calls get 401 until the
// client refreshes.
void FakeCoreService::expire_access_tokens() {
    std::lock_guard lock(mutex_);
    access_tokens_.clear();
}

bool FakeCoreService::refresh_token_valid(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return refresh_tokens_.contains(token);
}

// Affects only token replies issued after this call.
void FakeCoreService::set_expires_in(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    options_.expires_in = seconds;
}

// Throws when resource has no "id"; an existing recording with the same id is replaced.
void FakeCoreService::add_recording(const Json& resource) {
    std::lock_guard lock(mutex_);
    recordings_[resource.at("id").get<std::string>()] = resource;
}

// Transcript and summary are flagged available only for state "completed".
Json FakeCoreService::make_recording(const std::string& id, const std::string& created_at,
                                     const std::string& state) {
    return {{"id", id},
            {"created_at", created_at},
            {"updated_at", created_at},
            {"title", "Besprechung " + id},
            {"state", state},
            {"language", "de"},
            {"source_type", "desktop"},
            {"audio", {{"duration_seconds", 60}, {"size_bytes", 480000}, {"format", "ogg"}}},
            {"transcript_available", state == "completed"},
            {"summary_available", state == "completed"},
            {"error_message", nullptr},
            {"extra_metadata", {{"mandant", "Müller GmbH"}, {"attendees", {"Anna", "Ben"}}}}};
}

// Each GET of the recording takes the next state, and the last one then repeats.
void FakeCoreService::script_states(const std::string& id, std::vector<std::string> states) {
    std::lock_guard lock(mutex_);
    states_[id] = {states.begin(), states.end()};
}

std::optional<Json> FakeCoreService::recording(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = recordings_.find(id);
    if (found == recordings_.end()) return std::nullopt;
    return found->second;
}

std::size_t FakeCoreService::recordings_created() const {
    std::lock_guard lock(mutex_);
    return created_;
}

void FakeCoreService::set_summary(const std::string& id, Json summary) {
    std::lock_guard lock(mutex_);
    summaries_[id] = std::move(summary);
}

void FakeCoreService::add_consent(const std::string& name) {
    std::lock_guard lock(mutex_);
    consents_.push_back(name);
}

void FakeCoreService::add_speaker_profile(const std::string& display_name) {
    std::lock_guard lock(mutex_);
    speaker_profiles_.push_back(display_name);
}

void FakeCoreService::set_voice_recognition(bool enabled, bool available) {
    std::lock_guard lock(mutex_);
    voice_enabled_ = enabled;
    voice_available_ = available;
}

// The caller must hold mutex_. With port 4433 and two earlier issues, this gives "access-4433-3"
// and "refresh-4433-3".
IssuedTokens FakeCoreService::issue_locked() {
    // Named after the port too: two services in one test never issue the same token.
    const auto n = std::to_string(port_) + "-" + std::to_string(++issued_);
    IssuedTokens tokens{"access-" + n, "refresh-" + n};
    access_tokens_.insert(tokens.access_token);
    refresh_tokens_.insert(tokens.refresh_token);
    return tokens;
}

// Reads options_.expires_in, so the caller must hold mutex_.
Json FakeCoreService::token_reply_locked(const IssuedTokens& tokens) const {
    return {{"access_token", tokens.access_token},
            {"expires_in", options_.expires_in},
            {"refresh_token", tokens.refresh_token},
            {"refresh_expires_in", 30 * 24 * 3600},
            {"token_type", "bearer"},
            {"user", user_json()},
            {"tenant", tenant_json()}};
}

// Runs under mutex_ in handle; substr(7) strips the seven characters of "Bearer ".
bool FakeCoreService::authorized(const httplib::Request& request) const {
    const auto header = request.get_header_value("Authorization");
    return header.starts_with("Bearer ") && access_tokens_.contains(header.substr(7));
}

void FakeCoreService::handle(const httplib::Request& request, httplib::Response& response,
                             const std::vector<httplib::MultipartFormData>& parts,
                             const std::vector<std::uint64_t>& part_sizes) {
    // The query string is cut off for matching, while recorded.target keeps it.
    const auto query_at = request.target.find('?');
    const auto path = request.target.substr(0, query_at);
    const auto segments = split_path(path);
    const Route* route = nullptr;
    RecordedRequest recorded;
    // The first route in table order that matches wins.
    for (const auto& candidate : routes()) {
        if (auto id = candidate.match(request.method, segments)) {
            route = &candidate;
            recorded.id = *id;
            break;
        }
    }
    if (!route) {
        send_json(response, 404, error_body("NOT_FOUND", "no such endpoint"));
        return;
    }
    recorded.endpoint = route->key();
    recorded.target = request.target;
    recorded.remote_port = request.remote_port;
    // Header names are lowercased; if a name occurs more than once, the last value overwrites the
    // earlier ones.
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        std::ranges::transform(lower, lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        recorded.headers[lower] = value;
    }
    // parts and part_sizes have equal length because the reading handler pushes both together.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        recorded.form.emplace_back(part.name, part.content);
        recorded.form_sizes[part.name] = part_sizes[i];
        if (!part.filename.empty()) recorded.form_files[part.name] = part.filename;
        if (!part.content_type.empty()) recorded.form_types[part.name] = part.content_type;
    }
    recorded.body = request.body;

    std::optional<ScriptedReply> scripted;
    {
        std::lock_guard lock(mutex_);
        ++counts_[recorded.endpoint];
        requests_.push_back(recorded);
        // Indexing creates an empty queue for an endpoint that has never been scripted.
        if (auto& queue = scripts_[recorded.endpoint]; !queue.empty()) {
            scripted = std::move(queue.front());
            queue.pop_front();
        }
    }
    if (scripted) {
        // Waiting and sleeping happen outside the lock, so other requests keep being served
        // meanwhile.
        if (scripted->gate) scripted->gate->wait();
        if (scripted->delay.count() > 0) std::this_thread::sleep_for(scripted->delay);
        if (scripted->drop) {
            ::shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
            return;
        }
        // A zero status means the reply only held or delayed the request, which then continues to
        // the normal bearer check and answer.
        if (scripted->status != 0) {
            response.status = scripted->status;
            for (const auto& [name, value] : scripted->headers) response.set_header(name, value);
            if (scripted->cut_body) {
                const auto body = scripted->body;
                response.set_content_provider(
                    body.size() * 2, scripted->content_type,
                    [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                        sink.write(body.data(), body.size());
                        return false;  // closes the connection halfway through the body
                    });
            } else {
                response.set_content(scripted->body, scripted->content_type);
            }
            return;
        }
    }
    // The lock is held through answer, so the shared state stays consistent for the whole reply.
    // Scripted replies never reach this bearer check.
    std::lock_guard lock(mutex_);
    if (route->bearer && !authorized(request)) {
        send_json(response, 401, error_body("UNAUTHORIZED", "missing or expired token"));
        return;
    }
    answer(*route, request, recorded, response);
}

void FakeCoreService::answer(const Route& route, const httplib::Request& request,
                             RecordedRequest& recorded, httplib::Response& response) {
    const auto key = route.key();
    // Parsing does not throw: invalid JSON becomes a discarded value, text_member then finds
    // nothing, and the endpoint replies 422.
    const auto body = Json::parse(recorded.body, nullptr, false);
    const auto text_member = [&](const char* name) -> std::optional<std::string> {
        if (!body.is_object() || !body.contains(name) || !body[name].is_string())
            return std::nullopt;
        return body[name].get<std::string>();
    };
    const auto invalid = [&] {
        send_json(response, 422, error_body("VALIDATION_ERROR", "invalid request body"));
    };
    const auto missing = [&] {
        send_json(response, 404, error_body("NOT_FOUND", "recording not found"));
    };

    // Records the email and replies 202 with an empty body.
    if (key == "POST /v1/auth/magic-link/request") {
        auto email = text_member("email");
        if (!email) return invalid();
        requested_emails_.push_back(*email);
        response.status = 202;
        return;
    }
    if (key == "POST /v1/auth/magic-link/verify") {
        auto token = text_member("token");
        if (!token) return invalid();
        // Erasing makes each link single-use, so a second verify with the same token gets 400.
        if (!magic_links_.erase(*token)) {
            return send_json(response, 400, error_body("INVALID_TOKEN", "link expired or used"));
        }
        return send_json(response, 200, token_reply_locked(issue_locked()));
    }
    if (key == "POST /v1/auth/refresh") {
        auto token = text_member("refresh_token");
        if (!token) return invalid();
        // The refresh token is consumed and replaced; replaying it gets 401, while earlier access
        // tokens stay valid.
        if (!refresh_tokens_.erase(*token)) {
            return send_json(response, 401, error_body("INVALID_REFRESH", "refresh token revoked"));
        }
        return send_json(response, 200, token_reply_locked(issue_locked()));
    }
    if (key == "POST /v1/auth/logout") {
        // Replies 204 whether or not the token was known.
        if (auto token = text_member("refresh_token")) refresh_tokens_.erase(*token);
        response.status = 204;
        return;
    }
    if (key == "POST /v1/auth/handover/issue") {
        std::string url = options_.dashboard_base_url + "/auth/handover?code=one-time-" +
                          std::to_string(++issued_);
        if (auto redirect = text_member("redirect_to")) {
            url += "&redirect_to=";
            // Percent-encodes every byte except letters, digits and "/-_.": "a b?" becomes
            // "a%20b%3F".
            for (const unsigned char c : *redirect) {
                if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
                    url.push_back(static_cast<char>(c));
                } else {
                    url += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) +
                           "0123456789ABCDEF"[c & 15];
                }
            }
        }
        return send_json(response, 200, {{"url", url}, {"expires_in_seconds", 60}});
    }
    if (key == "GET /v1/me") {
        return send_json(response, 200, {{"user", user_json()}, {"tenant", tenant_json()}});
    }
    if (key == "GET /v1/recordings") {
        const auto limit_text = request.get_param_value("limit");
        // Defaults to 50; a non-numeric value parses to 0 and is rejected with 422, like any value
        // outside 1..100.
        const int limit = limit_text.empty() ? 50 : std::atoi(limit_text.c_str());
        if (limit < 1 || limit > 100) return invalid();
        std::vector<Json> items;
        for (const auto& [id, resource] : recordings_) items.push_back(resource);
        // Sorts newest first by comparing the created_at strings, which matches time order for
        // same-format ISO timestamps.
        std::ranges::sort(items, [](const Json& a, const Json& b) {
            return a["created_at"].get<std::string>() > b["created_at"].get<std::string>();
        });
        if (items.size() > static_cast<std::size_t>(limit))
            items.resize(static_cast<std::size_t>(limit));
        return send_json(response, 200, {{"items", items}, {"next_cursor", nullptr}});
    }
    if (key == "GET /v1/consents") {
        Json items = Json::array();
        for (const auto& name : consents_) items.push_back({{"id", name}, {"name", name}});
        return send_json(response, 200, {{"items", items}});
    }
    if (key == "POST /v1/consents") {
        auto name = text_member("name");
        // Both "name" and "method" must be strings; only the name is stored.
        if (!name || !text_member("method")) return invalid();
        consents_.push_back(*name);
        return send_json(response, 201, {{"id", *name}, {"name", *name}});
    }
    if (key == "GET /v1/speaker-profiles") {
        Json items = Json::array();
        for (const auto& name : speaker_profiles_) items.push_back({{"display_name", name}});
        return send_json(response, 200, {{"items", items}});
    }
    if (key == "GET /v1/tenants/current/voice-recognition") {
        return send_json(response, 200,
                         {{"enabled", voice_enabled_}, {"available", voice_available_}});
    }
    // Returns the first form part with that name, or null when there is none.
    const auto part = [&](const std::string& name) -> const std::string* {
        for (const auto& [part_name, content] : recorded.form) {
            if (part_name == name) return &content;
        }
        return nullptr;
    };
    if (key == "POST /v1/recordings") {
        const auto idempotency = request.get_header_value("X-Idempotency-Key");
        if (idempotency.empty() || !part("audio")) return invalid();
        // Repeating an idempotency key returns the earlier recording with 200, without creating a
        // new one or incrementing created_.
        if (auto known = idempotency_.find(idempotency); known != idempotency_.end()) {
            return send_json(response, 200, {{"recording", recordings_.at(known->second)}});
        }
        const auto id = "rec-" + std::to_string(++issued_);
        auto resource = make_recording(id, "2026-12-14T10:00:00Z", "processing");
        resource["title"] = part("title") ? Json(*part("title")) : Json(nullptr);
        // Uses the untruncated byte count recorded for the audio part; the entry exists because
        // part("audio") was found.
        resource["audio"]["size_bytes"] = recorded.form_sizes.at("audio");
        resource["extra_metadata"] =
            part("metadata") ? Json::parse(*part("metadata"), nullptr, false) : Json(nullptr);
        // Metadata that is not valid JSON is stored as null.
        if (resource["extra_metadata"].is_discarded()) resource["extra_metadata"] = nullptr;
        recordings_[id] = resource;
        if (!options_.upload_states.empty()) {
            states_[id] = {options_.upload_states.begin(), options_.upload_states.end()};
        }
        idempotency_[idempotency] = id;
        ++created_;
        return send_json(response, 201, {{"recording", resource}});
    }

    // Every remaining route carries an {id}; an unknown id gives 404 "recording not found".
    auto found = recordings_.find(recorded.id);
    if (found == recordings_.end()) return missing();
    Json& resource = found->second;
    if (key == "GET /v1/recordings/{id}") {
        // With states {"processing","completed"}, the first GET shows processing and the second
        // shows completed, which then persists.
        if (auto states = states_.find(recorded.id);
            states != states_.end() && !states->second.empty()) {
            resource["state"] = states->second.front();
            if (states->second.size() > 1) states->second.pop_front();
            if (resource["state"] == "failed") resource["error_message"] = "transcription failed";
        }
        return send_json(response, 200, {{"recording", resource}});
    }
    if (key == "DELETE /v1/recordings/{id}") {
        recordings_.erase(found);
        response.status = 204;
        return;
    }
    if (key == "GET /v1/recordings/{id}/summary" || key == "PATCH /v1/recordings/{id}/summary") {
        auto summary = summaries_.find(recorded.id);
        if (summary == summaries_.end()) {
            return send_json(response, 404, error_body("SUMMARY_NOT_READY", "no summary yet"));
        }
        // PATCH needs a string content_markdown, replaces the text and marks the summary edited;
        // GET returns it unchanged.
        if (key.starts_with("PATCH")) {
            auto content = text_member("content_markdown");
            if (!content) return invalid();
            summary->second["content_markdown"] = *content;
            summary->second["is_edited"] = true;
        }
        return send_json(response, 200, {{"summary", summary->second}});
    }
    if (key == "POST /v1/recordings/{id}/ask") {
        auto question = text_member("question");
        // history must be present and an array, although its contents are never read.
        if (!question || !body.contains("history") || !body["history"].is_array()) return invalid();
        Json citation = {
            {"recording_id", recorded.id},
            {"recording_title", resource["title"].is_string() ? resource["title"] : Json("")},
            {"mandant", nullptr},
            {"speaker", "Anna"},
            {"start", 12},
            {"end", 15.5},
            {"quote", "Wir vertagen das."}};
        return send_json(response, 200,
                         {{"answer", "Antwort auf: " + *question},
                          {"citations", Json::array({citation})},
                          {"retrieved", 1}});
    }
    // Reached only by a matched route with an {id} that no branch above handles.
    missing();
}

namespace {

const std::vector<FakeCoreService::Route>& routes() {
    // Auth endpoints work without a token, except handover issue, which needs a bearer token like
    // every other route.
    static const std::vector<FakeCoreService::Route> table = {
        {"POST", "/v1/auth/magic-link/request", false},
        {"POST", "/v1/auth/magic-link/verify", false},
        {"POST", "/v1/auth/refresh", false},
        {"POST", "/v1/auth/logout", false},
        {"POST", "/v1/auth/handover/issue", true},
        {"GET", "/v1/me", true},
        {"GET", "/v1/recordings", true},
        {"POST", "/v1/recordings", true},
        {"GET", "/v1/recordings/{id}", true},
        {"DELETE", "/v1/recordings/{id}", true},
        {"GET", "/v1/recordings/{id}/summary", true},
        {"PATCH", "/v1/recordings/{id}/summary", true},
        {"POST", "/v1/recordings/{id}/ask", true},
        {"GET", "/v1/consents", true},
        {"POST", "/v1/consents", true},
        {"GET", "/v1/speaker-profiles", true},
        {"GET", "/v1/tenants/current/voice-recognition", true},
    };
    return table;
}

}  // namespace

}  // namespace kalmora::test
