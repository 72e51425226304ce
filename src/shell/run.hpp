#pragma once

namespace kalmora::shell {

// Builds the run time and the desktop shell, starts the core and runs the event loop. Does not
// return: the process ends when the loop does, without tearing anything down.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kalmora::shell
