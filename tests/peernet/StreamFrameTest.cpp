// Finding the stream bytes in a 1-RTT payload: every frame type ngtcp2 may
// put before or after them is stepped over, and anything that cannot be
// read as frames is refused rather than guessed at.

#include <gtest/gtest.h>

#include <PeerNet/detail/StreamFrame.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace peernet::detail;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// QUIC variable-length integers, in the shortest form but for `width`.
Bytes varint(std::uint64_t v, std::size_t width = 0) {
  if (!width) width = v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
  Bytes out(width);
  // Most significant byte first: 200 needs two bytes, 00 c8, and the prefix 1 in the top two bits
  // makes them 40 c8.
  for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = std::uint8_t(v >> (8 * i));
  out[0] |= std::uint8_t((width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3) << 6);
  return out;
}

// The type byte tells the reader which fields follow, so an offset of 0 is left out altogether and
// its bit stays clear. Without a length the data runs to the end of the payload, so such a frame
// has to come last.
Bytes stream(std::int64_t id, std::uint64_t offset, std::size_t length, bool withLength) {
  std::uint8_t type = 0x08 | (offset ? 0x04 : 0) | (withLength ? 0x02 : 0);
  Bytes f = Bytes{type} + varint(std::uint64_t(id));
  if (offset) f = f + varint(offset);
  if (withLength) f = f + varint(length);
  return f + Bytes(length, 0xaa);
}

struct Found {
  std::int64_t id;
  std::uint64_t offset;
  // `dataStart` counts from the start of the payload, not of the frame.
  std::size_t dataStart, length;
  bool operator==(const Found&) const = default;
};

