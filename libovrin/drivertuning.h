#pragma once

// Timing knobs of the driver that only this project's tests and tools turn. Not installed:
// applications see the fixed timing of the interface.

#include <atomic>

namespace ovrin_tuning {

// Pause between the status polls of a dark acquisition, in milliseconds (100 unless changed);
// a short one runs the acquisition's 1000-poll limit in seconds.
std::atomic<int> &darkPollIntervalMs();

} // namespace ovrin_tuning
