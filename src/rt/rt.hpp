#pragma once

// The run time in one include: runtime, tasks, timers, channels and the async mutex.
#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
