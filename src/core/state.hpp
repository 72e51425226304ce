#pragma once

#include <filesystem>
#include <optional>

#include "api/session.hpp"
#include "audio/capture.hpp"
#include "base/events.hpp"
#include "core/guarded_api_client.hpp"
#include "db/database.hpp"
#include "recording/recorder.hpp"
#include "upload/queue.hpp"
#include "upload/worker.hpp"

namespace kalmora {

// The one shared state, created by start-up and never torn down. It only holds shared handles;
// behaviour lives in the modules that own each handle.
struct AppState {
    std::filesystem::path data_dir;
    db::Pool db;
    db::Pool settings;  // the same pool, used only for table `settings`
    std::shared_ptr<GuardedApiClient> api;
    api::TokenSlot access_token;
    api::TokenSlot refresh_token;
    upload::UploadQueue upload_tx;
    // The running upload tasks; sign-out ends them (`end_all`) before it deletes files.
    std::shared_ptr<upload::InFlightSet> upload_tasks = std::make_shared<upload::InFlightSet>();
    std::shared_ptr<recording::RecordingSlot> active_recording =
        std::make_shared<recording::RecordingSlot>();
    std::shared_ptr<Events> events = nullptr;  // the shell's; null in tests that do not listen
    audio::AudioBackends audio = {};
    // The keychain item of the sign-in session (start-up's); empty where no keychain was given.
    std::optional<api::SessionStore> session = std::nullopt;
};

}  // namespace kalmora
