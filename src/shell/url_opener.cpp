#include "shell/url_opener.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QThread>
#include <QUrl>

namespace kalmora::shell {

std::expected<void, std::string> QtUrlOpener::open_url(const std::string& url) {
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid() || (address.scheme() != "https" && address.scheme() != "http")) {
        return std::unexpected("not a web address: " + url);
    }
    bool opened = false;
    auto* app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread()) {
        opened = QDesktopServices::openUrl(address);
    } else {
        QMetaObject::invokeMethod(
            app, [&] { opened = QDesktopServices::openUrl(address); },
            Qt::BlockingQueuedConnection);
    }
    if (!opened) return std::unexpected("no handler opened " + url);
    return {};
}

}  // namespace kalmora::shell
