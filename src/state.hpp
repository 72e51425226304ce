#pragma once

#include <filesystem>

#include "api/session.hpp"
#include "db/database.hpp"
#include "upload/queue.hpp"

namespace kalmora {

// The one shared state, created by start-up and never torn down. It only holds shared handles;
// behaviour lives in the modules that own each handle.
struct AppState {
    std::filesystem::path data_dir;
    db::Pool db;
    db::Pool settings;  // the same pool, used only for table `settings`
    api::TokenSlot access_token;
    api::TokenSlot refresh_token;
    upload::UploadQueue upload_tx;
};

}  // namespace kalmora
