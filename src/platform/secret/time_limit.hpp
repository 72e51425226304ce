#pragma once

#include <chrono>
#include <memory>

#include "api/keychain.hpp"

namespace kalmora::secret {

// Runs the calls of `inner` one after the other on a thread of its own and stops waiting for one
// after `limit`: a provider waiting for an unlock prompt that nobody answers must not hold the
// caller, which may be the main thread. A call given up on is not started if it has not begun;
// one already running finishes unobserved.
std::shared_ptr<api::Keychain> with_time_limit(std::shared_ptr<api::Keychain> inner,
                                               std::chrono::milliseconds limit);

}  // namespace kalmora::secret
