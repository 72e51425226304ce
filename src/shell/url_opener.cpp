#include "shell/url_opener.hpp"

#include <QProcess>
#include <QUrl>

namespace kalmora::shell {

std::expected<void, std::string> QtUrlOpener::open_url(const std::string& url) {
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid() || (address.scheme() != "https" && address.scheme() != "http")) {
        return std::unexpected("not a web address: " + url);
    }
    // The system's opener, detached, with nothing of its output passed on: without a browser the
    // toolkit and the desktop's helpers print the address, and a hand-over link must never reach
    // the journal.
    QProcess opener;
    opener.setProgram("xdg-open");
    opener.setArguments({address.toString(QUrl::FullyEncoded)});
    opener.setStandardInputFile(QProcess::nullDevice());
    opener.setStandardOutputFile(QProcess::nullDevice());
    opener.setStandardErrorFile(QProcess::nullDevice());
    if (!opener.startDetached()) return std::unexpected("no handler opened " + url);
    return {};
}

}  // namespace kalmora::shell
