#pragma once

#include <memory>

namespace kalmora {

// Owns a handle of a C library, released by that library's own free function.
template <typename T, auto Free>
struct CFree {
    void operator()(T* handle) const { Free(handle); }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, CFree<T, Free>>;

}  // namespace kalmora
