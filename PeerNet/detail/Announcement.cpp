/*
 * Writes and reads the signed messages by which nodes announce their addresses or ask for another
 * node. Both directions share one layout: 4 magic bytes, type, 32-byte sender key, 8-byte
 * timestamp, then an address list or a target key, and last a 64-byte signature over everything
 * before it. Decoding walks the body through a Reader, gives up at the first mismatch and verifies
 * with the key named in the message, so success proves who signed it, not that the sender is
 * known.
 */
#include <PeerNet/detail/Announcement.hpp>
#include <stdexcept>

namespace peernet::detail {

namespace {
constexpr std::uint8_t kMagic[4] = {'P', 'N', 'd', '1'};
constexpr std::size_t kSignature = 64;

void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Most significant byte first: 258 ends in 0x01 0x02.
  for (int i = 7; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// A cursor over borrowed bytes, which must outlive it and the spans it hands out. A failed read
// moves nothing.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could.
    if (d_.size() - pos_ < n) return false;
    out = d_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool byte(std::uint8_t& b) {
    std::span<const std::uint8_t> s;
    if (!take(1, s)) return false;
    b = s[0];
    return true;
  }
  bool done() const { return pos_ == d_.size(); }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};
}  // namespace

std::vector<std::uint8_t> encodeAnnouncement(const Announcement& a, const SecretKey& key) {
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  out.push_back(std::uint8_t(a.type));
  auto& sender = key.publicKey().bytes();
  out.insert(out.end(), sender.begin(), sender.end());
  put64(out, a.timestampMs);
  if (a.type == Announcement::Type::announce) {
    if (a.addresses.size() > kMaxAnnouncedAddresses)
      throw std::invalid_argument("too many addresses to announce");
    out.push_back(std::uint8_t(a.addresses.size()));
    for (auto& addr : a.addresses) {
      // The tag tells the reader how many address bytes follow; IPv4 uses the first four of `ip`.
      out.push_back(addr.v6 ? 6 : 4);
      out.insert(out.end(), addr.ip.begin(), addr.ip.begin() + (addr.v6 ? 16 : 4));
      out.push_back(std::uint8_t(addr.port >> 8));
      out.push_back(std::uint8_t(addr.port));
    }
  } else {
    if (!a.target) throw std::invalid_argument("a query needs a target");
    auto& t = a.target->bytes();
    out.insert(out.end(), t.begin(), t.end());
  }
  auto sig = key.sign(out);
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

std::optional<Announcement> decodeAnnouncement(std::span<const std::uint8_t> data) {
  // The smallest input let through is 109 bytes, 45 of header and 64 of signature, which also
  // keeps the two slices below within the data.
  if (data.size() > kMaxAnnouncementSize || data.size() < 4 + 1 + 32 + 8 + kSignature)
    return std::nullopt;
  auto body = data.first(data.size() - kSignature);
  auto signature = data.last(kSignature);
  Reader r(body);
  std::span<const std::uint8_t> s;
  if (!r.take(4, s) || !std::equal(s.begin(), s.end(), kMagic)) return std::nullopt;
  std::uint8_t type = 0;
  if (!r.byte(type) || (type != 1 && type != 2)) return std::nullopt;
  if (!r.take(32, s)) return std::nullopt;
  auto sender = PublicKey::fromBytes(s);
  if (!sender) return std::nullopt;
  Announcement a{Announcement::Type(type), *sender, 0, {}, std::nullopt};
  if (!r.take(8, s)) return std::nullopt;
  for (auto b : s) a.timestampMs = a.timestampMs << 8 | b;
  if (a.type == Announcement::Type::announce) {
    std::uint8_t count = 0;
    if (!r.byte(count) || count > kMaxAnnouncedAddresses) return std::nullopt;
    for (unsigned i = 0; i < count; ++i) {
      std::uint8_t family = 0;
      if (!r.byte(family) || (family != 4 && family != 6)) return std::nullopt;
      AnnouncedAddress addr;
      addr.v6 = family == 6;
      if (!r.take(addr.v6 ? 16 : 4, s)) return std::nullopt;
      std::copy(s.begin(), s.end(), addr.ip.begin());
      if (!r.take(2, s)) return std::nullopt;
      addr.port = std::uint16_t(s[0] << 8 | s[1]);
      if (addr.port == 0) return std::nullopt;
      a.addresses.push_back(addr);
    }
  } else {
    if (!r.take(32, s)) return std::nullopt;
    a.target = PublicKey::fromBytes(s);
    if (!a.target) return std::nullopt;
  }
  // Bytes left over after the last field refuse the message, even if they were signed.
  if (!r.done()) return std::nullopt;
  // Nothing read so far leaves the function before this check passes.
  if (!sender->verify(body, signature)) return std::nullopt;
  return a;
}

}  // namespace peernet::detail
