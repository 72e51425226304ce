// Records from the audio server's default input and what its default output plays into <data
// folder> until it is killed, the way a crash leaves a recording behind. Prints the recording's
// identifier once it runs.
#include <unistd.h>

#include <cstdio>

#include "db/database.hpp"
#include "platform/pulse/backends.hpp"
#include "recording/recorder.hpp"
#include "rt/runtime.hpp"

int main(int argc, char** argv) {
    using namespace kalmora;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path data_dir = argv[1];
    auto pool = db::open_database(data_dir / "kalmora.db");
    if (!pool) {
        std::fprintf(stderr, "%s\n", pool.error().display().c_str());
        return 1;
    }
    rt::Runtime runtime;
    recording::RecorderContext context{.data_dir = data_dir, .db = *pool, .settings = *pool};
    context.audio = pulse::audio_backends();
    auto id = runtime.block_on(recording::start_recording(
        context, {.input_device_id = "system_default", .capture_system_audio = true}));
    if (!id) {
        std::fprintf(stderr, "%s\n", id.error().display().c_str());
        return 1;
    }
    std::printf("%s\n", id->c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
