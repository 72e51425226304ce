#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <pulse/pulseaudio.h>

#include "audio/capture.hpp"
#include "platform/pulse/connection.hpp"
#include "platform/pulse/record_stream.hpp"

namespace kalmora::pulse {

// Which source a stream should read from now; none when there is none. Runs off the main loop
// and waits on the connection itself.
using Resolve = std::function<Result<std::optional<Target>>(Connection&)>;

// A record stream that follows the server's devices: a thread of its own listens to the server's
// source, sink and server events and, whenever `resolve` names another source than the one being
// read (or the one being read went away), moves the stream there: the old stream goes on until the
// new one delivers audio, so a switch leaves no more gap than the new stream's first placement.
// Each move is logged as INFO with the old and new names; no source to move to is a WARN and the
// outlet's `device_lost`, and the stream resumes when a source appears. A connection that fails
// (the server restarted) is the same loss until a new connection, tried again and again with
// growing pauses, reaches the server and the stream moves to the source `resolve` names there. The
// positions of the new stream's chunks follow the clock, so the time without a device stays a gap.
// A request to open the stream again (the outlet's `reopen`: its audio cannot be placed) is the
// same loss as a failed connection, and the stream comes back on a new one; unless the server
// stood still, whose stream then goes on with it and keeps what the server held.
class FollowedStream {
  public:
    // Starts reading `first` at once; errors are the start's.
    static Result<std::unique_ptr<FollowedStream>> open(std::shared_ptr<Connection> connection,
                                                        Target first, Resolve resolve,
                                                        audio::ChunkOutlet outlet,
                                                        std::string_view kind,
                                                        std::string_view log_target,
                                                        std::string_view drop_event);
    // No chunk is delivered once this returns.
    ~FollowedStream();
    FollowedStream(const FollowedStream&) = delete;
    FollowedStream& operator=(const FollowedStream&) = delete;

  private:
    FollowedStream(std::shared_ptr<Connection> connection, Resolve resolve,
                   audio::ChunkOutlet outlet, std::string_view kind, std::string_view log_target,
                   std::string_view drop_event);
    // A stream whose chunks reach the port from its first chunk on, or when it replaces another,
    // from its first audio on; then only until a newer one takes over.
    Result<std::unique_ptr<RecordStream>> open_stream(const Target& target);
    // Main-loop thread: stream `number` delivers from `first` on; the one it replaces, if any,
    // only up to where `first` starts.
    void hand_over(std::uint64_t number, audio::Chunk&& first, bool after_another);
    // Main-loop thread (or under its lock): offers what `chunk` of a replaced stream holds before
    // `cut`; once it reached `cut`, what the new stream delivered meanwhile follows.
    void offer_until(audio::Chunk&& chunk, audio::Clock::time_point cut);
    // Main-loop thread (or under its lock): offers a chunk of the stream that took over, held back
    // while the replaced one's audio has not reached where it starts, so the port gets the
    // replaced one's audio first.
    void offer_taken_over(audio::Chunk&& chunk);
    void release_taken_over();
    // Offers what the delivering stream held back, up to `cut`.
    void release_held(audio::Clock::time_point cut);
    // Listens to the connection's device events and to its failure.
    void watch();
    void follow();
    void move_if_needed();
    // Opens a stream on `target` that takes over from the current one; false (the device lost)
    // when it cannot be opened.
    bool replace_stream(const Target& target, const std::string& from);
    void lose(std::string from);
    // Whether the server answers a query at once, as one that did not stand still does.
    bool answers_at_once();
    // Replaces the failed connection once the server answers again; false when ending first.
    bool reconnect();
    static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata);

    std::shared_ptr<Connection> connection_;  // replaced by the follower thread only
    Resolve resolve_;
    std::function<void()> device_lost_;
    std::string_view kind_;
    std::string_view log_target_;
    std::shared_ptr<audio::ReopenRequest> reopen_;
    ChunkPort port_;
    // Follower thread only (and the opener before it starts).
    std::optional<Target> current_;
    std::unique_ptr<RecordStream> stream_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool changed_ = false;  // guarded by mutex_
    bool failed_ = false;   // guarded by mutex_
    bool stuck_ = false;    // guarded by mutex_: asked to open the stream again
    // The newest stream that delivered (written under mutex_, read on the main-loop thread), and
    // the number of the last stream opened (follower thread only).
    std::atomic<std::uint64_t> delivering_{0};
    std::uint64_t opened_ = 0;
    // Main-loop thread only (or under its lock): while a newer stream runs without audio yet, the
    // delivering one's chunks, held back until the newer one's first audio tells where they end;
    // and where the newest stream that took over starts.
    bool newer_runs_ = false;
    std::vector<audio::Chunk> held_;
    // Main-loop thread only (or under its lock): while the replaced stream's audio has not reached
    // where the new one starts, the new one's chunks.
    bool replaced_behind_ = false;
    std::vector<audio::Chunk> taken_over_;
    // The stream whose predecessor is closed: its first audio, however late, waits for nothing.
    std::uint64_t predecessor_closed_ = 0;
    audio::Clock::time_point cut_ = audio::Clock::time_point::max();
    bool ending_ = false;  // guarded by mutex_
    // Whether the replaced stream's audio reached where the one that took over starts (guarded by
    // mutex_): until then it still holds audio of the time before.
    bool replaced_reached_cut_ = false;
    std::thread thread_;
};

}  // namespace kalmora::pulse
