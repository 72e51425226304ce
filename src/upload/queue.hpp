#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace kalmora::upload {

// Recording identifiers for the upload worker; an empty entry tells the worker to stop.
using UploadQueue = rt::Channel<std::optional<std::string>>;

inline constexpr std::size_t kUploadQueueCapacity = 64;

inline UploadQueue make_upload_queue() {
    return UploadQueue(kUploadQueueCapacity);
}

// Queues a recording for upload, waiting while the queue is full; fails only once it is closed.
inline rt::Task<Result<void>> enqueue_upload(UploadQueue queue, std::string recording_id) {
    // Awaited outside the condition: GCC 12 miscompiles a co_await inside an if.
    const bool sent = co_await queue.send(std::move(recording_id));
    if (!sent) co_return std::unexpected(AppError::internal("upload queue closed: channel closed"));
    co_return Result<void>{};
}

}  // namespace kalmora::upload
