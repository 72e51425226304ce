/*
 * Sends HTTP requests through libcurl for the whole process, keeping a pool of reusable easy
 * handles with their connections, a share object for TLS sessions and DNS answers, and one parsed
 * certificate store used by every TLS context. `HttpClient::create` builds that shared state once.
 * `perform` leases a handle and runs each redirect hop as a fresh transfer on it. Redirects are
 * followed by this loop rather than by libcurl, and only within the first https origin. Reply
 * bodies either accumulate in memory up to `kMaxReplyBytes` or stream to the request's sink.
 */
#include "api/http.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/c_handle.hpp"

namespace kalmora::api {

namespace {

// The check in `perform` passes while `hop` is 0 through 9, so ten redirects are followed and an
// eleventh is an error.
constexpr int kMaxRedirects = 10;
// 512 KiB, handed to libcurl as the upload buffer size for multipart bodies.
constexpr long kUploadBufferBytes = 512L * 1024;

using Easy = CHandle<CURL, curl_easy_cleanup>;
using HeaderList = CHandle<curl_slist, curl_slist_free_all>;
using Mime = CHandle<curl_mime, curl_mime_free>;
using Url = CHandle<CURLU, curl_url_cleanup>;
using File = CHandle<std::FILE, std::fclose>;

// Two addresses are the same origin only when scheme, lowercased host and explicit-or-default port
// all match.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

// libcurl allocates the returned text, so it is copied and then released with `curl_free`.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// nullopt for any address libcurl cannot parse or that lacks a scheme, host or port.
std::optional<Origin> origin_of(const std::string& address) {
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    // Host names are case-insensitive, so "API.example" and "api.example" must give the same
    // origin.
    std::ranges::transform(*host, host->begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return Origin{*scheme, *host, *port};
}

// Only visible ASCII without ':'; a colon or a space would change how the header line splits into
// name and value.
bool is_valid_header_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != ':';
    });
}

// Binary mode keeps the PEM bytes exactly as stored; nullopt when the file cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// libcurl treats any return other than `bytes` as a failure, so returning 0 aborts the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    // Checked before appending, so the collected body never grows past `kMaxReplyBytes`.
    if (body->size() + bytes > kMaxReplyBytes) return 0;  // ends the transfer with a write error
    body->append(data, bytes);
    return bytes;
}

struct SinkTarget {
    CURL* handle;
    std::string* body;
    const HttpRequest* request;
};

// Bodies of error and redirect replies are still collected: callers read them.
size_t sink_body(char* data, size_t size, size_t count, void* user) {
    auto* target = static_cast<SinkTarget*>(user);
    long status = 0;
    curl_easy_getinfo(target->handle, CURLINFO_RESPONSE_CODE, &status);
    // The status is read per piece; error and redirect bodies take the size-limited in-memory
    // path, never the sink.
    if (status < 200 || status > 299) return collect_body(data, size, count, target->body);
    // -1 or a failed query means no Content-Length was announced, and the sink then gets nullopt.
    curl_off_t length = -1;
    std::optional<std::uint64_t> announced;
    if (curl_easy_getinfo(target->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length >= 0) {
        announced = static_cast<std::uint64_t>(length);
    }
    const size_t bytes = size * count;
    return target->request->body_sink(std::string_view(data, bytes), announced) ? bytes : 0;
}

// The whole buffer libcurl offers is filled: smaller pieces cost a poll and a TLS record each.
size_t read_part(char* buffer, size_t size, size_t count, void* user) {
    auto* file = static_cast<std::FILE*>(user);
    // At end of file `fread` returns 0 without an error flag, which tells libcurl the part is
    // complete.
    const size_t got = std::fread(buffer, 1, size * count, file);
    if (got == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
    return got;
}

// A non-zero return makes libcurl abort the transfer, so a cancel is noticed at the next progress
// call.
int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// libcurl sends a request once more on a new connection when a reused one dies before any byte
// of the reply; the service may have acted on the first. Only requests that may act twice go on
// a reused connection: idempotent methods, and those that carry an idempotency key.
bool may_be_repeated(std::string_view method, const std::vector<HttpHeader>& headers) {
    // Any other method goes on a reused connection only when it carries the idempotency key
    // header.
    if (method == "GET" || method == "DELETE") return true;
    return std::ranges::any_of(headers, [](const HttpHeader& header) {
        // Header names compare case-insensitively; `ranges::equal` also requires equal lengths.
        return std::ranges::equal(header.name, kIdempotencyKeyHeader, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        });
    });
}

// libcurl calls this when it must read the part again from an offset; a failed seek fails the
// transfer.
int seek_part(void* user, curl_off_t offset, int origin) {
    return std::fseek(static_cast<std::FILE*>(user), static_cast<long>(offset), origin) == 0
               ? CURL_SEEKFUNC_OK
               : CURL_SEEKFUNC_FAIL;
}

}  // namespace

