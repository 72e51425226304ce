#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kalmora::log {

// Only WARN and INFO exist: the minimum level is INFO and cannot be changed.
enum class Level { Warn, Info };

class Value {
  public:
    Value(std::string_view text) : value_(std::string(text)) {}
    Value(const char* text) : value_(std::string(text)) {}
    Value(const std::string& text) : value_(text) {}
    Value(const std::filesystem::path& path) : value_(path.string()) {}
    Value(bool flag) : value_(flag) {}
    Value(double number) : value_(number) {}
    template <std::signed_integral T>
    requires(!std::same_as<T, bool>) Value(T number) : value_(static_cast<std::int64_t>(number)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Value(T number) : value_(static_cast<std::uint64_t>(number)) {}

    nlohmann::ordered_json to_json() const;
    std::string to_text() const;

  private:
    std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value_;
};

struct Field {
    std::string_view name;
    Value value;
};

using Fields = std::initializer_list<Field>;

// Formats on the calling thread; the file write happens on the background writer, which drops
// the line when its buffer is full rather than block the caller.
void warn(std::string_view target, std::string_view message, Fields fields = {});
void info(std::string_view target, std::string_view message, Fields fields = {});

// Starts the daily file output in `logs_dir` ("kalmora.log.YYYY-MM-DD", UTC date, mode 0600).
// Called again, it moves the output to the new folder. Until it succeeds events go to stderr only.
std::expected<void, std::string> start_file_output(const std::filesystem::path& logs_dir);

// The file name for a UTC calendar day, "kalmora.log.2026-06-01".
std::string file_name_for(std::chrono::sys_days day);

// Waits until every line accepted so far is in its file. Tests use it; the application never
// flushes (lines still buffered at exit are lost by design).
void flush();

// Test seam: while alive, every event that passes the level filter is also handed to `observer`
// as the JSON object that goes into the file.
class Capture {
  public:
    explicit Capture(std::function<void(const nlohmann::ordered_json&)> observer);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

  private:
    std::function<void(const nlohmann::ordered_json&)> observer_;
};

}  // namespace kalmora::log
