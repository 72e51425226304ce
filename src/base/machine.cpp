/*
 * Asks uname for the machine field, falling back to "unknown" on failure.
 */
#include "base/machine.hpp"

#include <sys/utsname.h>

namespace kalmora {

std::string machine_architecture() {
    struct utsname names {};
    if (::uname(&names) != 0) return "unknown";
    return names.machine;
}

}  // namespace kalmora
