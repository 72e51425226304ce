#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kalmora::test {

// Runs `command` through the shell; its standard output, or nullopt when it failed.
inline std::optional<std::string> shell_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buffer[512];
    while (const auto read = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, read);
    if (::pclose(pipe) != 0) return std::nullopt;
    return output;
}

// The text `secret-tool` finds for the session item of `account`; nullopt when there is none.
inline std::optional<std::string> secret_tool_lookup(const std::string& account) {
    return shell_output("secret-tool lookup service com.kalmora.desktop account '" + account + "'");
}

// A D-Bus session bus of this test process alone, optionally with an unlocked gnome-keyring.
// Made the process's session bus before anything reaches D-Bus, so register it as a global
// test environment.
class PrivateSecretService : public ::testing::Environment {
  public:
    explicit PrivateSecretService(bool with_keyring) : with_keyring_(with_keyring) {}

    void SetUp() override {
        const auto bus = "unix:path=" + (dir_.path() / "bus").string();
        // No service folders: nothing starts on demand, not even the installed gnome-keyring.
        const auto config = dir_.path() / "bus.conf";
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>" << bus
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        const auto pid =
            shell_output("dbus-daemon --fork --print-pid --config-file=" + config.string());
        ASSERT_TRUE(pid) << "dbus-daemon did not start";
        bus_pid_ = std::stoi(*pid);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        ::unsetenv("DISPLAY");
        if (!with_keyring_) return;
        const auto home = dir_.path().string();
        ASSERT_TRUE(shell_output(
            "export HOME='" + home + "' XDG_RUNTIME_DIR='" + home +
            "'; printf 'pw\\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null"
            " && gnome-keyring-daemon --start --components=secrets 2>/dev/null"))
            << "gnome-keyring-daemon did not start";
    }

    // The keyring's daemon ends with its bus.
    void TearDown() override {
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    bool with_keyring_;
    TempDir dir_;
    int bus_pid_ = 0;
};

}  // namespace kalmora::test
