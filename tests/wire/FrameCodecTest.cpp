/*
 * Checks the framing of control messages: a four-byte big-endian length followed by that many
 * bytes of JSON. FrameCodec turns a message into a whole frame but decodes a bare payload; between
 * the two, FrameBuffer collects received chunks and cuts out payloads, with the prefix already
 * removed. The tests cover each class and then the full path from encode through append and
 * nextPayload to decode. A receiver has to call nextPayload repeatedly after an append, since one
 * chunk can complete several frames.
 */
#include <gtest/gtest.h>

#include <VeskKit/FrameBuffer.hpp>
#include <VeskKit/FrameCodec.hpp>
#include <VeskKit/VeskError.hpp>
#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

using nlohmann::json;

const Uuid kId = *Uuid::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");

// The prefix is written independently of the payload, so a test can declare a length that never
// arrives. For example, 1'048'577 is 0x00100001 and gives the bytes 00 10 00 01.
Bytes frameWithPrefix(std::uint32_t length, ByteView payload = {}) {
  Bytes frame = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                 std::uint8_t(length)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Returns a copy of the error so that callers can compare it. If nothing is thrown, the test is
// marked failed and a placeholder error lets it run on; an exception of another type passes
// through.
template <typename F>
VeskError caught(F&& f) {
  try {
    f();
  } catch (const VeskError& error) {
    return error;
  }
  ADD_FAILURE() << "no VeskError thrown";
  return VeskError::notImplemented("nothing thrown");
}

// A failed message whose JSON text is exactly `length` bytes long.
ControlMessage failedOfJsonLength(std::size_t length) {
  // The fixed part is measured with an empty reason and comes to 81 bytes. Each 'r' then adds
  // exactly one byte, as it needs no escape, so 1'048'577 takes 1'048'496 of them. A length below
  // the fixed part would wrap the unsigned subtraction.
  const std::size_t overhead = ControlMessage::failed(kId, "").toJson().dump().size();
  return ControlMessage::failed(kId, std::string(length - overhead, 'r'));
}

TEST(FrameCodec, PingSevenFramesToTwentySevenBytes) {
  Bytes frame = FrameCodec().encode(ControlMessage::ping(7));
  ASSERT_EQ(frame.size(), 27u);
  EXPECT_EQ(frame[0], 0x00);
  EXPECT_EQ(frame[1], 0x00);
  EXPECT_EQ(frame[2], 0x00);
  // The compact text {"seq":7,"type":"ping"} is 23 bytes long, which is 0x17; the four prefix
  // bytes are not counted in it.
  EXPECT_EQ(frame[3], 0x17);
  auto payload = ByteView(frame).subspan(4);
  EXPECT_EQ(json::parse(payload.begin(), payload.end()), json({{"type", "ping"}, {"seq", 7}}));
  // A vector grown by appending can end with spare capacity, so this holds encode to an allocation
  // of exactly the frame's size.
  EXPECT_EQ(frame.capacity(), frame.size());
}

TEST(FrameCodec, EncodeDecodeRoundTrip) {
  FrameCodec codec;
  const std::vector<ControlMessage> messages = {
      ControlMessage::pairRequest({1, 2, 3}, "Läptop / ünïcode", std::string("Zoë")),
      ControlMessage::hello("Desk", std::nullopt),
      ControlMessage::offer(
          {kId, "a \"quoted\" name\n.txt", 9, std::string(64, 'f'), "text/plain"}),
      ControlMessage::progress(kId, 123456789012),
      ControlMessage::pairRejected(),
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message.kind());
    Bytes frame = codec.encode(message);
    EXPECT_EQ(codec.decode(ByteView(frame).subspan(4)), message);
  }
}

TEST(FrameCodec, PayloadLimitIsOneMebibyteInclusive) {
  FrameCodec codec;
  Bytes largest = codec.encode(failedOfJsonLength(FrameCodec::maxFrameBytes));
  EXPECT_EQ(largest.size(), 1'048'580u);
  // 1'048'576 is 0x00100000, so the second prefix byte is 0x10. One byte more must fail, and the
  // error must carry the payload length, not the frame length.
  EXPECT_EQ(largest[1], 0x10);
  EXPECT_EQ(caught([&] { codec.encode(failedOfJsonLength(1'048'577)); }),
            VeskError::frameTooLarge(1'048'577));
}

