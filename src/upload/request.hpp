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

// The multipart upload streamed from `path` with one refresh and one resend after a 401. A
// refresh the service refuses (a 4xx other than 408 and 429) ends as NotAuthenticated; any other
// refresh failure is returned as it is, so the worker retries it.
rt::Task<Result<api::RecordingEnvelope>> upload_file(api::ApiClient& client,
                                                     std::filesystem::path path, UploadForm form,
                                                     CancelFlag cancel = nullptr);

// One upload request with the file's measured size.
rt::Task<Result<api::RecordingEnvelope>> upload_audio(api::ApiClient& client,
                                                      std::filesystem::path path,
                                                      std::uint64_t size, UploadForm form,
                                                      CancelFlag cancel = nullptr);

// The service's view of one recording, with the same refresh rule as `upload_file`.
rt::Task<Result<api::RecordingEnvelope>> get_server_recording(api::ApiClient& client,
                                                              std::string remote_id,
                                                              CancelFlag cancel = nullptr);

// The reply check of a request whose 2xx body is a RecordingEnvelope.
rt::Task<Result<api::RecordingEnvelope>> send_recording_envelope(api::ApiClient& client,
                                                                 api::ApiRequest request);

}  // namespace kalmora::upload
