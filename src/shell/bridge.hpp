#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "base/events.hpp"
#include "commands/dispatch.hpp"

namespace kalmora::shell {

// The page's object on the web channel: commands, events, the version, the data folder and the
// yes/no dialog (updates and the restart are UpdateChannel's). Answers and events go back as
// signals, always posted to the main thread, so a sender on any thread never waits.
class Bridge : public QObject {
    Q_OBJECT
    // A hint for the page's first requests, sent with the channel's first message and again
    // when start-up has finished.
    Q_PROPERTY(bool core_started READ core_started NOTIFY session_held_at_start_changed)
    Q_PROPERTY(
        bool session_held_at_start READ session_held_at_start NOTIFY session_held_at_start_changed)

  public:
    Bridge(commands::Dispatcher& dispatcher, QWidget* dialog_parent, QString data_folder);

    Q_INVOKABLE void invoke(const QString& id, const QString& name, const QString& args_json);
    Q_INVOKABLE QString app_version() const;
    Q_INVOKABLE QString data_folder() const;
    Q_INVOKABLE void ask_yes_no(const QString& id, const QString& message, const QString& title,
                                const QString& kind);

    // Whether a sign-in was stored when the core started; false until it has.
    bool session_held_at_start() const { return session_held_at_start_; }
    bool core_started() const { return core_started_; }
    // Marks the start finished.
    void set_session_held_at_start(bool held);

  Q_SIGNALS:
    void reply(const QString& id, bool ok, const QString& json);
    void event_emitted(const QString& name, const QString& payload_json);
    void session_held_at_start_changed();

  private:
    commands::Dispatcher& dispatcher_;
    QWidget* dialog_parent_;
    QString data_folder_;
    bool session_held_at_start_ = false;
    bool core_started_ = false;
};

// Core events: posted to the main thread, then handed to native listeners and to the page.
class ShellEvents : public Events {
  public:
    using Listener = std::function<void(const nlohmann::ordered_json&)>;

    explicit ShellEvents(Bridge& bridge) : bridge_(bridge) {}
    void emit(std::string_view name, nlohmann::ordered_json payload) override;
    // Main thread only; listeners live as long as the process.
    void listen(std::string name, Listener listener);

  private:
    void deliver(const std::string& name, const nlohmann::ordered_json& payload);

    Bridge& bridge_;
    std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
};

// JSON text for the page; invalid UTF-8 (device names, paths) is replaced instead of throwing.
QString to_page_json(const nlohmann::ordered_json& value);

}  // namespace kalmora::shell