TEST(FrameCodec, DecodeFailuresAreMalformedFramesWithTheDecodersText) {
  FrameCodec codec;
  struct Case {
    std::string payload;
    std::string textContains;
  };
  // The texts are fragments to look for, not whole messages. The one for seq contains real
  // backslashes: the decoder's text appears in what() with its quotes escaped.
  const std::vector<Case> cases = {
      {"", "parse error"},
      {"{\"type\":\"ping\",\"seq\":7", "parse error"},
      {"{\"type\":\"ping\",\"seq\":7} x", "parse error"},
      {"{\"type\":\"p\xff\"}", "UTF-8"},
      {"{\"type\":\"ping\",\"seq\":-1}", "\\\"seq\\\""},
      {"{\"type\":\"hello\",\"label\":\"x\"}", "protocolVersion"},
      {"[1]", "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto error = caught([&] { codec.decode(asBytes(c.payload)); });
    EXPECT_EQ(error.kind(), VeskError::Kind::malformedFrame);
    EXPECT_NE(std::string(error.what()).find(c.textContains), std::string::npos) << error.what();
  }
}

TEST(FrameCodec, DeeplyNestedPayloadFailsWithoutExhaustingTheStack) {
  // 524'288 brackets open and as many close, which is valid JSON exactly at the size limit. A
  // parser or destructor that recursed once per level could overflow the stack here.
  std::string nested(FrameCodec::maxFrameBytes / 2, '[');
  nested += std::string(FrameCodec::maxFrameBytes / 2, ']');
  auto error = caught([&] { FrameCodec().decode(asBytes(nested)); });
  EXPECT_EQ(error.kind(), VeskError::Kind::malformedFrame);
}

TEST(FrameBuffer, SingleByteChunksYieldThePayloadOnlyAtTheLastByte) {
  Bytes frame = FrameCodec().encode(ControlMessage::ping(7));
  FrameBuffer buffer;
  // Stops one byte short: 26 of the 27 bytes go in here, and each must leave the frame incomplete.
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    buffer.append(ByteView(&frame[i], 1));
    EXPECT_EQ(buffer.nextPayload(), std::nullopt) << "after byte " << i;
  }
  buffer.append(ByteView(&frame.back(), 1));
  auto payload = buffer.nextPayload();
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, Bytes(frame.begin() + 4, frame.end()));
  EXPECT_EQ(buffer.nextPayload(), std::nullopt);
  EXPECT_EQ(buffer.pendingByteCount(), 0u);
}

TEST(FrameBuffer, TwoFramesInOneChunkYieldTwoPayloadsThenNothing) {
  FrameCodec codec;
  Bytes first = codec.encode(ControlMessage::ping(1));
  Bytes second = codec.encode(ControlMessage::pong(2));
  Bytes third = codec.encode(ControlMessage::cancel(kId));
  Bytes chunk = first;
  chunk.insert(chunk.end(), second.begin(), second.end());
  // Five bytes are the whole prefix and one payload byte, so the buffer knows the third frame's
  // length but must still wait.
  chunk.insert(chunk.end(), third.begin(), third.begin() + 5);  // a frame's start stays

  FrameBuffer buffer;
  buffer.append(chunk);
  auto a = buffer.nextPayload();
  auto b = buffer.nextPayload();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(codec.decode(*a), ControlMessage::ping(1));
  EXPECT_EQ(codec.decode(*b), ControlMessage::pong(2));
  EXPECT_EQ(buffer.nextPayload(), std::nullopt);
  EXPECT_EQ(buffer.pendingByteCount(), 5u);

  buffer.append(ByteView(third).subspan(5));
  auto c = buffer.nextPayload();
  ASSERT_TRUE(c);
  EXPECT_EQ(codec.decode(*c), ControlMessage::cancel(kId));
}

TEST(FrameBuffer, ZeroLengthPrefixYieldsAnEmptyPayloadThatDoesNotDecode) {
  FrameBuffer buffer;
  buffer.append(frameWithPrefix(0));
  // An empty payload is a present value, unlike the nullopt that means more bytes are needed.
  // Framing lets it through, and the refusal comes from the decoder.
  auto payload = buffer.nextPayload();
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->empty());
  EXPECT_EQ(caught([&] { FrameCodec().decode(*payload); }).kind(), VeskError::Kind::malformedFrame);
}

TEST(FrameBuffer, LargestAllowedPayloadIsCutOut) {
  Bytes body(FrameCodec::maxFrameBytes, 'x');
  FrameBuffer buffer;
  buffer.append(frameWithPrefix(1'048'576));
  // The prefix alone declares exactly the limit, so the buffer must wait for more here and not
  // throw.
  EXPECT_EQ(buffer.nextPayload(), std::nullopt);
  buffer.append(body);
  auto payload = buffer.nextPayload();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), body.size());
}