std::string user_agent() {
    return fmt::format("Kalmora-Desktop/{} (linux)", KALMORA_VERSION);
}

bool is_valid_header_value(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Without `KALMORA_UPDATE_TEST_OVERRIDE` at build time the environment is never read and only the
// default roots apply.
HttpOptions HttpOptions::from_environment() {
    HttpOptions options;
#ifdef KALMORA_UPDATE_TEST_OVERRIDE
    if (const char* extra = std::getenv("KALMORA_EXTRA_CA_FILE"); extra && *extra) {
        options.extra_ca_file = extra;
    }
#endif
    return options;
}

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by `curl_lock_data`, so DNS and TLS-session locks
    // do not block each other.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Idle easy handles, each keeping its open connections. libcurl cannot share a connection
    // cache between threads, so connections are reused by handing whole handles around.
    std::mutex idle_lock;
    std::vector<Easy> idle;
    // Parsed once and shared by every TLS context: parsing the public roots per connection
    // costs milliseconds and a megabyte each.
    X509_STORE* roots = nullptr;

    ~Shared() {
        idle.clear();  // a share still used by a handle is not freed
        if (share) curl_share_cleanup(share);
        if (roots) X509_STORE_free(roots);
    }
};

namespace {

void free_infos(STACK_OF(X509_INFO) * infos) {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

// The certificates of PEM text added to `store`; false when there is none or one is broken.
bool add_certificates(X509_STORE* store, const std::string& pem) {
    // The BIO reads straight from `pem`'s bytes, so `pem` must outlive it, which holds within this
    // call.
    CHandle<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return false;
    CHandle<STACK_OF(X509_INFO), free_infos> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    if (!infos) return false;
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        // Entries without a certificate are skipped; a single added certificate makes the text
        // count as good.
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    }
    return added > 0;
}

CURLcode use_shared_roots(CURL*, void* ssl_ctx, void* user) {
    // `set1` takes a reference, so each TLS context keeps the shared store alive while it uses it.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
    return CURLE_OK;
}

}  // namespace

namespace {

// An easy handle from the idle ones (or a new one), given back with its connections when done.
class HandleLease {
  public:
    explicit HandleLease(HttpClient::Shared& shared) : shared_(shared) {
        std::lock_guard lock(shared_.idle_lock);
        if (!shared_.idle.empty()) {
            // The most recently returned handle is taken first.
            easy_ = std::move(shared_.idle.back());
            shared_.idle.pop_back();
        }
        // If `curl_easy_init` fails, `easy_` stays empty and `perform` reports a builder error.
        if (!easy_) easy_.reset(curl_easy_init());
    }
    ~HandleLease() {
        if (!easy_) return;
        // The reset happens before taking the lock, so the lock is held only for the push.
        curl_easy_reset(easy_.get());  // drops pointers into this transfer's buffers
        std::lock_guard lock(shared_.idle_lock);
        // Beyond 16 idle handles the extra one is destroyed here, closing its connections.
        if (shared_.idle.size() < kMaxIdleHandles) shared_.idle.push_back(std::move(easy_));
    }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;

