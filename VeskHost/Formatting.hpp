#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::host {

// "512 B", "1.5 KiB", "3.2 MiB", "1.0 GiB".
std::string formatBytes(std::int64_t bytes);
// "12.3 MiB/s", or "" without a measured speed.
std::string formatSpeed(std::optional<double> bytesPerSecond);
// "45 s", "3 min 05 s", "2 h 10 min", or "" when unknown.
std::string formatDuration(std::optional<double> seconds);
// The first 12 characters of a node id, as every message shows one.
std::string shortNodeId(const std::string& nodeId);

}  // namespace vesk::host
