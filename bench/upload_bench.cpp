// Upload throughput on loopback, run by hand:
//   upload_bench FAKE_CORE_SERVICE_PROGRAM
// Uploads a 65 MB and a 700 MB file with `upload_file` and with `curl -F` of the same file, first
// to a plain TLS sink (a receiver that only reads, so the sender is the limit), then to the fake
// core service. Prints the medians of MB/s and CPU seconds of both, their ratio, and the peak
// resident memory of our client and of curl after each size (flat when the file is streamed). The
// sink and the fake service run as processes of their own, so neither is counted in the client's
// figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "api/endpoints.hpp"
#include "bench_support.hpp"
#include "fake_service/fake_service.hpp"
#include "fake_service/memory_session.hpp"
#include "median.hpp"
#include "rt/rt.hpp"
#include "support/temp_dir.hpp"
#include "upload/request.hpp"

// The process environment, handed to posix_spawn so the fake service inherits it.
extern char** environ;

namespace {

using namespace kalmora;
using Clock = std::chrono::steady_clock;

// Writes `bytes` bytes by repeating one 1 MiB block; e.g. 65 000 000 bytes are 61 full blocks of 1
// 048 576 and a final write of 1 036 864.
void write_file(const std::filesystem::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    // Fills the block from a fixed formula of the index, so every file has the same non-zero
    // content.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 2654435761u >> 24);
    for (std::uint64_t left = bytes; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// A child process serving the bench: the fake service or the sink.
struct FakeProcess {
    // -1 until a child is started; 0 only inside the forked sink child.
    pid_t pid = -1;
    nlohmann::json ready;  // base_url and ca_file, and the fake service's magic_link_token
    // Stops and reaps the child; the pid > 0 test skips both -1 and 0, where kill would signal the
    // whole process group.
    ~FakeProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Spawns `program --dir dir` with its stdout on a pipe and reads its first line, which must be a
// JSON object.
bool start_fake(const std::string& program, const std::filesystem::path& dir, FakeProcess& fake) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and it closes the read end it inherited.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const std::string dir_text = dir.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--dir"),
                            const_cast<char*>(dir_text.c_str()), nullptr};
    const int spawned =
        posix_spawn(&fake.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) return false;
    // Reads one byte at a time to stop exactly at the newline, leaving any later output unread.
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    // Parsing without exceptions yields a discarded value on bad text, so a garbled line fails
    // is_object.
    fake.ready = nlohmann::json::parse(line, nullptr, false);
    return fake.ready.is_object();
}

// ---- The TLS sink ----

// Reads until `headers` holds a whole request head; false when the peer is gone.
bool read_head(SSL* ssl, std::string& headers, std::vector<char>& buffer) {
    // May read past the blank line; those body bytes stay in headers, and serve counts them
    // against the body.
    while (headers.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) return false;
        headers.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return true;
}

// Finds a header by name, which must be given in lowercase; searching from a CRLF skips the
// request line.
std::string header_value(const std::string& head, std::string name) {
    std::string lower = head;
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    // from skips the CRLF (2) and the colon (1): for "\r\ncontent-length: 123" the name's 14
    // characters put from just past the colon, and the leading space is trimmed to "123". The
    // value is cut from the original head, as lowercasing keeps every offset.
    const auto from = at + name.size() + 3;
    auto value = head.substr(from, head.find("\r\n", from) - from);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

// One connection: each request's body is read and dropped, and answered with one recording.
void serve(SSL_CTX* context, int fd) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // Built once per connection; every request on it gets the same 201 with one recording.
    const std::string reply_body =
        nlohmann::json{{"recording", test::FakeCoreService::make_recording(
                                         "sink-1", "2026-12-14T10:00:00Z", "processing")}}
            .dump();
    const std::string reply =
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(reply_body.size()) + "\r\n\r\n" + reply_body;
    std::vector<char> buffer(1 << 20);
    std::string pending;
    const bool accepted = SSL_accept(ssl) == 1;
    while (accepted && read_head(ssl, pending, buffer)) {
        // head_end points past the blank line; bytes after it are body already read.
        const auto head_end = pending.find("\r\n\r\n") + 4;
        const std::string head = pending.substr(0, head_end);
        const std::string length = header_value(head, "content-length");
        // No Content-Length means no body to read.
        std::uint64_t left = length.empty() ? 0 : std::stoull(length);
        const std::uint64_t buffered = pending.size() - head_end;
        // Buffered body counts against the length; e.g. length 5 000 000 with 16 384 bytes already
        // read leaves 4 983 616, and min keeps the result from going below zero.
        left -= std::min<std::uint64_t>(left, buffered);
        pending.clear();
        // A client waiting for 100 Continue sends the body only after this reply.
        if (header_value(head, "expect") == "100-continue") {
            constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            SSL_write(ssl, kContinue.data(), static_cast<int>(kContinue.size()));
        }
        while (left > 0) {
            // Reads no more than what is left, so bytes of a following request on the same
            // connection are not consumed here.
            const int n = SSL_read(ssl, buffer.data(),
                                   static_cast<int>(std::min<std::uint64_t>(left, buffer.size())));
            if (n <= 0) break;
            left -= static_cast<std::uint64_t>(n);
        }
        // Answers only after the whole body is drained, then waits for the next request on the
        // connection.
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }
    SSL_free(ssl);
    ::close(fd);
}

// Forks the sink; its address and certificate are in `sink.ready` once it listens.
bool start_sink(const std::filesystem::path& dir, FakeProcess& sink) {
    // The test certificate also serves the client as its extra CA file.
    const auto certificate = dir / "sink-cert.pem";
    const auto key = dir / "sink-key.pem";
    test::write_test_certificate(certificate, key);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    sink.pid = ::fork();
    if (sink.pid < 0) return false;
    if (sink.pid == 0) {
        ::close(pipe_fds[0]);
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            ::_exit(1);
        }
        // Binding with port 0 lets the kernel pick a free loopback port, read back by getsockname.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::_exit(1);
        }
        // The port goes to the parent as one line; after this the child only accepts and never
        // returns.
        const std::string line = std::to_string(ntohs(address.sin_port)) + "\n";
        if (::write(pipe_fds[1], line.data(), line.size()) < 0) ::_exit(1);
        ::close(pipe_fds[1]);
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            // One detached thread per connection, so several uploads can be drained at once.
            if (fd >= 0) std::thread(serve, context, fd).detach();
        }
    }
    ::close(pipe_fds[1]);
    std::string port;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(pipe_fds[0]);
    // An empty port means the child exited before writing, closing the pipe.
    if (port.empty()) return false;
    sink.ready = {{"base_url", "https://127.0.0.1:" + port}, {"ca_file", certificate.string()}};
    return true;
}

