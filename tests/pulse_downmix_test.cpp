#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pulse/record_stream.hpp"
#include "support/log_capture.hpp"

namespace kalmora::pulse {
namespace {

audio::Samples downmix(const std::vector<float>& samples, unsigned channels, std::size_t skew = 0) {
    // `skew` shifts the bytes off float alignment, as a server buffer may be.
    std::vector<std::byte> bytes(samples.size() * sizeof(float) + skew);
    if (!samples.empty()) {
        std::memcpy(bytes.data() + skew, samples.data(), samples.size() * sizeof(float));
    }
    audio::Samples out{1, 2, 3};  // replaced, not appended to
    downmix_f32(std::span(bytes).subspan(skew), channels, out);
    return out;
}

TEST(Downmix, AveragesFramesScalesAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> in;
        unsigned channels;
        audio::Samples out;
    };
    const Case cases[] = {
        {{0.5f, 1.0f}, 2, {24575}},  // 0.75 x 32767 = 24575.25
        {{1.0f, 1.0f}, 2, {32767}},
        {{-1.0f, -1.0f}, 2, {-32767}},  // full scale gives -32767, not -32768
        {{2.0f, 2.0f}, 2, {32767}},
        {{1.7f, -3.0f}, 1, {32767, -32767}},
        {{-0.00001f}, 1, {0}},  // truncation toward zero
        {{nan, 0.25f}, 1, {0, 8191}},
        {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 2, {4915, 11468, 8191}},  // short last frame / 2
        {{0.5f, 0.5f, 0.5f}, 0, {16383, 16383, 16383}},            // no channels count as one
        {{}, 2, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(downmix(c.in, c.channels), c.out) << c.in.size() << " samples";
        EXPECT_EQ(downmix(c.in, c.channels, 1), c.out) << "unaligned";
    }
}

TEST(Downmix, IgnoresATrailingPartialSample) {
    std::vector<std::byte> bytes(sizeof(float) + 3);
    const float one = 1.0f;
    std::memcpy(bytes.data(), &one, sizeof one);
    audio::Samples out;
    downmix_f32(bytes, 1, out);
    EXPECT_EQ(out, audio::Samples{32767});
}

audio::Chunk chunk_of(std::size_t size, std::int16_t value) {
    return {audio::Clock::time_point{}, audio::Samples(size, value)};
}

TEST(ChunkPort, LogsDropTotalsAtMostOnceASecondAndAClosedOutletIsNoDrop) {
    test::LogRecorder log("audio::recorder");
    rt::Channel<audio::Chunk> channel(1);
    auto owned = std::make_unique<ChunkPort>(audio::chunk_outlet(channel), "audio::recorder",
                                             "audio.frame.dropped");
    ChunkPort& port = *owned;

    port.offer(chunk_of(10, 1));  // fills the channel
    for (int i = 0; i < 20; ++i) port.offer(chunk_of(7, 2));

    log::flush();
    const auto events = log.named("audio.frame.dropped");
    ASSERT_GE(events.size(), 1u);
    EXPECT_LT(events.size(), 20u);
    EXPECT_EQ(events.front()["fields"]["dropped_chunks"], 1);
    EXPECT_EQ(events.front()["fields"]["dropped_samples"], 7);

    // Room again: the next chunk goes through, the first one is still queued.
    EXPECT_EQ(channel.try_receive()->samples.size(), 10u);
    port.offer(chunk_of(3, 4));
    EXPECT_EQ(channel.try_receive()->samples, audio::Samples(3, 4));
    // The reader has ended: nothing is dropped that anyone would miss.
    channel.close();
    port.offer(chunk_of(5, 0));

    // The totals held back by the rate limit are logged when the port goes.
    owned.reset();
    log::flush();
    const auto last = log.named("audio.frame.dropped").back();
    EXPECT_EQ(last["fields"]["dropped_chunks"], 20);
    EXPECT_EQ(last["fields"]["dropped_samples"], 140);
}

}  // namespace
}  // namespace kalmora::pulse
