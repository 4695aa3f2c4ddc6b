#pragma once

#include <PeerNet/Endpoint.hpp>
#include <VeskKit/PathKind.hpp>
#include <VeskKit/PathReport.hpp>
#include <span>
#include <vector>

namespace vesk {

// The reduction of a connection's path records to what the framework shows.

// One record: relay if relayed (even when also direct-IP), else direct if it
// is a direct IP path, else unknown.
PathKind pathKind(const peernet::PathInfo& path);

// A connection: the first selected record decides, else the first record;
// no records means unknown.
PathKind pathKind(std::span<const peernet::PathInfo> paths);
PathKind pathKind(const peernet::Connection& connection);

// One report per record, in the endpoint's order, unfiltered.
PathReport pathReport(const peernet::PathInfo& path);
std::vector<PathReport> pathReports(std::span<const peernet::PathInfo> paths);

}  // namespace vesk