// A peer's prefix is a claim: memory follows the bytes that arrived, and a
// channel that carried a large frame does not keep its size afterwards.
TEST(FrameBuffer, HoldsOnlyWhatArrivedAndGivesLargeFramesBack) {
  FrameBuffer buffer;
  buffer.append(frameWithPrefix(1'048'576));
  buffer.append(Bytes(100, 'x'));
  EXPECT_EQ(buffer.nextPayload(), std::nullopt);
  EXPECT_LT(buffer.heldByteCount(), std::size_t(4096)) << "a declared length reserves nothing";

  Bytes piece(16 * 1024, 'x');
  // Counts payload bytes only, starting with the 100 already appended. The loop adds 63 pieces,
  // reaching 1'032'292, and the tail brings the last 16'284.
  std::size_t sent = 100;
  while (sent + piece.size() <= FrameCodec::maxFrameBytes) {
    buffer.append(piece);
    sent += piece.size();
    // The bound follows the bytes that arrived, prefix included, and leaves room for storage that
    // doubles as it grows.
    EXPECT_LE(buffer.heldByteCount(), 2 * (sent + 4) + piece.size());
  }
  Bytes tail(FrameCodec::maxFrameBytes - sent, 'x');
  tail.push_back(0);  // the next frame's first prefix byte
  buffer.append(tail);
  auto payload = buffer.nextPayload();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), FrameCodec::maxFrameBytes);

  Bytes rest = frameWithPrefix(2);
  // The first prefix byte already went in with the tail above; sending it again would shift the
  // length and break the frame.
  rest.erase(rest.begin());
  rest.insert(rest.end(), {'{', '}'});
  buffer.append(rest);
  EXPECT_LE(buffer.heldByteCount(), FrameBuffer::retainedBytes) << "a frame's start stays";
  ASSERT_TRUE(buffer.nextPayload());
  EXPECT_LE(buffer.heldByteCount(), FrameBuffer::retainedBytes);

  buffer.append(frameWithPrefix(1'048'576));
  buffer.append(Bytes(FrameCodec::maxFrameBytes, 'x'));
  ASSERT_TRUE(buffer.nextPayload());
  EXPECT_LE(buffer.heldByteCount(), FrameBuffer::retainedBytes) << "nothing left over";
}

TEST(FrameBuffer, OversizePrefixFailsBeforeAnyPayloadByteAndKeepsTheBuffer) {
  // The limit plus one, the largest signed 32-bit value, and two values that would turn negative
  // if the prefix were read as signed and so slip under a plain upper-limit check.
  const std::uint32_t cases[] = {1'048'577, 0x7fffffff, 0x80000000, 0xffffffff};
  for (std::uint32_t declared : cases) {
    SCOPED_TRACE(declared);
    FrameBuffer buffer;
    buffer.append(frameWithPrefix(declared));
    EXPECT_EQ(caught([&] { buffer.nextPayload(); }), VeskError::frameTooLarge(declared));
    EXPECT_EQ(buffer.pendingByteCount(), 4u);
    // The prefix was not consumed, so a second call fails in the same way instead of reading later
    // bytes as a new frame.
    EXPECT_EQ(caught([&] { buffer.nextPayload(); }), VeskError::frameTooLarge(declared));
  }
}

TEST(FrameBuffer, ArbitraryChunkingYieldsTheSameMessagesInOrder) {
  FrameCodec codec;
  std::vector<ControlMessage> sent;
  Bytes stream;
  for (std::uint32_t i = 0; i < 200; ++i) {
    // Small frames alternate with growing ones. The longest reason has 199 * 37 = 7363 characters,
    // more than the largest chunk, so that frame must span several appends.
    sent.push_back(i % 3 == 0   ? ControlMessage::ping(i)
                   : i % 3 == 1 ? ControlMessage::failed(kId, std::string(i * 37, 'z'))
                                : ControlMessage::progress(kId, i));
    Bytes frame = codec.encode(sent.back());
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // The fixed seed gives the same chunk sizes on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  std::vector<ControlMessage> received;
  FrameBuffer buffer;
  for (std::size_t at = 0; at < stream.size();) {
    // The size is between 1 and 5000, cut to what is left; the added 1 rules out an empty chunk
    // and keeps the loop moving.
    std::size_t n = std::min<std::size_t>(stream.size() - at, random() % 5000 + 1);
    buffer.append(ByteView(stream).subspan(at, n));
    at += n;
    while (auto payload = buffer.nextPayload()) received.push_back(codec.decode(*payload));
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(buffer.pendingByteCount(), 0u);
}

}  // namespace
}  // namespace vesk
