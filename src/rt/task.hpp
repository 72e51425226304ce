#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

namespace kalmora::rt {

// A coroutine of the run time. Lazy: it starts when awaited, spawned or handed to `block_on`.
//
// GCC 12 destroys a temporary aggregate twice when it is created inside a co_await expression,
// and a lambda counts as one: `co_await send(Chunk{std::move(samples)})` frees the samples twice.
// Name such values before the co_await (`spawn_blocking` refuses such lambdas when compiling).
template <typename T = void>
using Task = asio::awaitable<T>;

}  // namespace kalmora::rt
