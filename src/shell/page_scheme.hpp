#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace kalmora::shell {

// The page's own origin: kalmora://app/, served from the resources compiled into the program.
inline constexpr char kPageScheme[] = "kalmora";
inline constexpr char kPageUrl[] = "kalmora://app/index.html";

// Must run before the QApplication exists.
void register_page_scheme();

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace kalmora::shell
