#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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
    static AppError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
    static AppError database(std::string text) { return {Kind::DatabaseError, std::move(text)}; }
    static AppError io(std::string text) { return {Kind::IoError, std::move(text)}; }
    static AppError not_supported_on_platform() { return {Kind::NotSupportedOnPlatform, {}}; }
    static AppError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
    static AppError terminal(std::string text) { return {Kind::Terminal, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text; empty for the two kinds that carry none.
    const std::string& text() const { return text_; }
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
};

template <typename T>
using Result = std::expected<T, AppError>;

}  // namespace kalmora
