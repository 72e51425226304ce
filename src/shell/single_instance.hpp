#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <QLocalServer>
#include <QObject>

namespace kalmora::shell {

// One running instance per data folder. The first start holds an exclusive lock on the folder's
// "kalmora.lock" until its process ends (the kernel drops it then, however the process ended) and
// listens on the folder's "kalmora.sock"; a later start finds the lock taken, asks the running one
// to show its window and ends without touching anything else in the folder.
enum class InstanceClaim { First, AlreadyRunning };

// Creates the data folder (0700) when it is missing, refuses one of another user or reached
// through a link, makes it private (0700), replaces a lock that is not a plain file of this user,
// then tries the lock, never through a link. An error is the text that ends the start.
std::expected<InstanceClaim, std::string> claim_data_dir(const std::filesystem::path& data_dir);

// The running instance's side: calls `on_show` on the main thread for each request to show. A
// connection that sends 64 bytes without a line end, or no line within 1 s, is dropped.
class ShowRequests : public QObject {
    Q_OBJECT
  public:
    // Only after `claim_data_dir` answered First: a socket file left by an ended process is
    // replaced.
    ShowRequests(const std::filesystem::path& data_dir, std::function<void()> on_show);

  private:
    QLocalServer server_;
    std::function<void()> on_show_;
};

// A later start's side. False when the running instance could not be reached (it may be in its
// first moments before it listens, so this tries for a few seconds).
bool ask_running_instance_to_show(const std::filesystem::path& data_dir);

}  // namespace kalmora::shell
