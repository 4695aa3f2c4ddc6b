/*
 * Turns byte counts, speeds, durations and node ids into short texts for people; values that
 * cannot be shown as a speed or duration become an empty string.
 */
#include <VeskHost/Formatting.hpp>
#include <cmath>
#include <cstdio>

namespace vesk::host {

// Negative counts also take the first branch and print as plain bytes. 1536 is divided once and
// gives "1.5 KiB".
std::string formatBytes(std::int64_t bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = 0;
  // 6 is the index of the last unit, so the lookup stays inside the table.
  while (value >= 1024 && unit < 6) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string formatSpeed(std::optional<double> bytesPerSecond) {
  if (!bytesPerSecond || !std::isfinite(*bytesPerSecond) || *bytesPerSecond < 0) return {};
  return formatBytes(static_cast<std::int64_t>(*bytesPerSecond)) + "/s";
}

std::string formatDuration(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > 1e9) return {};
  // Rounding comes before the unit is chosen: 59.6 becomes 60 and prints "1 min 00 s", not "60 s".
  auto total = static_cast<long long>(std::llround(*seconds));
  char text[48];
  if (total < 60) {
    std::snprintf(text, sizeof text, "%lld s", total);
  } else if (total < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", total / 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld h %02lld min", total / 3600, total / 60 % 60);
  }
  return text;
}

std::string shortNodeId(const std::string& nodeId) { return nodeId.substr(0, 12); }

}  // namespace vesk::host