// ---- Measuring ----

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
    // -1 marks a failed run; measure stops on a negative seconds.
    double seconds = -1;
    double cpu = -1;
    long peak_kib = -1;  // curl's own, measured by GNU time (package `time`)
};

// Through GNU time, which reports curl's own peak: a child forked from this process would carry
// this process's resident size into its figure.
Run curl_upload(const nlohmann::json& ready, const std::string& token,
                const std::filesystem::path& file, const std::string& key) {
    const auto peak_file = file.parent_path() / "curl-peak.txt";
    // curl prints its total time on stdout and sends the body to /dev/null; GNU time writes curl's
    // peak resident size in KiB (%M) to peak_file. The upload is multipart: the file as audio plus
    // language and source_type fields.
    const std::string command =
        "/usr/bin/time -f %M -o '" + peak_file.string() +
        "' curl -s -o /dev/null -w '%{time_total}' --cacert '" +
        ready["ca_file"].get<std::string>() + "' -H 'Authorization: Bearer " + token +
        "' -H 'X-Idempotency-Key: " + key + "' -F 'audio=@" + file.string() +
        ";type=audio/ogg' -F language=de -F source_type=desktop '" +
        ready["base_url"].get<std::string>() + "/v1/recordings'";
    // RUSAGE_CHILDREN covers only children already waited for, so the difference is taken after
    // pclose; it counts the shell and time as well as curl.
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    char buffer[64] = {};
    if (!std::fgets(buffer, sizeof buffer, pipe.get())) return {};
    // Closing the pipe waits for the command, so the CPU figure and the peak file are complete
    // before they are read.
    pipe.reset();
    long peak = -1;
    // peak stays -1 if the file can't be read.
    std::ifstream(peak_file) >> peak;
    return {std::stod(buffer), cpu_seconds(RUSAGE_CHILDREN) - cpu_before, peak};
}

Run our_upload(rt::Runtime& runtime, api::ApiClient& client, const std::filesystem::path& file,
               const std::string& key) {
    // Process-wide CPU, so every thread of this process during the upload is counted.
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto started = Clock::now();
    // The form carries the run's key and two empty optional fields.
    upload::UploadForm form{std::nullopt, std::nullopt, key};
    auto reply = runtime.block_on(upload::upload_file(client, file, form));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!reply) {
        std::fprintf(stderr, "upload failed: %s\n", reply.error().display().c_str());
        return {};
    }
    // peak_kib stays -1; measure reports this process's VmHWM instead.
    return {seconds, cpu_seconds(RUSAGE_SELF) - cpu_before};
}

