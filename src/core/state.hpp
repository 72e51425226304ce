#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "api/client.hpp"
#include "api/session.hpp"
#include "base/events.hpp"
#include "db/database.hpp"
#include "recording/recorder.hpp"
#include "rt/async_mutex.hpp"
#include "rt/flight.hpp"
#include "upload/queue.hpp"
#include "upload/worker.hpp"

namespace kalmora {

// The commands' API client. The mutex guards the client's replacement parts (its address); a
// command takes a copy under it and sends without it, so one request that hangs holds up no other.
struct GuardedApiClient {
    explicit GuardedApiClient(api::ApiClient c) : client(std::move(c)) {}
    rt::Task<api::ApiClient> current() {
        const auto guard = co_await mutex.lock();
        co_return client;
    }
    rt::AsyncMutex mutex;
    api::ApiClient client;
    // The service's first page of recordings while it is being fetched, shared by list calls.
    rt::Flight<Result<std::vector<api::RecordingResource>>> recordings_page;
};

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
    // The service address the upload worker uses; a settings change moves it with the commands'.
    std::shared_ptr<upload::ServiceAddress> upload_address = nullptr;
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
