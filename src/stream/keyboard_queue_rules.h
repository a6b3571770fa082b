// Texts and limits of the ordered keyboard command queue, free of the
// toolkit and the network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquora::stream {

// Commands that may wait to be sent.
inline constexpr std::size_t kKeyboardQueueCapacity = 512;
// Longest wait of the idle worker for a command, in seconds; it bounds how
// late the worker sees the stop event.
inline constexpr double kKeyboardQueueWaitSec = 0.25;
// Connect and read time-out of each command, in seconds.
inline constexpr double kKeyboardCommandTimeoutSec = 2.0;

inline constexpr const char* kKeyboardWorkerName = "VelquoraKeyboardFIFO";
inline constexpr const char* kKeyboardQueueFullMessage = "Keyboard queue is full. Pause typing briefly and try again.";

// error with every occurrence of url replaced by url without its query and
// fragment, so that the Control Token in a command's query never reaches a
// status text.
std::string error_text_without_query(std::string_view error, std::string_view url);

}  // namespace velquora::stream
