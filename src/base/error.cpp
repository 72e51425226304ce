/*
 * Maps each AppError kind to a stable code, a JSON form for the page and a display text. The two
 * kinds built with an empty text, NotAuthenticated and NotSupportedOnPlatform, show a fixed phrase
 * and leave the message out of their JSON.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace kalmora {

// Only to_json consults this: for the two excluded kinds the "message" key is left out instead of
// being written as an empty string.
bool AppError::carries_text() const {
    return kind_ != Kind::NotAuthenticated && kind_ != Kind::NotSupportedOnPlatform;
}

std::string_view AppError::code() const {
    switch (kind_) {
        case Kind::NotAuthenticated:
            return "NotAuthenticated";
        case Kind::AudioDeviceUnavailable:
            return "AudioDeviceUnavailable";
        case Kind::ApiError:
            return "ApiError";
        case Kind::InvalidInput:
            return "InvalidInput";
        case Kind::DatabaseError:
            return "DatabaseError";
        case Kind::IoError:
            return "IoError";
        case Kind::NotSupportedOnPlatform:
            return "NotSupportedOnPlatform";
        case Kind::Internal:
            return "Internal";
        case Kind::Terminal:
            return "Terminal";
    }
    // Reached only if kind_ holds a value outside the enumerators, since every case returns; such
    // a value reports as Internal.
    return "Internal";
}

nlohmann::ordered_json AppError::to_json() const {
    nlohmann::ordered_json out;
    out["code"] = code();
    if (carries_text()) out["message"] = text_;
    return out;
}

std::string AppError::display() const {
    switch (kind_) {
        case Kind::NotAuthenticated:
            return "Not authenticated";
        case Kind::AudioDeviceUnavailable:
            return fmt::format("Audio device not available: {}", text_);
        case Kind::ApiError:
            return fmt::format("Core API error: {}", text_);
        case Kind::InvalidInput:
            // InvalidInput and Terminal show their text bare, with no prefix.
            return text_;
        case Kind::DatabaseError:
            return fmt::format("Database error: {}", text_);
        case Kind::IoError:
            return fmt::format("IO error: {}", text_);
        case Kind::NotSupportedOnPlatform:
            return "Not supported on this platform";
        case Kind::Internal:
            return fmt::format("Internal error: {}", text_);
        case Kind::Terminal:
            return text_;
    }
    return text_;
}

}  // namespace kalmora
