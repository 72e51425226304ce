/*
 * Checks, kind by kind, that each AppError gives the expected compact JSON and display text. Kinds
 * without a detail carry only a code in JSON, and invalid_input and terminal display their message
 * bare.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace kalmora {
namespace {

// One expectation per kind: the error, its exact serialized JSON and its display text.
struct ErrorCase {
    AppError error;
    const char* json;
    const char* display;
};

TEST(AppError, JsonAndDisplayForEveryKind) {
    const ErrorCase cases[] = {
        {AppError::not_authenticated(), R"({"code":"NotAuthenticated"})", "Not authenticated"},
        {AppError::audio_device_unavailable("USB Mic"),
         R"({"code":"AudioDeviceUnavailable","message":"USB Mic"})",
         "Audio device not available: USB Mic"},
        {AppError::api(""), R"({"code":"ApiError","message":""})", "Core API error: "},
        {AppError::invalid_input("API-URL darf nicht leer sein."),
         R"({"code":"InvalidInput","message":"API-URL darf nicht leer sein."})",
         "API-URL darf nicht leer sein."},
        {AppError::database("database is locked"),
         R"({"code":"DatabaseError","message":"database is locked"})",
         "Database error: database is locked"},
        {AppError::io("disk full"), R"({"code":"IoError","message":"disk full"})",
         "IO error: disk full"},
        {AppError::not_supported_on_platform(), R"({"code":"NotSupportedOnPlatform"})",
         "Not supported on this platform"},
        {AppError::internal("recording not found: x"),
         R"({"code":"Internal","message":"recording not found: x"})",
         "Internal error: recording not found: x"},
        {AppError::terminal("HTTP 400: bad"), R"({"code":"Terminal","message":"HTTP 400: bad"})",
         "HTTP 400: bad"},
    };
    for (const auto& c : cases) {
        // The display text names the failing case in the test output.
        SCOPED_TRACE(c.display);
        // The comparison is on dump()'s text, so key order and spacing must match exactly.
        EXPECT_EQ(c.error.to_json().dump(), c.json);
        EXPECT_EQ(c.error.display(), c.display);
    }
}

}  // namespace
}  // namespace kalmora
