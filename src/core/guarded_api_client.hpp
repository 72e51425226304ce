#pragma once

#include <utility>
#include <vector>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "base/error.hpp"
#include "rt/async_mutex.hpp"
#include "rt/flight.hpp"
#include "rt/task.hpp"

namespace kalmora {

// The commands' API client. The mutex guards the client's replacement parts (its address); a
// command takes a copy under it and sends without it, so one request that hangs holds up no other.
struct GuardedApiClient {
    explicit GuardedApiClient(api::ApiClient c) : client(std::move(c)) {}
    rt::Task<api::ApiClient> current() {
        const auto guard = co_await mutex.lock();
        co_return client;
    }
    rt::AsyncMutex mutex;
    api::ApiClient client;
    // The service's first page of recordings while it is being fetched, shared by list calls.
    rt::Flight<Result<std::vector<api::RecordingResource>>> recordings_page;
};

}  // namespace kalmora
