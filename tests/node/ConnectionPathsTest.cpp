/*
 * Checks how path records become the path kinds and reports that a node shows, and how socket
 * addresses are parsed and printed. The tests are pure table checks with no network: record()
 * builds the input, and pathKind, pathReports or parseSocketAddress gives the value compared.
 * Failures inside the tables print the case, so a row can be added without a new test.
 */
#include <gtest/gtest.h>

#include <VeskKit/ConnectionPaths.hpp>
#include <VeskKit/IrohNode.hpp>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

// Note the order: relay comes before directIp here and in the aggregate, while selected leads
// both.
peernet::PathInfo record(bool selected, bool relay, bool directIp, std::string remote = "1.2.3.4:5",
                         double rtt = 3.0) {
  return peernet::PathInfo{selected, std::move(remote), rtt, relay, directIp};
}

// Parsing is exact: case, trailing blanks and longer words are refused. The raw-value function
// answers nullopt, whereas the JSON conversion throws, also for a number. The order direct, relay,
// unknown is checked too.
TEST(PathKind, RawValuesRoundTripAndNothingElseParses) {
  for (auto kind : {PathKind::direct, PathKind::relay, PathKind::unknown}) {
    EXPECT_EQ(pathKindFromRawValue(rawValue(kind)), kind);
    nlohmann::json json = kind;
    EXPECT_EQ(json, std::string(rawValue(kind)));
    EXPECT_EQ(json.get<PathKind>(), kind);
  }
  EXPECT_EQ(rawValue(PathKind::direct), "direct");
  EXPECT_EQ(rawValue(PathKind::relay), "relay");
  EXPECT_EQ(rawValue(PathKind::unknown), "unknown");
  for (auto raw : {"Direct", "DIRECT", "direct ", "", "relayed"}) {
    EXPECT_EQ(pathKindFromRawValue(raw), std::nullopt) << raw;
    EXPECT_THROW(nlohmann::json(raw).get<PathKind>(), nlohmann::json::exception) << raw;
  }
  EXPECT_THROW(nlohmann::json(1).get<PathKind>(), nlohmann::json::exception);
  EXPECT_LT(PathKind::direct, PathKind::relay);
  EXPECT_LT(PathKind::relay, PathKind::unknown);
}

// The relay flag wins when both flags are set; with neither set the kind is unknown.
TEST(ConnectionPaths, KindOfOneRecord) {
  struct Case {
    bool relay, directIp;
    PathKind expected;
  };
  for (auto c : {Case{true, false, PathKind::relay}, Case{true, true, PathKind::relay},
                 Case{false, true, PathKind::direct}, Case{false, false, PathKind::unknown}}) {
    EXPECT_EQ(pathKind(record(false, c.relay, c.directIp)), c.expected)
        << "relay " << c.relay << " direct " << c.directIp;
  }
}

// The first selected record decides, and without one the first record does. A selected record of
// unknown kind is not skipped in favour of a known one.
TEST(ConnectionPaths, KindOfAConnection) {
  using Records = std::vector<peernet::PathInfo>;
  struct Case {
    const char* name;
    Records records;
    PathKind expected;
  };
  const std::vector<Case> cases = {
      {"no records", {}, PathKind::unknown},
      {"second selected and relayed",
       {record(false, false, true), record(true, true, false)},
       PathKind::relay},
      {"none selected: first decides",
       {record(false, false, true), record(false, true, false)},
       PathKind::direct},
      {"first selected wins over a later selected",
       {record(false, true, false), record(true, false, true), record(true, true, false)},
       PathKind::direct},
      {"selected record of unknown kind",
       {record(false, false, true), record(true, false, false)},
       PathKind::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathKind(std::span<const peernet::PathInfo>(c.records)), c.expected) << c.name;
  }
}

// Round-trip times become whole numbers by rounding, 12.4 to 12 and 0.6 to 1, and the negative -1
// becomes 0. The last check makes sure that equality also looks at the selected flag.
TEST(ConnectionPaths, ReportsCopyEveryRecordInOrder) {
  std::vector<peernet::PathInfo> records = {record(false, true, false, "[2001:db8::1]:7", 12.4),
                                            record(true, false, true, "10.0.0.2:9", 0.6),
                                            record(false, false, false, "x", -1)};
  auto reports = pathReports(records);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], (PathReport{PathKind::relay, "[2001:db8::1]:7", 12, false}));
  EXPECT_EQ(reports[1], (PathReport{PathKind::direct, "10.0.0.2:9", 1, true}));
  EXPECT_EQ(reports[2], (PathReport{PathKind::unknown, "x", 0, false}));
  EXPECT_TRUE(pathReports({}).empty());
  EXPECT_NE(reports[0], (PathReport{PathKind::relay, "[2001:db8::1]:7", 12, true}));
}

// IPv6 needs brackets, so "::1:80" is refused as ambiguous. Port 0 is valid and 65536 is one past
// the range; a missing port, or one with a blank inside, fails the whole text.
TEST(SocketAddressText, ParsesAndRendersBothFamilies) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (auto c : {Case{"127.0.0.1:4433", true}, Case{"[::1]:1", true}, Case{"[fe80::1%1]:80", true},
                 Case{"0.0.0.0:0", true}, Case{"127.0.0.1", false}, Case{"::1:80", false},
                 Case{"[::1]80", false}, Case{"127.0.0.1:65536", false},
                 Case{"127.0.0.1:-1", false}, Case{"host:80", false}, Case{"", false},
                 Case{"1.2.3.4:", false}, Case{"1.2.3.4:8 0", false}}) {
    auto parsed = parseSocketAddress(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(socketAddressText(*parseSocketAddress("127.0.0.1:4433")), "127.0.0.1:4433");
  EXPECT_EQ(socketAddressText(*parseSocketAddress("[::1]:1")), "[::1]:1");
}

}  // namespace
}  // namespace vesk
