/*
 * Reduces a connection's path records to one kind, or to one report per record. The connection
 * overload passes its records to the span overload, which picks one and classifies it as a single
 * record; the reports use that same classification.
 */
#include <VeskKit/ConnectionPaths.hpp>
#include <cmath>
#include <limits>

namespace vesk {

PathKind pathKind(const peernet::PathInfo& path) {
  if (path.isRelay) return PathKind::relay;
  if (path.isDirectIp) return PathKind::direct;
  return PathKind::unknown;
}

PathKind pathKind(std::span<const peernet::PathInfo> paths) {
  if (paths.empty()) return PathKind::unknown;
  for (const auto& path : paths) {
    if (path.selected) return pathKind(path);
  }
  return pathKind(paths.front());
}

PathKind pathKind(const peernet::Connection& connection) {
  auto paths = connection.paths();
  return pathKind(std::span<const peernet::PathInfo>(paths));
}

namespace {
// The endpoint measures in fractional milliseconds; reports carry whole ones.
std::uint64_t wholeMilliseconds(double ms) {
  if (!(ms > 0)) return 0;  // also NaN
  // Halves round away from zero: 12.5 becomes 13, while 0.4 becomes 0.
  double rounded = std::round(ms);
  // The bound is 2^64, the first value past the range. Converting it or anything larger would be
  // undefined, so infinity also ends here.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}
}  // namespace

PathReport pathReport(const peernet::PathInfo& path) {
  return PathReport{pathKind(path), path.remoteAddress, wholeMilliseconds(path.rttMs),
                    path.selected};
}

std::vector<PathReport> pathReports(std::span<const peernet::PathInfo> paths) {
  std::vector<PathReport> reports;
  reports.reserve(paths.size());
  for (const auto& path : paths) reports.push_back(pathReport(path));
  return reports;
}

}  // namespace vesk
