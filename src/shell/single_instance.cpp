#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <fmt/format.h>

#include "fsperms/fsperms.hpp"
#include "log/log.hpp"

namespace kalmora::shell {
namespace {

constexpr std::string_view kLogTarget = "kalmora_desktop_lib";
constexpr char kShowRequest[] = "show\n";
// A caller sends its one short line at once: anything longer or slower is dropped.
constexpr qint64 kMaxRequestBytes = 64;
constexpr int kRequestDeadlineMs = 1000;

QString socket_path(const std::filesystem::path& data_dir) {
    return QString::fromStdString((data_dir / "kalmora.sock").string());
}

}  // namespace

std::expected<InstanceClaim, std::string> claim_data_dir(const std::filesystem::path& data_dir) {
    if (const auto error = fsperms::create_private_dirs(data_dir))
        return std::unexpected(error.message());
    const auto failed = [](std::string_view what, const std::filesystem::path& path) {
        return std::unexpected(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
    };
    // The folder is ours and private before anything is made in it: in a folder others may write
    // to, a planted link would have the lock created wherever it points.
    const int folder = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return failed("open", data_dir);
    struct stat info {};
    const bool ours = ::fstat(folder, &info) == 0 && info.st_uid == ::geteuid();
    if (!ours || ::fchmod(folder, 0700) != 0) {
        if (!ours) errno = EPERM;
        const auto refused = failed("secure", data_dir);
        ::close(folder);
        return refused;
    }
    const auto path = data_dir / "kalmora.lock";
    // Whatever another user planted while the folder was open to all (a file of theirs that they
    // hold, a pipe, a link) would keep this user out: only a plain file of ours is the lock.
    struct stat lock {};
    if (::fstatat(folder, "kalmora.lock", &lock, AT_SYMLINK_NOFOLLOW) == 0 &&
        !(S_ISREG(lock.st_mode) && lock.st_uid == ::geteuid()) &&
        ::unlinkat(folder, "kalmora.lock", 0) != 0) {
        const auto refused = failed("replace", path);
        ::close(folder);
        return refused;
    }
    // Never closed: the lock lasts as long as the process.
    const int fd =
        ::openat(folder, "kalmora.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(folder);
    if (fd < 0) return failed("open", path);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceClaim::First;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return InstanceClaim::AlreadyRunning;
    return std::unexpected(fmt::format("lock {}: {}", path.string(), std::strerror(error)));
}

ShowRequests::ShowRequests(const std::filesystem::path& data_dir, std::function<void()> on_show)
    : on_show_(std::move(on_show)) {
    const auto path = socket_path(data_dir);
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) {
        // The window then stays where it is on a second start; nothing else depends on it.
        log::warn(kLogTarget, "instance.listen_failed",
                  {{"error", server_.errorString().toStdString()}});
        return;
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            const auto drop = [socket] {
                socket->abort();
                socket->deleteLater();
            };
            QTimer::singleShot(kRequestDeadlineMs, socket, drop);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket, drop] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() >= kMaxRequestBytes) drop();
                    return;
                }
                if (socket->readLine(kMaxRequestBytes) == kShowRequest) on_show_();
                socket->disconnectFromServer();
            });
        }
    });
}

bool ask_running_instance_to_show(const std::filesystem::path& data_dir) {
    constexpr int kAttempts = 50;
    constexpr int kWaitMs = 100;
    QLocalSocket socket;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        socket.connectToServer(socket_path(data_dir));
        if (socket.waitForConnected(1000)) {
            // The running instance hangs up once it has read the request.
            socket.write(kShowRequest);
            return socket.waitForBytesWritten(1000) &&
                   (socket.state() == QLocalSocket::UnconnectedState ||
                    socket.waitForDisconnected(2000));
        }
        QThread::msleep(kWaitMs);
    }
    return false;
}

}  // namespace kalmora::shell
