/*
 * Starts the standalone fake service as a child process, reads the one JSON line it prints, and
 * uses the announced base URL, CA file and magic-link token to sign in and list recordings through
 * a real client. The test then sends SIGTERM and expects a normal exit with status 0.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "fake_service/memory_session.hpp"
#include "rt/rt.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::api {
namespace {

// The standalone fake service, as end-to-end runs start it: it announces its address, its
// certificate and a sign-in token, serves them, and ends on SIGTERM.
TEST(ApiFakeProgram, ServesASignInAndEndsOnSigterm) {
    test::TempDir dir;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes its stdout into the pipe; if exec fails, _exit(127) keeps the forked copy
    // from running the rest of the test.
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(KALMORA_FAKE_CORE_SERVICE, KALMORA_FAKE_CORE_SERVICE, "--dir", dir.path().c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::FILE* announced = ::fdopen(out[0], "r");
    char line[4096] = {};
    // Only the first line is read, so the whole announcement must fit in one line of at most 4095
    // characters.
    ASSERT_NE(std::fgets(line, sizeof line, announced), nullptr);
    std::fclose(announced);
    const auto ready = nlohmann::json::parse(line);

    rt::Runtime runtime;
    HttpOptions options;
    options.extra_ca_file = ready.at("ca_file").get<std::string>();
    // Both token slots start empty; the sign-in below fills the access slot.
    auto client = build_api_client(ready.at("base_url").get<std::string>(), TokenSlot(),
                                   TokenSlot(), std::make_shared<test::MemorySession>(), options);
    ASSERT_TRUE(client);
    MagicLinkVerify verify{ready.at("magic_link_token").get<std::string>()};
    auto tokens = runtime.block_on(verify_magic_link(*client, verify));
    ASSERT_TRUE(tokens) << tokens.error().display();
    set_token(client->access_token(), tokens->access_token);
    auto listed = runtime.block_on(list_recordings(*client, 10));
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->items.size(), 1u);

    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED is false when a signal kills the process, so this requires the fake to handle
    // SIGTERM and return 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kalmora::api
