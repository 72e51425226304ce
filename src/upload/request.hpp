#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "base/error.hpp"
#include "rt/task.hpp"

namespace kalmora::upload {

// Set to abort the transfers of one upload task (sign-out ends running uploads).
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// What one upload sends besides the file.
struct UploadForm {
    std::optional<std::string> title;
    std::optional<std::string> metadata;
    std::string idempotency_key;  // the local recording id, the same on every attempt
};

// The file part's name: the path's last component with broken UTF-8 replaced, or "recording.bin".
std::string upload_file_name(const std::filesystem::path& path);
// By the extension, compared case-sensitively: ogg/opus, m4a, mp3, anything else is WAV.
std::string upload_content_type(const std::filesystem::path& path);

// The multipart upload streamed from `path`, following the authenticated request pattern with
// `api::FailedRefresh::RefusalEndsSignIn`: a refresh the service refuses ends as
// NotAuthenticated; any other refresh failure is returned as it is, so the worker retries it.
rt::Task<Result<api::RecordingEnvelope>> upload_file(const api::ApiClient& client,
                                                     std::filesystem::path path, UploadForm form,
                                                     CancelFlag cancel = nullptr);

}  // namespace kalmora::upload
