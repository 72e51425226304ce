#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kalmora::api {

// "Kalmora-Desktop/<version> (linux)".
std::string user_agent();

// Marks a request the service recognises when it comes again, so it may be sent twice.
inline constexpr std::string_view kIdempotencyKeyHeader = "X-Idempotency-Key";

struct HttpHeader {
    std::string name;
    std::string value;
};

// One part of a multipart/form-data body. A file part is streamed from disk with the declared
// size, so the body carries a Content-Length and the file is never loaded whole.
struct FormPart {
    std::string name;
    std::string content;  // text parts
    std::optional<std::filesystem::path> file;
    std::uint64_t file_size = 0;
    std::string file_name;
    std::string content_type;
};

struct HttpRequest {
    std::string method;  // GET, POST, PATCH, DELETE
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> json_body;
    std::vector<FormPart> form;  // used when not empty
    std::chrono::seconds timeout{30};
    // Once it holds true the transfer is aborted, as if no reply had come.
    std::shared_ptr<const std::atomic<bool>> cancel;
    // When set, a 2xx body is handed over here piece by piece, with the length the reply
    // announced, instead of being collected in HttpResponse::body; false ends the transfer.
    std::function<bool(std::string_view piece, std::optional<std::uint64_t> announced)> body_sink =
        nullptr;
    // When set, the transfer also ends once no byte has arrived for this long.
    std::optional<std::chrono::seconds> stall_timeout = std::nullopt;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // Set when the status arrived but the body could not be read whole.
    std::optional<std::string> body_error;
    // Seconds from a Retry-After header (delay or date), when the reply carried one.
    std::optional<std::int64_t> retry_after;
};

struct HttpOptions {
    std::filesystem::path public_roots = "/etc/ssl/certs/ca-certificates.crt";
    std::optional<std::filesystem::path> extra_ca_file;

    // The public roots; a test build adds the file named by KALMORA_EXTRA_CA_FILE, when set and
    // not empty. Whoever sets a user's environment must not gain the service traffic.
    static HttpOptions from_environment();
};

// Replies larger than this are not read: a service never sends that much JSON.
inline constexpr std::size_t kMaxReplyBytes = 32u << 20;

// One HTTP client per process: transfers share connections, TLS sessions and DNS answers.
class HttpClient {
  public:
    static Result<std::shared_ptr<HttpClient>> create(const HttpOptions& options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Blocking: run it on the blocking pool. Follows redirects (at most 10) only to the same
    // https origin. The error is the description of why no reply arrived: "builder error",
    // "error sending request for url (...)" or "error following redirect for url (...)".
    std::expected<HttpResponse, std::string> perform(const HttpRequest& request) const;

    struct Shared;

  private:
    explicit HttpClient(std::unique_ptr<Shared> shared);
    std::unique_ptr<Shared> shared_;
};

// True when a header value could go on the wire unchanged: no line break, no NUL.
bool is_valid_header_value(std::string_view value);

}  // namespace kalmora::api
