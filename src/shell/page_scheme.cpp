/*
 * Serves the page's own scheme from resources compiled into the program, under ":/page".
 * Registration declares the scheme; the handler installed on the profile then answers each
 * request.
 */
#include "shell/page_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace kalmora::shell {
namespace {

// Chosen by extension alone; anything unlisted is sent as octet-stream.
QByteArray content_type(const QString& path) {
    if (path.endsWith(".html")) return "text/html";
    if (path.endsWith(".js")) return "text/javascript";
    if (path.endsWith(".css")) return "text/css";
    if (path.endsWith(".woff2")) return "font/woff2";
    if (path.endsWith(".woff")) return "font/woff";
    return "application/octet-stream";
}

}  // namespace

void register_page_scheme() {
    QWebEngineUrlScheme scheme(kPageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Host syntax makes "app" the host of each URL; the flags give the scheme a secure, local
    // origin.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    // Only GET requests to host "app" are served; all others are denied.
    if (job->requestMethod() != "GET" || url.host() != "app") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QString path = url.path();
    // "/" serves the index page.
    if (path == "/") path = "/index.html";
    // Resource paths are exact: "..", doubled slashes or a query name no file.
    QFile file(":/page" + path);
    // Any path containing ".." is refused, as is one with no matching resource.
    if (path.contains("..") || !file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The buffer is a child of the job, so it is freed with the job.
    auto* body = new QBuffer(job);
    body->setData(file.readAll());
    job->reply(content_type(path), body);
}

}  // namespace kalmora::shell
