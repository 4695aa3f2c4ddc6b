// The flow-control maxima an endpoint is given are what ngtcp2 grows its
// windows up to, and what bounds the send buffer; the starting windows stay
// as they are, and maxima below them cannot shrink them.

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/QuicInternal.hpp>
#include <cstdint>

namespace peernet::detail {
namespace {

constexpr std::uint64_t MiB = 1u << 20;

struct WindowCase {
  const char* name;
  std::uint64_t maxStream, maxConnection;                    // as configured
  std::uint64_t wantStream, wantConnection, wantSendBuffer;  // as used
};

TEST(FlowWindowTest, ConfiguredMaximaReachNgtcp2AndBoundTheSendBuffer) {
  const EndpointOptions defaults;
  const WindowCase cases[] = {
      {"defaults", defaults.maxStreamWindow, defaults.maxConnectionWindow, 16 * MiB, 24 * MiB,
       24 * MiB},
      {"larger", 64 * MiB, 96 * MiB, 64 * MiB, 96 * MiB, 96 * MiB},
      {"below the starting windows", 1 * MiB, 2 * MiB, 4 * MiB, 6 * MiB, 6 * MiB},
      {"no growth asked", 0, 0, 4 * MiB, 6 * MiB, 6 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointOptions options;
    options.maxStreamWindow = c.maxStream;
    options.maxConnectionWindow = c.maxConnection;
    options.idleTimeout = std::chrono::milliseconds(1234);
    const auto config = QuicConfig::from(options);
    EXPECT_EQ(config.maxSendBuffer, c.wantSendBuffer);
    EXPECT_EQ(config.sendBufferLimit, 6 * MiB);
    EXPECT_EQ(config.idleTimeout, options.idleTimeout);

    ngtcp2_settings settings;
    QuicConnection::Callbacks::settings(settings, config);
    EXPECT_EQ(settings.max_stream_window, c.wantStream);
    EXPECT_EQ(settings.max_window, c.wantConnection);

    // Growth starts from the windows offered in the handshake.
    ngtcp2_transport_params params;
    QuicConnection::Callbacks::params(params, config);
    EXPECT_EQ(params.initial_max_stream_data_bidi_local, 4 * MiB);
    EXPECT_EQ(params.initial_max_stream_data_bidi_remote, 4 * MiB);
    EXPECT_EQ(params.initial_max_data, 6 * MiB);
    EXPECT_LE(params.initial_max_stream_data_bidi_remote, settings.max_stream_window);
    EXPECT_LE(params.initial_max_data, settings.max_window);
  }
}

}  // namespace
}  // namespace peernet::detail