// Keeps two outcomes apart: nullopt when the walk fails, even if some frames were found before
// that, and an empty list when the payload reads well but holds no stream frame.
std::optional<std::vector<Found>> walk(const Bytes& payload) {
  std::vector<Found> found;
  bool ok = forEachStreamFrame(payload.data(), payload.size(), [&](const StreamFrameAt& f) {
    found.push_back({f.id, f.offset, f.dataStart, f.length});
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

}  // namespace

TEST(StreamFrameTest, StepsOverEveryOtherFrameToTheStreamBytes) {
  // Largest acknowledged 1000, delay 25, two further ranges, first range 3, then the two gap and
  // length pairs (1, 4) and (0, 7). The count excludes the first range, so a reader that miscounts
  // lands in the middle of a pair.
  const Bytes ack = Bytes{0x02} + varint(1000) + varint(25) + varint(2) + varint(3) + varint(1) +
                    varint(4) + varint(0) + varint(7);
  // No further ranges here; the last three integers are the ECN counts that only type 0x03
  // carries.
  const Bytes ackEcn = Bytes{0x03} + varint(9) + varint(0) + varint(0) + varint(9) + varint(1) +
                       varint(2) + varint(3);
  // Braces give one byte of that value, here the connection id's length; parentheses give that
  // many bytes, here the id and the 16-byte reset token.
  const Bytes newCid =
      Bytes{0x18} + varint(5) + varint(2) + Bytes{8} + Bytes(8, 0x11) + Bytes(16, 0x22);
  const Bytes close = Bytes{0x1c} + varint(0x0a) + varint(0x08) + varint(3) + Bytes{'b', 'y', 'e'};
  // One wrong step over any of these shifts all that follows, so the exact `dataStart` expected of
  // the stream frame behind them checks every length at once.
  const Bytes others =
      Bytes{0x00, 0x00, 0x01} + ack + ackEcn + (Bytes{0x04} + varint(4) + varint(1) + varint(99)) +
      (Bytes{0x05} + varint(8) + varint(2)) + (Bytes{0x06} + varint(0) + varint(2) + Bytes{1, 2}) +
      (Bytes{0x07} + varint(3) + Bytes{1, 2, 3}) + (Bytes{0x10} + varint(1 << 20)) +
      (Bytes{0x11} + varint(0) + varint(1 << 22)) + (Bytes{0x12} + varint(100)) +
      (Bytes{0x13} + varint(100)) + (Bytes{0x14} + varint(7)) +
      (Bytes{0x15} + varint(0) + varint(7)) + (Bytes{0x16} + varint(3)) +
      (Bytes{0x17} + varint(3)) + newCid + (Bytes{0x19} + varint(1)) +
      (Bytes{0x1a} + Bytes(8, 0x33)) + (Bytes{0x1b} + Bytes(8, 0x44)) + Bytes{0x1e};

  struct Case {
    std::string name;
    Bytes payload;
    std::vector<Found> want;
  };
  const Bytes s0 = stream(0, 0, 100, true);
  const Bytes s4 = stream(4, 70000, 1200, false);  // no length: to the end
  const std::size_t s0Header = 1 + 1 + 2;          // type, id, two-byte length
  const std::size_t s4Header = 1 + 1 + 4;          // type, id, four-byte offset
  // In the two-stream case the first frame takes 4 + 100 = 104 bytes and the second has four
  // one-byte header fields, so its data starts at 108. A datagram frame of type 0x30 has no
  // length, so the stream frame behind it is datagram content and goes unreported. A fin without
  // data is still reported, with length 0.
  std::vector<Case> cases = {
      {"stream only, to the end", s4, {{4, 70000, s4Header, 1200}}},
      {"stream with a length", s0, {{0, 0, s0Header, 100}}},
      {"every other type first", others + s4, {{4, 70000, others.size() + s4Header, 1200}}},
      {"two streams, padding after",
       s0 + stream(8, 12, 5, true) + Bytes(10, 0x00),
       {{0, 0, s0Header, 100}, {8, 12, s0.size() + 4, 5}}},
      {"close after the stream bytes", s0 + close, {{0, 0, s0Header, 100}}},
      {"a long varint where a short one would do",
       Bytes{0x0e} + varint(0, 8) + varint(3, 4) + varint(2, 2) + Bytes{9, 9},
       {{0, 3, 1 + 8 + 4 + 2, 2}}},
      {"nothing but control frames", others + close, {}},
      {"datagram takes the rest", Bytes{0x30} + s0, {}},
      {"fin with no bytes", Bytes{0x09} + varint(0), {{0, 0, 2, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = walk(c.payload);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.want);
  }
}

TEST(StreamFrameTest, RefusesWhatCannotBeReadAsFrames) {
  const Bytes s0 = stream(0, 0, 100, true);
  // Each payload breaks one rule. A first byte of 0x40 announces a two-byte integer and 0x80 a
  // four-byte one, which is how the id and the offset come to be cut off. The 21-byte connection
  // id is followed by 40 bytes, enough for it and a token, so only the limit on its length can
  // refuse it.
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"unknown frame type", Bytes{0x20} + s0},
      {"two-byte frame type beyond the known ones", Bytes{0x40, 0x40} + s0},
      {"stream length past the end", Bytes{0x0a} + varint(0) + varint(200) + Bytes(100, 1)},
      {"stream id cut off", Bytes{0x08, 0x40}},
      {"offset cut off", Bytes{0x0c} + varint(0) + Bytes{0x80, 0x00}},
      {"crypto length past the end", Bytes{0x06} + varint(0) + varint(50) + Bytes(10, 1)},
      {"ack ranges cut off", Bytes{0x02} + varint(10) + varint(0) + varint(5) + varint(1)},
      {"ack with absurdly many ranges",
       Bytes{0x02} + varint(10) + varint(0) + varint(1u << 29) + varint(1)},
      {"connection id longer than 20 bytes",
       Bytes{0x18} + varint(1) + varint(0) + Bytes{21} + Bytes(40, 0)},
      {"path challenge too short", Bytes{0x1a} + Bytes(5, 0)},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    // An accepted payload with no stream frames would be an empty list, which still counts as true
    // here and fails the test.
    EXPECT_FALSE(walk(payload));
  }
}

TEST(StreamFrameTest, StopsWhenTheCallerSaysSo) {
  auto payload = stream(0, 0, 10, true) + stream(4, 0, 10, true);
  int calls = 0;
  // False from the callback ends the walk and becomes its result, so a caller can't tell its own
  // stop from a malformed payload by the return value alone.
  EXPECT_FALSE(forEachStreamFrame(payload.data(), payload.size(), [&](const StreamFrameAt&) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

TEST(StreamFrameTest, ReportsEveryResetWithItsCode) {
  auto reset = [](std::int64_t id, std::uint64_t code, std::uint64_t finalSize) {
    return Bytes{0x04} + varint(std::uint64_t(id)) + varint(code) + varint(finalSize);
  };
  // Resets on both sides of a stream frame, with a code of 1 << 40 that takes an eight-byte
  // integer and would be lost in 32 bits.
  auto payload = reset(4, 7, 1 << 22) + stream(0, 0, 10, true) + reset(8, 1ull << 40, 0);
  std::vector<std::pair<std::int64_t, std::uint64_t>> resets;
  int streams = 0;
  EXPECT_TRUE(forEachStreamFrame(
      payload.data(), payload.size(),
      [&](const StreamFrameAt&) {
        ++streams;
        return true;
      },
      [&](const ResetStreamAt& r) {
        resets.emplace_back(r.id, r.code);
        return true;
      }));
  EXPECT_EQ(streams, 1);
  EXPECT_EQ(resets, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{4, 7}, {8, 1ull << 40}}));

  // `walk` passes no callback for resets, yet a truncated one must still make the payload
  // unreadable.
  auto cut = Bytes{0x04} + varint(4) + varint(7);  // no final size
  EXPECT_FALSE(walk(cut));
}
