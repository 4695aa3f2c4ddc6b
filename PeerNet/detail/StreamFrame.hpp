#pragma once

// Where a 1-RTT packet's stream bytes lie, read from its plaintext: ngtcp2
// writes placeholders for them, and the real bytes are put in afterwards
// (see QuicConnection::fillStreamData).

#include <cstddef>
#include <cstdint>

namespace peernet::detail {

struct StreamFrameAt {
  std::int64_t id = 0;
  std::uint64_t offset = 0;
  std::size_t dataStart = 0, length = 0;
};

struct ResetStreamAt {
  std::int64_t id = 0;
  std::uint64_t code = 0;
};

struct IgnoreResets {
  bool operator()(const ResetStreamAt&) const { return true; }
};

// Calls `f(StreamFrameAt)` for every STREAM frame of a 1-RTT payload, and
// `onReset(ResetStreamAt)` for every RESET_STREAM frame, in order, until one
// returns false. False then, or when a frame is malformed or of a type a
// 1-RTT packet cannot carry: where stream data lies is not known.
template <typename F, typename R = IgnoreResets>
bool forEachStreamFrame(const std::uint8_t* p, std::size_t n, F&& f, R&& onReset = R{}) {
  std::size_t at = 0;
  auto varint = [&](std::uint64_t& v) {
    if (at >= n) return false;
    std::size_t len = std::size_t(1) << (p[at] >> 6);
    if (n - at < len) return false;
    v = p[at] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | p[at + i];
    at += len;
    return true;
  };
  auto skipVarints = [&](int count) {
    std::uint64_t v;
    for (int i = 0; i < count; ++i)
      if (!varint(v)) return false;
    return true;
  };
  auto skipBytes = [&](std::uint64_t len) {
    if (len > n - at) return false;
    at += std::size_t(len);
    return true;
  };
  auto skipLengthPrefixed = [&] {
    std::uint64_t len;
    return varint(len) && skipBytes(len);
  };
  while (at < n) {
    std::uint64_t type;
    if (!varint(type)) return false;
    bool ok = true;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
      case 0x1e:  // HANDSHAKE_DONE
        break;
      case 0x02:  // ACK
      case 0x03: {
        std::uint64_t ranges;
        ok = skipVarints(2) && varint(ranges) && skipVarints(1) && ranges <= n;
        for (std::uint64_t i = 0; ok && i < ranges; ++i) ok = skipVarints(2);
        if (ok && type == 0x03) ok = skipVarints(3);
        break;
      }
      case 0x04: {  // RESET_STREAM
        std::uint64_t id = 0;
        ResetStreamAt reset;
        ok = varint(id) && varint(reset.code) && skipVarints(1);
        reset.id = std::int64_t(id);
        if (ok && !onReset(reset)) return false;
        break;
      }
      case 0x05:  // STOP_SENDING
      case 0x11:  // MAX_STREAM_DATA
      case 0x15:  // STREAM_DATA_BLOCKED
        ok = skipVarints(2);
        break;
      case 0x06:  // CRYPTO
        ok = skipVarints(1) && skipLengthPrefixed();
        break;
      case 0x07:  // NEW_TOKEN
        ok = skipLengthPrefixed();
        break;
      case 0x10:  // MAX_DATA
      case 0x12:  // MAX_STREAMS
      case 0x13:
      case 0x14:  // DATA_BLOCKED
      case 0x16:  // STREAMS_BLOCKED
      case 0x17:
      case 0x19:  // RETIRE_CONNECTION_ID
        ok = skipVarints(1);
        break;
      case 0x18: {  // NEW_CONNECTION_ID
        ok = skipVarints(2) && at < n;
        if (ok) {
          std::size_t cidLength = p[at++];
          ok = cidLength >= 1 && cidLength <= 20 && skipBytes(cidLength + 16);
        }
        break;
      }
      case 0x1a:  // PATH_CHALLENGE
      case 0x1b:  // PATH_RESPONSE
        ok = skipBytes(8);
        break;
      case 0x1c:  // CONNECTION_CLOSE
        ok = skipVarints(2) && skipLengthPrefixed();
        break;
      case 0x1d:
        ok = skipVarints(1) && skipLengthPrefixed();
        break;
      case 0x30:  // DATAGRAM
        at = n;
        break;
      case 0x31:
        ok = skipLengthPrefixed();
        break;
      default: {
        if (type < 0x08 || type > 0x0f) return false;
        StreamFrameAt frame;
        std::uint64_t id = 0, length = 0;
        ok = varint(id) && (!(type & 0x04) || varint(frame.offset));
        if (ok && (type & 0x02))
          ok = varint(length) && length <= n - at;
        else if (ok)
          length = n - at;
        if (!ok) return false;
        frame.id = std::int64_t(id);
        frame.dataStart = at;
        frame.length = std::size_t(length);
        at += frame.length;
        if (!f(frame)) return false;
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace peernet::detail
