#pragma once

#include <string>

namespace kalmora {

// The processor architecture the program runs on, as the kernel names it ("x86_64", "aarch64");
// "unknown" when it cannot be asked.
std::string machine_architecture();

}  // namespace kalmora