    CURL* get() const { return easy_.get(); }

  private:
    static constexpr std::size_t kMaxIdleHandles = 16;
    HttpClient::Shared& shared_;
    Easy easy_;
};

}  // namespace

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(const HttpOptions& options) {
    // A function-local static runs the global init once per process, thread-safely; a failure is
    // remembered and every later `create` returns it.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        return std::unexpected(AppError::internal(curl_easy_strerror(global)));
    }
    auto shared = std::make_unique<Shared>();
    shared->roots = X509_STORE_new();
    if (!shared->roots) return std::unexpected(AppError::internal("X509_STORE_new failed"));
    // Every listed file must yield at least one certificate, or creation fails and no client
    // exists.
    std::vector<std::filesystem::path> files{options.public_roots};
    if (options.extra_ca_file) files.push_back(*options.extra_ca_file);
    for (const auto& file : files) {
        const auto pem = read_file(file);
        if (!pem || !add_certificates(shared->roots, *pem)) {
            return std::unexpected(AppError::internal(
                fmt::format("cannot read the certificates in {}", file.string())));
        }
    }

    shared->share = curl_share_init();
    if (!shared->share) return std::unexpected(AppError::internal("curl_share_init failed"));
    // Captureless lambdas convert to the C function pointers libcurl expects; the `Shared` pointer
    // comes back through `CURLSHOPT_USERDATA`.
    const auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
    };
    const auto unlock = [](CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
    };
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, static_cast<curl_lock_function>(lock));
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC,
                      static_cast<curl_unlock_function>(unlock));
    // The `Shared` object lives on the heap, so this pointer stays valid after the `unique_ptr`
    // moves into the client.
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    // Only TLS sessions and DNS answers are shared; connections travel with the pooled handles
    // instead.
    for (auto data : {CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
        if (curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
            return std::unexpected(AppError::internal("curl share setup failed"));
        }
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

std::expected<HttpResponse, std::string> HttpClient::perform(const HttpRequest& request) const {
    // One deadline covers all hops, so redirects cannot stretch the total time past
    // `request.timeout`.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    const auto first_origin = origin_of(request.url);
    if (!first_origin) return std::unexpected("builder error");
    for (const auto& header : request.headers) {
        if (!is_valid_header_name(header.name) || !is_valid_header_value(header.value)) {
            return std::unexpected("builder error");
        }
    }

    // The lease returns the handle to the pool on every return path below.
    HandleLease lease(*shared_);
    if (!lease.get()) return std::unexpected("builder error");
    std::string url = request.url;
    std::string method = request.method;
    bool send_body = true;
    for (int hop = 0;; ++hop) {
        CURL* h = lease.get();
        // Each hop starts from a reset handle, so every option, header list and body below is set
        // again per hop.
        curl_easy_reset(h);
        // Zero-filled so that `reason[0]` shows whether libcurl wrote a message.
        std::array<char, CURL_ERROR_SIZE> reason{};
        HttpResponse response;

        HeaderList headers;
        // `curl_slist_append` returns the list head, or null on failure with the old list
        // untouched.
        const auto add_header = [&](const std::string& line) {
            curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
            if (grown) {
                (void)headers.release();
                headers.reset(grown);
            }
            return grown != nullptr;
        };
        bool built = add_header("Accept: */*");
        for (const auto& header : request.headers) {
            built = built && add_header(header.name + ": " + header.value);
        }

        Mime mime;
        std::vector<File> files;
        // `send_body` turns false after a redirect that switches to GET, so such hops carry no
        // JSON or form.
        const bool with_json = send_body && request.json_body.has_value();
        const bool with_form = send_body && !request.form.empty();
        if (with_json) built = built && add_header("Content-Type: application/json");
        if (with_form) {
            mime.reset(curl_mime_init(h));
            for (const auto& part : request.form) {
                curl_mimepart* p = curl_mime_addpart(mime.get());
                curl_mime_name(p, part.name.c_str());
                if (part.file) {
                    // Files are reopened on every hop; the `files` vector keeps them open until
                    // this hop's transfer ends.
                    File file(std::fopen(part.file->c_str(), "rb"));
                    if (!file) return std::unexpected("builder error");
                    curl_mime_data_cb(p, static_cast<curl_off_t>(part.file_size), read_part,
                                      seek_part, nullptr, file.get());
                    curl_mime_filename(p, part.file_name.c_str());
                    files.push_back(std::move(file));
                } else {
                    curl_mime_data(p, part.content.data(), part.content.size());
                }
                if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
            }
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
            // Large pieces of the file per read, as `curl -F` sends them.
            curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
        }
        // Reached only after all headers and parts are built, so no transfer starts with a partial
        // header list.
        if (!built) return std::unexpected("builder error");

        // Example: a 30 s timeout with 29.9996 s spent gives 0 ms, which the `max` below raises to
        // 1. In libcurl, 0 would mean no timeout at all.
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Sent as built: libcurl would otherwise drop "." and ".." segments and so change which
        // resource a request names.
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Stops libcurl from using signals for timeouts, which multi-threaded use requires.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
        // A new connection is never repeated by libcurl.
        if (!may_be_repeated(method, request.headers))
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<long long>(1, remaining.count())));
        curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason.data());
        // Only the roots named in the options: the system's trust settings are not consulted.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        // The file-based CA options are cleared above, so verification relies on the roots that
        // this callback installs.
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_roots);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, shared_->roots);
        SinkTarget sink{h, &response.body, &request};
        if (request.body_sink) {
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink_body);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        } else {
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
        }
        // A transfer ends once it stays below 1 byte per second for `stall_timeout` seconds.
        if (request.stall_timeout) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(request.stall_timeout->count()));
        }
        if (with_json) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.json_body->size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data());
        } else if (method == "POST" && !with_form) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        }
        if (request.cancel) {
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancel);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.cancel.get());
        }
        // PATCH and DELETE go out as custom methods, while GET is forced explicitly in case a body
        // option would otherwise turn it into a POST.
        if (method != "GET" && method != "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }

        const CURLcode done = curl_easy_perform(h);
        // Status 0 means no reply line arrived.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        curl_off_t retry_after = -1;
        if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
            retry_after > 0) {
            response.retry_after = static_cast<std::int64_t>(retry_after);
        }
        if (done != CURLE_OK) {
            std::string why = reason[0] ? reason.data() : curl_easy_strerror(done);
            // Status 0 means no reply at all and becomes the error string; otherwise the partial
            // reply is returned with `body_error` set.
            if (response.status == 0) {
                return std::unexpected(
                    fmt::format("error sending request for url ({}): {}", url, why));
            }
            response.body_error = fmt::format("error reading response body: {}", why);
            return response;
        }

        char* location = nullptr;
        const bool redirect = response.status == 301 || response.status == 302 ||
                              response.status == 303 || response.status == 307 ||
                              response.status == 308;
        // libcurl still computes the absolute target with `FOLLOWLOCATION` off; a redirect without
        // a Location header is returned as a plain reply.
        if (!redirect || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
            location == nullptr) {
            return response;
        }
        const std::string next = location;
        const auto next_origin = origin_of(next);
        // Tokens, sign-in codes and audio must never reach another host.
        if (hop >= kMaxRedirects || first_origin->scheme != "https" || !next_origin ||
            *next_origin != *first_origin) {
            return std::unexpected(fmt::format("error following redirect for url ({})", url));
        }
        // 303 always becomes a bodiless GET, while 301 and 302 do so only for POST; 307 and 308
        // keep the method and body. `send_body` stays false on later hops.
        if (response.status == 303 || (response.status <= 302 && method == "POST")) {
            method = "GET";
            send_body = false;
        }
        url = next;
    }
}

}  // namespace kalmora::api
