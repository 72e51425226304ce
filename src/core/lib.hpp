#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "api/session.hpp"
#include "audio/capture.hpp"
#include "base/error.hpp"
#include "core/state.hpp"
#include "rt/runtime.hpp"
#include "settings/store.hpp"

namespace kalmora {

struct SetupInputs {
    std::filesystem::path data_dir;  // resolved by the desktop shell
    rt::Runtime* runtime;
    api::SessionStore session;  // the stored sign-in session
    // The desktop seen by the upload worker (events, main window); none in tests without one.
    std::shared_ptr<upload::UploadApp> upload_app = nullptr;
    // The platform's audio, for the recorder; none in tests that record nothing.
    audio::AudioBackends audio = {};
};

// One start of the core, in order: folders, permissions, logging, database, settings, maintenance,
// stored session, API address check, upload queue and re-queueing, shared state. An error is the
// text that ends the application.
std::expected<std::shared_ptr<AppState>, std::string> setup(const SetupInputs& inputs);

// The stored API address when it passes validation, else the built-in one (with a warning).
std::string checked_api_base_url(const settings::Settings& loaded);

}  // namespace kalmora
