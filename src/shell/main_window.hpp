#pragma once

#include <functional>

#include <QCoreApplication>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

namespace kalmora::shell {

// The page stays on its own origin: every navigation elsewhere is refused.
class Page : public QWebEnginePage {
    Q_OBJECT
  public:
    using QWebEnginePage::QWebEnginePage;

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    // The page's warnings and errors (the core's own text of a failure it showed in its own
    // words) go to the log.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int line, const QString& source) override;
};

// The one window ("main") with the page.
class MainWindow : public QWidget {
    Q_OBJECT
  public:
    MainWindow();

    QWebEngineView& view() { return *view_; }
    Page& page() { return *page_; }

    // Show and focus; failures are of no consequence.
    void show_and_focus();

    // Whether closing hides the window instead of ending the application (a tray host exists).
    std::function<bool()> keep_running_when_closed = [] { return false; };
    // Ends the application when the window is closed without a tray host to live on in.
    std::function<void()> quit = [] { QCoreApplication::exit(0); };
    // Called when the window gains the focus.
    std::function<void()> on_focus = [] {};

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QWebEngineView* view_;
    Page* page_;
};

}  // namespace kalmora::shell
