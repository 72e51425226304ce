/*
 * Holds the single window with its web view and a page that stays on its own origin. The context
 * menu offers only editing actions, taken from the engine's last context-menu request. Closing
 * either hides the window or ends through the quit hook, as keep_running_when_closed decides, and
 * gaining focus calls on_focus; all three hooks are std::function fields that the shell replaces.
 */
#include "shell/main_window.hpp"

#include <tuple>

#include <QCloseEvent>
#include <QMenu>
#include <QVBoxLayout>
#include <QWebEngineContextMenuRequest>

#include "log/log.hpp"
#include "shell/page_scheme.hpp"

namespace kalmora::shell {

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    // Accepts only URLs of the page scheme with host "app", the first load included; links to
    // anything else do nothing.
    return url.scheme() == kPageScheme && url.host() == "app";
}

void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                    int, const QString&) {
    // Info messages are dropped; every other level is logged as a warning.
    if (level == InfoMessageLevel) return;
    log::warn("kalmora_desktop_lib::shell", "page.warning", {{"message", message.toStdString()}});
}

// The view is a child of the window and the page a child of the view, so Qt's parent ownership
// deletes both.
MainWindow::MainWindow() : view_(new QWebEngineView(this)), page_(new Page(view_)) {
    setObjectName("main");
    setWindowTitle("Kalmora");
    resize(760, 640);
    setMinimumSize(560, 480);
    view_->setPage(page_);
    // Only the editing commands, where text can be edited or is selected: nothing that navigates
    // or inspects. Read-only text (answers, quotes, errors) can be copied.
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const auto* request = view_->lastContextMenuRequest();
        if (request == nullptr) return;
        const bool editable = request->isContentEditable();
        // Read-only text without a selection gets no menu at all.
        if (!editable && request->selectedText().isEmpty()) return;
        using Flag = QWebEngineContextMenuRequest::EditFlag;
        struct Item {
            const char* text;
            QWebEnginePage::WebAction action;
            Flag allowed;
            bool editing;  // offered in editable text only
        };
        auto* menu = new QMenu(view_);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const auto flags = request->editFlags();
        for (const auto& item :
             {Item{"Ausschneiden", QWebEnginePage::Cut, Flag::CanCut, true},
              Item{"Kopieren", QWebEnginePage::Copy, Flag::CanCopy, false},
              Item{"Einfügen", QWebEnginePage::Paste, Flag::CanPaste, true},
              Item{"Alles auswählen", QWebEnginePage::SelectAll, Flag::CanSelectAll, false}}) {
            // Cut and Paste appear only in editable text; Copy and Select All appear whenever the
            // menu does. Each entry is enabled according to the request's edit flags.
            if (item.editing && !editable) continue;
            auto* entry = menu->addAction(QString::fromUtf8(item.text));
            entry->setEnabled(flags.testFlag(item.allowed));
            connect(entry, &QAction::triggered, page_,
                    [this, action = item.action] { page_->triggerAction(action); });
        }
        menu->popup(view_->mapToGlobal(at));
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
}

void MainWindow::show_and_focus() {
    // showNormal also restores a window that is hidden or minimised.
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The default answers false, so without a replacement closing ends the application.
    if (keep_running_when_closed()) {
        // The application lives on in the tray; a running recording goes on.
        hide();
        event->ignore();
        return;
    }
    event->accept();
    quit();
}

void MainWindow::changeEvent(QEvent* event) {
    // The base handler runs first; on_focus then runs each time the window becomes the active one.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) on_focus();
}

}  // namespace kalmora::shell
