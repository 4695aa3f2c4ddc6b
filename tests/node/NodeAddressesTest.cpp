// The node's own addresses by kind, as its endpoint reports them.
#include <gtest/gtest.h>

#include "node/NodeHarness.hpp"

namespace vesk::test {

namespace {

// The same node is asked three times, before start, while running and after shutdown, and must
// answer with an empty list at both ends instead of failing.
TEST(NodeAddresses, EveryKindTheEndpointReportsWhileStartedOnly) {
  NodeHarness h(makeBackend("memory"));
  auto network = MemoryNetwork::make();
  using Kind = peernet::LocalAddress::Kind;
  auto at = [](const char* ip, unsigned short port) {
    return asio::ip::udp::endpoint(asio::ip::make_address(ip), port);
  };
  // The third field of each entry must come back unchanged in the report, while the local address
  // is reported with that field empty.
  const std::vector<peernet::LocalAddress> extra = {
      {Kind::mapped, at("203.0.113.5", 4000), "192.168.1.1:5351"},
      {Kind::reflexive, at("2001:db8::7", 40312), "stun.example.net:3478"},
      {Kind::relay, at("203.0.113.9", 50000), "turn.example.net:3478"}};
  IrohNodeOptions options;
  options.clock = std::make_shared<ManualClock>();
  options.bind =
      [network, extra](
          asio::any_io_executor, peernet::SecretKey key, std::vector<std::string> alpns,
          std::optional<asio::ip::udp::endpoint>,
          peernet::EndpointOptions) -> asio::awaitable<std::shared_ptr<peernet::Endpoint>> {
    co_return std::make_shared<ReportingEndpoint>(network->bind(key, alpns), extra);
  };
  // Left unstarted, so the first question comes before the binder has supplied an endpoint.
  auto node = h.makeNode(NodeHarness::allAlpns(), &options, false);
  EXPECT_TRUE(h.run(node->addresses()).empty());

  h.run(node->start());
  using Report = AddressReport;
  // Vector equality checks the order too: the local address first, then the extra ones as listed.
  // The IPv6 entry shows why brackets are needed: 2001:db8::7 with port 40312 becomes
  // [2001:db8::7]:40312, which keeps the port apart from the address.
  EXPECT_EQ(h.run(node->addresses()),
            (std::vector<Report>{
                {Report::Kind::local, "127.0.0.1:40000", ""},
                {Report::Kind::mapped, "203.0.113.5:4000", "192.168.1.1:5351"},
                {Report::Kind::reflexive, "[2001:db8::7]:40312", "stun.example.net:3478"},
                {Report::Kind::relay, "203.0.113.9:50000", "turn.example.net:3478"}}));
  // The interfaces' addresses alone, as before.
  EXPECT_EQ(h.run(node->localAddresses()), std::vector<std::string>{"127.0.0.1:40000"});
  EXPECT_EQ(rawValue(Report::Kind::reflexive), "reflexive");

  h.run(node->shutdown());
  EXPECT_TRUE(h.run(node->addresses()).empty());
}

}  // namespace
}  // namespace vesk::test
