#include "shell/main_window.hpp"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "shell/page_scheme.hpp"

namespace kalmora::shell {

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return url.scheme() == kPageScheme && url.host() == "app";
}

MainWindow::MainWindow() : view_(new QWebEngineView(this)), page_(new Page(view_)) {
    setObjectName("main");
    setWindowTitle("Kalmora");
    resize(760, 640);
    setMinimumSize(560, 480);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
}

void MainWindow::show_and_focus() {
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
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
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) on_focus();
}

}  // namespace kalmora::shell
