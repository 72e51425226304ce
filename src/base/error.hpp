#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kalmora {

// The one error of the core: its kind decides what callers do, its JSON form goes to the page and
// its display text goes into logs, start-up failures and stored failure reasons.
class AppError {
  public:
    enum class Kind {
        NotAuthenticated,
        AudioDeviceUnavailable,
        ApiError,
        InvalidInput,
        DatabaseError,
        IoError,
        NotSupportedOnPlatform,
        Internal,
        Terminal,
    };

    static AppError not_authenticated() { return AppError(Kind::NotAuthenticated, {}); }
    static AppError audio_device_unavailable(std::string text) {
        return {Kind::AudioDeviceUnavailable, std::move(text)};
    }
    static AppError api(std::string text) { return {Kind::ApiError, std::move(text)}; }
    // An error status of the core service: callers decide on these fields, never on the text,
    // which may hold an address or an identifier.
    static AppError api_status(std::string text, int http_status,
                               std::optional<std::string> service_code) {
        AppError error(Kind::ApiError, std::move(text));
        error.http_status_ = http_status;
        error.service_code_ = std::move(service_code);
        return error;
    }
    static AppError invalid_input(std::string text) {
        return {Kind::InvalidInput, std::move(text)};
    }
    static AppError database(std::string text) { return {Kind::DatabaseError, std::move(text)}; }
    static AppError io(std::string text) { return {Kind::IoError, std::move(text)}; }
    static AppError not_supported_on_platform() { return {Kind::NotSupportedOnPlatform, {}}; }
    static AppError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
    static AppError terminal(std::string text) { return {Kind::Terminal, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text; empty for the two kinds that carry none.
    const std::string& text() const { return text_; }
    // Set only for `api_status` errors.
    std::optional<int> http_status() const { return http_status_; }
    const std::optional<std::string>& service_code() const { return service_code_; }
    // Seconds the service asked to wait (Retry-After) before the next try.
    std::optional<std::int64_t> retry_after() const { return retry_after_; }
    void set_retry_after(std::int64_t seconds) { retry_after_ = seconds; }
    bool carries_text() const;

    std::string_view code() const;
    // {"code": ..., "message": ...}; no "message" key for the kinds without a text.
    nlohmann::ordered_json to_json() const;
    std::string display() const;

    bool operator==(const AppError&) const = default;

  private:
    AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::optional<int> http_status_;
    std::optional<std::string> service_code_;
    std::optional<std::int64_t> retry_after_;
};

template <typename T>
using Result = std::expected<T, AppError>;

}  // namespace kalmora
