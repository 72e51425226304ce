// Upload throughput on loopback against the fake core service, run by hand:
//   upload_bench FAKE_CORE_SERVICE_PROGRAM
// Uploads a 65 MB and a 700 MB file with `upload_file` and with `curl -F`, prints MB/s for both
// and the client's peak resident memory after each size (flat when the file is streamed). The
// fake service runs as its own process, so its buffering of the bodies is not counted here.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/endpoints.hpp"
#include "bench_support.hpp"
#include "fake_service/memory_session.hpp"
#include "rt/rt.hpp"
#include "support/temp_dir.hpp"
#include "upload/request.hpp"

extern char** environ;

namespace {

using namespace kalmora;
using Clock = std::chrono::steady_clock;

void write_file(const std::filesystem::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 2654435761u >> 24);
    for (std::uint64_t left = bytes; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

struct FakeProcess {
    pid_t pid = -1;
    nlohmann::json ready;
    ~FakeProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

bool start_fake(const std::string& program, const std::filesystem::path& dir, FakeProcess& fake) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    fake.ready = nlohmann::json::parse(line, nullptr, false);
    return fake.ready.is_object();
}

double curl_seconds(const nlohmann::json& ready, const std::string& token,
                    const std::filesystem::path& file, const std::string& key) {
    const std::string command =
        "curl -s -o /dev/null -w '%{time_total}' --cacert '" + ready["ca_file"].get<std::string>() +
        "' -H 'Authorization: Bearer " + token + "' -H 'X-Idempotency-Key: " + key +
        "' -F 'audio=@" + file.string() +
        ";type=audio/ogg' -F language=de -F source_type=desktop '" +
        ready["base_url"].get<std::string>() + "/v1/recordings'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return -1;
    char buffer[64] = {};
    if (!std::fgets(buffer, sizeof buffer, pipe.get())) return -1;
    return std::stod(buffer);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: upload_bench FAKE_CORE_SERVICE_PROGRAM\n");
        return 2;
    }
    test::TempDir dir;
    FakeProcess fake;
    if (!start_fake(argv[1], dir.path(), fake)) {
        std::fprintf(stderr, "the fake core service did not start\n");
        return 1;
    }
    rt::Runtime runtime;
    api::TokenSlot access;
    api::TokenSlot refresh;
    api::HttpOptions options;
    options.extra_ca_file = fake.ready["ca_file"].get<std::string>();
    auto client = api::build_api_client(fake.ready["base_url"].get<std::string>(), access, refresh,
                                        std::make_shared<test::MemorySession>(), options);
    if (!client) return 1;
    const api::MagicLinkVerify verify{fake.ready["magic_link_token"].get<std::string>()};
    auto tokens = runtime.block_on(api::verify_magic_link(*client, verify));
    if (!tokens) {
        std::fprintf(stderr, "sign-in failed: %s\n", tokens.error().display().c_str());
        return 1;
    }
    api::set_token(access, tokens->access_token);
    api::set_token(refresh, tokens->refresh_token);

    std::printf("%-8s %12s %12s %14s\n", "size", "ours MB/s", "curl MB/s", "peak RSS KiB");
    std::printf("%-8s %12s %12s %14ld\n", "start", "", "", bench::status_kib("VmHWM:"));
    for (const std::uint64_t megabytes : {65u, 700u}) {
        const auto file = dir.path() / (std::to_string(megabytes) + "mb.ogg");
        write_file(file, megabytes * 1'000'000);
        const std::string key = "bench-" + std::to_string(megabytes);
        const auto started = Clock::now();
        upload::UploadForm form{std::nullopt, std::nullopt, key};
        auto reply = runtime.block_on(upload::upload_file(*client, file, form));
        const double ours = std::chrono::duration<double>(Clock::now() - started).count();
        if (!reply) {
            std::fprintf(stderr, "upload failed: %s\n", reply.error().display().c_str());
            return 1;
        }
        const double curl = curl_seconds(fake.ready, tokens->access_token, file, key + "-curl");
        const double mb = static_cast<double>(megabytes);
        std::printf("%-8s %12.1f %12.1f %14ld\n", (std::to_string(megabytes) + "MB").c_str(),
                    mb / ours, curl > 0 ? mb / curl : 0.0, bench::status_kib("VmHWM:"));
        std::filesystem::remove(file);
    }
    return 0;
}
