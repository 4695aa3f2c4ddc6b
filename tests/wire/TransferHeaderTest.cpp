/*
 * Pins down the 32-byte transfer header: 16 id bytes, an 8-byte big-endian offset, a version byte
 * at index 24 and seven reserved bytes. Encoded headers are compared with exact bytes or decoded
 * again, and altered copies of a valid encoding show which check rejects them.
 */
#include <gtest/gtest.h>

#include <VeskKit/TransferHeader.hpp>
#include <VeskKit/VeskError.hpp>
#include <limits>
#include <string>
#include <vector>

namespace vesk {
namespace {

const Uuid kId = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");

// Turns the outcome of a decode into text that a table can compare: the error's message, or
// "decoded" on success. The kind check does not stop the function, so the message is still
// returned when the kind differs.
std::string decodeFailure(const Bytes& bytes) {
  try {
    TransferHeader::decode(bytes);
  } catch (const VeskError& error) {
    EXPECT_EQ(error.kind(), VeskError::Kind::malformedFrame);
    return error.text();
  }
  return "decoded";
}

TEST(TransferHeader, LayoutOfOffsetZero) {
  Bytes expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                    0xbb, 0xcc, 0xdd, 0xee, 0xff, 0,    0,    0,    0,    0,    0,
                    0,    0,    0x01, 0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(TransferHeader({kId, 0}).encoded(), expected);
}

TEST(TransferHeader, OffsetIsBigEndian) {
  // 258 is 1 * 256 + 2, so the two lowest offset bytes, 22 and 23, must be 1 and 2.
  Bytes bytes = TransferHeader({kId, 258}).encoded();
  // ASSERT leaves the test here, because the indexing below needs a full-size buffer.
  ASSERT_EQ(bytes.size(), TransferHeader::byteCount);
  EXPECT_EQ(bytes[21], 0x00);
  EXPECT_EQ(bytes[22], 0x01);
  EXPECT_EQ(bytes[23], 0x02);
  EXPECT_EQ(bytes[24], TransferHeader::currentVersion);
}

TEST(TransferHeader, DecodingTheEncodingGivesTheHeaderBack) {
  // The cast comes before the shift, as shifting a 32-bit int by 32 is undefined. This value and
  // the maximum exercise the upper four offset bytes.
  const std::int64_t offsets[] = {0, 1, 258, std::int64_t(1) << 32,
                                  std::numeric_limits<std::int64_t>::max()};
  for (auto offset : offsets) {
    SCOPED_TRACE(offset);
    TransferHeader header{Uuid::random(), offset};
    EXPECT_EQ(TransferHeader::decode(header.encoded()), header);
  }
}

TEST(TransferHeader, ReservedBytesAreIgnored) {
  Bytes bytes = TransferHeader({kId, 99}).encoded();
  for (std::size_t i = 25; i < 32; ++i) bytes[i] = 0xa5;
  EXPECT_EQ(TransferHeader::decode(bytes), (TransferHeader{kId, 99}));
}

TEST(TransferHeader, DecodingChecksLengthAndVersionBeforeTheOffset) {
  const Bytes valid = TransferHeader({kId, 7}).encoded();
  // Takes the bytes by value, so valid stays intact and calls can be nested to change two
  // positions.
  auto with = [&](std::size_t at, std::uint8_t value, Bytes bytes) {
    bytes[at] = value;
    return bytes;
  };
  Bytes longer = valid;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes input;
    const char* result;
  };
  // Byte 16 is the top of the offset: 0x80 or 0xff sets the sign bit and is out of range, while
  // 0x7f still fits. With offset and version both wrong, the header message must win, which proves
  // the order of the checks.
  const std::vector<Case> cases = {
      {"empty", {}, "bad transfer header"},
      {"31 bytes", Bytes(valid.begin(), valid.end() - 1), "bad transfer header"},
      {"33 bytes", longer, "bad transfer header"},
      {"version 0", with(24, 0, valid), "bad transfer header"},
      {"version 2", with(24, 2, valid), "bad transfer header"},
      {"offset 0x80...", with(16, 0x80, valid), "resume offset out of range"},
      {"offset 0xff...", with(16, 0xff, valid), "resume offset out of range"},
      {"offset and version", with(24, 2, with(16, 0x80, valid)), "bad transfer header"},
      {"offset 0x7f...", with(16, 0x7f, valid), "decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeFailure(c.input), c.result);
  }
}

}  // namespace
}  // namespace vesk