// Both uploads of each size to one receiver, the median of `runs` for each.
void measure(const char* receiver, const nlohmann::json& ready, const std::string& token,
             rt::Runtime& runtime, api::ApiClient& client, const std::filesystem::path& dir,
             int runs) {
    // Each size's file is written before its runs and removed after them.
    for (const std::uint64_t megabytes : {65u, 700u}) {
        const auto file = dir / (std::to_string(megabytes) + "mb.ogg");
        write_file(file, megabytes * 1'000'000);
        std::vector<double> ours_seconds, ours_cpu, curl_seconds, curl_cpu;
        long curl_peak = 0;
        for (int run = 0; run < runs; ++run) {
            // Keys differ per receiver, size and run, e.g. sink700-2, and curl's adds -curl, so no
            // two uploads share one.
            const std::string key =
                std::string(receiver) + std::to_string(megabytes) + "-" + std::to_string(run);
            const Run a = our_upload(runtime, client, file, key);
            const Run b = curl_upload(ready, token, file, key + "-curl");
            // A failed upload ends this receiver's measurement, skipping the row and any larger
            // size.
            if (a.seconds < 0 || b.seconds < 0) return;
            ours_seconds.push_back(a.seconds);
            ours_cpu.push_back(a.cpu);
            curl_seconds.push_back(b.seconds);
            curl_cpu.push_back(b.cpu);
            curl_peak = std::max(curl_peak, b.peak_kib);
        }
        // MB here is 10^6 bytes; e.g. 700 MB in a median of 3.5 s prints 200.0 MB/s, and curl at
        // 4.2 s gives a ratio of 1.20.
        const double mb = static_cast<double>(megabytes);
        const double ours = bench::median(ours_seconds);
        const double curl = bench::median(curl_seconds);
        // Our RSS is this process's high-water mark so far, which never drops, so the 700 MB row
        // also covers the 65 MB runs; curl's is the largest of its runs.
        std::printf("%-8s %-6s %10.1f %10.1f %7.2f %9.2f %9.2f %9ld %9ld\n", receiver,
                    (std::to_string(megabytes) + "MB").c_str(), mb / ours, mb / curl, curl / ours,
                    bench::median(ours_cpu), bench::median(curl_cpu), bench::status_kib("VmHWM:"),
                    curl_peak);
        std::filesystem::remove(file);
    }
}

// A client trusting the receiver's certificate through extra_ca_file, with the given token slots
// and an in-memory session; nullopt when building fails.
std::optional<api::ApiClient> client_of(const nlohmann::json& ready, api::TokenSlot access,
                                        api::TokenSlot refresh) {
    api::HttpOptions options;
    options.extra_ca_file = ready["ca_file"].get<std::string>();
    auto client =
        api::build_api_client(ready["base_url"].get<std::string>(), std::move(access),
                              std::move(refresh), std::make_shared<test::MemorySession>(), options);
    if (!client) return std::nullopt;
    return std::move(*client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: upload_bench FAKE_CORE_SERVICE_PROGRAM\n");
        return 2;
    }
    // The folder holds the sink's certificate, the test files and the fake service's folder.
    test::TempDir dir;
    // Forked before any thread starts.
    FakeProcess sink;
    if (!start_sink(dir.path(), sink)) {
        std::fprintf(stderr, "the TLS sink did not start\n");
        return 1;
    }
    FakeProcess fake;
    if (!start_fake(argv[1], dir.path(), fake)) {
        std::fprintf(stderr, "the fake core service did not start\n");
        return 1;
    }
    rt::Runtime runtime;
    api::TokenSlot access;
    api::TokenSlot refresh;
    // The sink ignores authorization, so its client gets empty token slots and curl sends the
    // token "none".
    auto to_sink = client_of(sink.ready, api::TokenSlot(), api::TokenSlot());
    auto to_service = client_of(fake.ready, access, refresh);
    if (!to_sink || !to_service) return 1;
    // Signs in with the token the fake service printed on its ready line.
    const api::MagicLinkVerify verify{fake.ready["magic_link_token"].get<std::string>()};
    auto tokens = runtime.block_on(api::verify_magic_link(*to_service, verify));
    if (!tokens) {
        std::fprintf(stderr, "sign-in failed: %s\n", tokens.error().display().c_str());
        return 1;
    }
    // Stores the tokens in the slots the service client was built with.
    api::set_token(access, tokens->access_token);
    api::set_token(refresh, tokens->refresh_token);

    // Both measure calls below use 3 runs, matching this header.
    std::printf(
        "median of 3; ratio: curl's time / ours (above 1: ours is faster); peak RSS in KiB\n");
    std::printf("%-8s %-6s %10s %10s %7s %9s %9s %9s %9s\n", "receiver", "size", "ours MB/s",
                "curl MB/s", "ratio", "ours CPU", "curl CPU", "ours RSS", "curl RSS");
    // The start row shows the peak resident size before any upload, as a baseline.
    std::printf("%-8s %-6s %10s %10s %7s %9s %9s %9ld %9s\n", "start", "", "", "", "", "", "",
                bench::status_kib("VmHWM:"), "");
    measure("sink", sink.ready, "none", runtime, *to_sink, dir.path(), 3);
    measure("service", fake.ready, tokens->access_token, runtime, *to_service, dir.path(), 3);
    return 0;
}
