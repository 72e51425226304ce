#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "platform/pulse/backends.hpp"
#include "recording/recorder.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "support/audio_server.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::test {

// Stands in for the upload queue: keeps what the recorder hands on.
inline rt::Task<Result<void>> keep_handed_on(rt::Channel<std::string> kept, std::string id) {
    const bool sent = co_await kept.send(std::move(id));
    if (!sent) co_return std::unexpected(AppError::internal("handed-on channel closed"));
    co_return Result<void>{};
}

// A recorder on a real database in a temporary folder, recording from the test audio server;
// `CollectedEvents` is what the test keeps of the events the recorder emits.
template <typename CollectedEvents>
class RecorderFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lock_.held());
        auto pool = db::open_database(dir.path() / "kalmora.db");
        ASSERT_TRUE(pool) << pool.error().display();
        context.db = *pool;
        context.settings = *pool;
        context.events = events;
        context.audio = pulse::audio_backends();
    }

    TempDir dir;
    rt::Runtime runtime;
    std::shared_ptr<CollectedEvents> events = std::make_shared<CollectedEvents>();
    rt::Channel<std::string> handed_on{16};
    recording::RecorderContext context{.data_dir = dir.path(),
                                       .hand_on = [kept = handed_on](std::string id) {
                                           return keep_handed_on(kept, std::move(id));
                                       }};
    AudioServerLock lock_;
};

}  // namespace kalmora::test
