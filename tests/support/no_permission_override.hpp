#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace kalmora::test {

// Runs `work` on a thread of its own whose effective capabilities lack the overrides of file
// permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER): a read-only folder then
// refuses removals even to root, as it does to every other user. Capabilities belong to a
// thread, so the rest of the process keeps its own. False when they could not be dropped.
inline bool run_without_permission_override(const std::function<void()>& work) {
    bool dropped = false;
    std::thread([&] {
        __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &header, data) != 0) return;
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            data[capability / 32].effective &= ~(1u << (capability % 32));
        }
        if (::syscall(SYS_capset, &header, data) != 0) return;
        dropped = true;
        work();
    }).join();
    return dropped;
}

}  // namespace kalmora::test
