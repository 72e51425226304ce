#include "upload/request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

namespace kalmora::upload {

namespace {

constexpr std::string_view kUploadPath = "/v1/recordings";

AppError io_error_from_errno() {
    return AppError::io(std::generic_category().message(errno));
}

// Opens and closes the file; its size when `measure` is set.
Result<std::uint64_t> probe_file(const std::filesystem::path& path, bool measure) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_from_errno());
    struct stat info {};
    Result<std::uint64_t> size = 0;
    if (measure) {
        if (::fstat(fd, &info) == 0) {
            size = static_cast<std::uint64_t>(info.st_size);
        } else {
            size = std::unexpected(io_error_from_errno());
        }
    }
    ::close(fd);
    return size;
}

using Attempt = std::function<rt::Task<Result<api::RecordingEnvelope>>()>;

// Only the service refusing the refresh token ends the sign-in. A refresh that failed on the
// way (no connection, 5xx, 408, 429) is the worker's to retry like any transient failure.
AppError refresh_failure(AppError error) {
    const auto status = error.http_status();
    const bool refused =
        status && *status >= 400 && *status <= 499 && *status != 408 && *status != 429;
    return refused ? AppError::not_authenticated() : std::move(error);
}

// The authenticated request pattern of the upload road.
rt::Task<Result<api::RecordingEnvelope>> with_one_refresh(api::ApiClient& client,
                                                          const Attempt& attempt) {
    co_await client.ensure_fresh_token();
    auto stale = api::read_token(client.access_token());
    auto first = co_await attempt();
    if (first || first.error().kind() != AppError::Kind::NotAuthenticated) co_return first;
    auto refreshed = co_await client.refresh_tokens(std::move(stale));
    if (!refreshed) co_return std::unexpected(refresh_failure(std::move(refreshed.error())));
    co_return co_await attempt();
}

}  // namespace

std::string upload_file_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty()) return "recording.bin";
    return api::sanitize_error_text(name, std::string_view::npos);
}

std::string upload_content_type(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    if (extension == "ogg" || extension == "opus") return "audio/ogg";
    if (extension == "m4a") return "audio/mp4";
    if (extension == "mp3") return "audio/mpeg";
    return "audio/wav";
}

rt::Task<Result<api::RecordingEnvelope>> send_recording_envelope(api::ApiClient& client,
                                                                 api::ApiRequest request) {
    const auto body = co_await client.check_response(std::move(request), api::Credential::Bearer);
    co_return api::decode_reply(body, api::decode_recording_envelope);
}

rt::Task<Result<api::RecordingEnvelope>> upload_audio(api::ApiClient& client,
                                                      std::filesystem::path path,
                                                      std::uint64_t size, UploadForm form,
                                                      CancelFlag cancel) {
    if (auto opened = probe_file(path, false); !opened) co_return std::unexpected(opened.error());

    api::ApiRequest request;
    request.method = "POST";
    request.path = std::string(kUploadPath);
    request.timeout = api::kUploadRequestTimeout;
    request.cancel = std::move(cancel);
    request.headers.push_back({"X-Idempotency-Key", form.idempotency_key});
    api::FormPart audio;
    audio.name = "audio";
    audio.file = path;
    audio.file_size = size;
    audio.file_name = upload_file_name(path);
    audio.content_type = upload_content_type(path);
    request.form.push_back(std::move(audio));
    const auto add_text = [&request](std::string name, std::string content) {
        api::FormPart part;
        part.name = std::move(name);
        part.content = std::move(content);
        request.form.push_back(std::move(part));
    };
    add_text("language", "de");
    add_text("source_type", "desktop");
    if (form.title) add_text("title", *form.title);
    if (form.metadata) add_text("metadata", *form.metadata);
    co_return co_await send_recording_envelope(client, std::move(request));
}

rt::Task<Result<api::RecordingEnvelope>> upload_file(api::ApiClient& client,
                                                     std::filesystem::path path, UploadForm form,
                                                     CancelFlag cancel) {
    const auto size = probe_file(path, true);
    if (!size) co_return std::unexpected(size.error());
    const Attempt attempt = [&client, &path, &size, &form, &cancel] {
        return upload_audio(client, path, *size, form, cancel);
    };
    co_return co_await with_one_refresh(client, attempt);
}

rt::Task<Result<api::RecordingEnvelope>> get_server_recording(api::ApiClient& client,
                                                              std::string remote_id,
                                                              CancelFlag cancel) {
    const auto segment = api::remote_id_segment(remote_id);
    if (!segment) co_return std::unexpected(segment.error());
    const std::string path = "/v1/recordings/" + *segment;
    const Attempt attempt = [&client, &path, &cancel] {
        api::ApiRequest request;
        request.method = "GET";
        request.path = path;
        request.cancel = cancel;
        return send_recording_envelope(client, std::move(request));
    };
    co_return co_await with_one_refresh(client, attempt);
}

}  // namespace kalmora::upload
