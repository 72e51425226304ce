/*
 * Links the page's web channel calls to the command dispatcher and to a native yes/no dialog, and
 * delivers core events to native listeners and to the page. invoke hands the command's name and
 * argument text to the dispatcher, encodes the result, and posts a reply carrying the caller's id
 * back to the bridge's thread. ask_yes_no answers through the same reply signal. ShellEvents
 * queues every emit onto the bridge's thread, runs the native listeners for that name, and only
 * then emits event_emitted to the page.
 */
#include "shell/bridge.hpp"

#include <utility>

#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>

#include "commands/system.hpp"

namespace kalmora::shell {
namespace {

std::string to_text(const QString& text) {
    return text.toStdString();
}

// (accepted, JSON of the result or of the rejection: the error object or the framework's text)
std::pair<bool, QString> encode(const commands::CommandResult& result) {
    // Success gives ok with the result's JSON; an AppError gives its JSON object; any other error
    // is the ArgumentError, sent as a JSON string of its text.
    if (result) return {true, to_page_json(*result)};
    if (const auto* error = std::get_if<AppError>(&result.error()))
        return {false, to_page_json(error->to_json())};
    return {false, to_page_json(std::get<commands::ArgumentError>(result.error()).text)};
}

// Any kind other than "warning" or "error" gets the information icon.
QMessageBox::Icon icon_for(const QString& kind) {
    if (kind == "warning") return QMessageBox::Warning;
    if (kind == "error") return QMessageBox::Critical;
    return QMessageBox::Information;
}

}  // namespace

QString to_page_json(const nlohmann::ordered_json& value) {
    // Compact output (-1), non-ASCII kept as UTF-8 rather than escaped, and invalid bytes replaced
    // instead of throwing.
    return QString::fromStdString(
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Bridge::Bridge(commands::Dispatcher& dispatcher, QWidget* dialog_parent, QString data_folder)
    : dispatcher_(dispatcher),
      dialog_parent_(dialog_parent),
      data_folder_(std::move(data_folder)) {}

void Bridge::invoke(const QString& id, const QString& name, const QString& args_json) {
    // The bridge lives until the process ends, so a late answer always finds it.
    dispatcher_.dispatch(
        to_text(name), to_text(args_json), [this, id](commands::CommandResult result) {
            auto [ok, json] = encode(result);
            // The queued call runs on the bridge's thread whatever thread the dispatcher answers
            // on, and the values are captured by copy because the callback's locals are gone by
            // then.
            QMetaObject::invokeMethod(
                this, [this, id, ok, json] { Q_EMIT reply(id, ok, json); }, Qt::QueuedConnection);
        });
}

QString Bridge::app_version() const {
    return QString::fromUtf8(commands::kAppVersion.data(), commands::kAppVersion.size());
}

QString Bridge::data_folder() const {
    return data_folder_;
}

void Bridge::set_session_held_at_start(bool held) {
    // The first call always emits, even with held false, because it sets core_started; after that,
    // a signal is sent only when held changes.
    if (core_started_ && held == session_held_at_start_) return;
    core_started_ = true;
    session_held_at_start_ = held;
    Q_EMIT session_held_at_start_changed();
}

void Bridge::ask_yes_no(const QString& id, const QString& message, const QString& title,
                        const QString& kind) {
    auto* box =
        new QMessageBox(icon_for(kind), title, message, QMessageBox::NoButton, dialog_parent_);
    // The box deletes itself once closed, so the lambda below must not be kept beyond that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto* yes = box->addButton("Ja", QMessageBox::YesRole);
    // Every question asked is a destructive one: Enter and Escape keep what is there.
    auto* no = box->addButton("Nein", QMessageBox::NoRole);
    box->setDefaultButton(no);
    box->setEscapeButton(no);
    // finished fires on any close, Escape included; the answer is still ok, with "true" only when
    // Yes was clicked.
    connect(box, &QMessageBox::finished, this, [this, box, yes, id] {
        Q_EMIT reply(id, true, box->clickedButton() == yes ? "true" : "false");
    });
    // open() shows the box window-modal and returns at once, so invoke's caller is not blocked.
    box->open();
}

void ShellEvents::emit(std::string_view name, nlohmann::ordered_json payload) {
    QMetaObject::invokeMethod(
        &bridge_,
        [this, event = std::string(name), payload = std::move(payload)] {
            deliver(event, payload);
        },
        Qt::QueuedConnection);
}

void ShellEvents::listen(std::string name, Listener listener) {
    listeners_[std::move(name)].push_back(std::move(listener));
}

void ShellEvents::deliver(const std::string& name, const nlohmann::ordered_json& payload) {
    if (const auto found = listeners_.find(name); found != listeners_.end()) {
        for (const auto& listener : found->second) listener(payload);
    }
    // The page hears the event only after every native listener has run.
    Q_EMIT bridge_.event_emitted(QString::fromStdString(name), to_page_json(payload));
}

}  // namespace kalmora::shell
