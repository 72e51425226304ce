/*
 * Builds and sends the multipart recording upload: it measures the file, names it and picks its
 * content type from the path, adds fixed and optional text fields, then sends everything through
 * the client's authenticated request and decodes the reply into a recording envelope. The two
 * naming helpers can also be called on their own.
 */
#include "upload/request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kalmora::upload {

namespace {

constexpr std::string_view kUploadPath = "/v1/recordings";

AppError io_error_from_errno() {
    return AppError::io(std::generic_category().message(errno));
}

// The size of the file as it can be opened for reading now.
Result<std::uint64_t> measure_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_from_errno());
    struct stat info {};
    const bool measured = ::fstat(fd, &info) == 0;
    // errno is captured before close, which may overwrite it; the captured error is used only when
    // fstat failed.
    const auto failure = io_error_from_errno();
    ::close(fd);
    if (!measured) return std::unexpected(failure);
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

std::string upload_file_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty()) return "recording.bin";
    return api::sanitize_error_text(name, std::string_view::npos);
}

std::string upload_content_type(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    // Drops the leading dot; the comparison is case-sensitive, so "OGG" falls through to
    // audio/wav.
    if (!extension.empty()) extension.erase(0, 1);
    if (extension == "ogg" || extension == "opus") return "audio/ogg";
    if (extension == "m4a") return "audio/mp4";
    if (extension == "mp3") return "audio/mpeg";
    return "audio/wav";
}

rt::Task<Result<api::RecordingEnvelope>> upload_file(const api::ApiClient& client,
                                                     std::filesystem::path path, UploadForm form,
                                                     CancelFlag cancel) {
    // Measured before the request is built, so a file that cannot be opened fails without any
    // network call.
    const auto size = measure_file(path);
    if (!size) co_return std::unexpected(size.error());

    api::ApiRequest request;
    request.method = "POST";
    request.path = std::string(kUploadPath);
    request.timeout = api::kUploadRequestTimeout;
    request.cancel = std::move(cancel);
    request.headers.push_back({std::string(api::kIdempotencyKeyHeader), form.idempotency_key});
    api::FormPart audio;
    audio.name = "audio";
    audio.file = path;
    audio.file_size = *size;
    audio.file_name = upload_file_name(path);
    audio.content_type = upload_content_type(path);
    request.form.push_back(std::move(audio));
    // Captures the request by reference, so each text part is appended after the audio part, in
    // call order.
    const auto add_text = [&request](std::string name, std::string content) {
        api::FormPart part;
        part.name = std::move(name);
        part.content = std::move(content);
        request.form.push_back(std::move(part));
    };
    // Language and source type are fixed for every upload; title and metadata are sent only when
    // present.
    add_text("language", "de");
    add_text("source_type", "desktop");
    if (form.title) add_text("title", *form.title);
    if (form.metadata) add_text("metadata", *form.metadata);
    // A copy: the client's address is the caller's, fixed for both sends of the pattern.
    api::ApiClient sender = client;
    const auto body = co_await sender.read_authenticated(std::move(request),
                                                         api::FailedRefresh::RefusalEndsSignIn);
    co_return api::decode_reply(body, api::decode_recording_envelope);
}

}  // namespace kalmora::upload
