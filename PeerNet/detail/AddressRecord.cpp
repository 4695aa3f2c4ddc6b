/*
 * Turns a node's addresses into a small bencoded record and back, and checks the signed item that
 * carries it. Encoding and decoding apply the same address, count and text rules, but the encoder
 * throws where the decoder returns nullopt. An item from the DHT goes through openAddressItem(),
 * which matches key and salt, rebuilds the signed bytes with signedPart() and decodes the value
 * only once the signature holds.
 */
#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/AddressRecord.hpp>
#include <algorithm>
#include <iterator>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <stdexcept>

namespace peernet::detail {

namespace {

namespace lt = libtorrent;
using asio::ip::udp;

constexpr std::int64_t kVersion = 1;

std::string_view view(lt::string_view s) { return {s.data(), s.size()}; }

std::string compact(const udp::endpoint& ep) {
  auto n = normalize(ep);
  if (!recordableAddress(n)) throw std::invalid_argument("address record: unusable address");
  std::string out;
  if (n.address().is_v4()) {
    auto b = n.address().to_v4().to_bytes();
    out.assign(b.begin(), b.end());
  } else {
    auto b = n.address().to_v6().to_bytes();
    out.assign(b.begin(), b.end());
  }
  // Port 47474 is 0xb972, written as the bytes 0xb9 and 0x72.
  out.push_back(char(n.port() >> 8));
  out.push_back(char(n.port() & 0xff));
  return out;
}

std::optional<udp::endpoint> fromCompact(std::string_view s) {
  auto port = [&](std::size_t at) {
    // char may be signed: without the casts 0xb9 would widen to a negative number and spoil the
    // OR.
    return std::uint16_t(std::uint8_t(s[at]) << 8 | std::uint8_t(s[at + 1]));
  };
  udp::endpoint ep;
  // The length alone tells the family: 4 + 2 bytes for IPv4, 16 + 2 for IPv6.
  if (s.size() == 6) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(s.begin(), 4, b.begin());
    ep = {asio::ip::address_v4(b), port(4)};
  } else if (s.size() == 18) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(s.begin(), 16, b.begin());
    asio::ip::address_v6 a(b);
    if (a.is_v4_mapped()) return std::nullopt;  // has a shorter form
    ep = {a, port(16)};
  } else {
    return std::nullopt;
  }
  if (!recordableAddress(ep)) return std::nullopt;
  return ep;
}

lt::entry::list_type compactList(const std::vector<udp::endpoint>& eps, std::size_t max) {
  if (eps.size() > max) throw std::invalid_argument("address record: too many addresses");
  lt::entry::list_type out;
  for (auto& ep : eps) out.emplace_back(compact(ep));
  return out;
}

std::optional<std::vector<udp::endpoint>> parseList(const lt::bdecode_node& n, std::size_t max) {
  if (n.type() != lt::bdecode_node::list_t || std::size_t(n.list_size()) > max) return std::nullopt;
  std::vector<udp::endpoint> out;
  for (int i = 0; i < n.list_size(); ++i) {
    auto item = n.list_at(i);
    if (item.type() != lt::bdecode_node::string_t) return std::nullopt;
    auto ep = fromCompact(view(item.string_value()));
    if (!ep) return std::nullopt;
    out.push_back(*ep);
  }
  return out;
}

std::string bencoded(const lt::entry& e) {
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

}  // namespace

bool recordableAddress(const udp::endpoint& ep) {
  return ep.port() != 0 && !ep.address().is_unspecified();
}

// Bytes from 0x80 up fail whether char is signed (negative) or not (above 0x7e).
bool recordableServerText(std::string_view text) {
  return !text.empty() && text.size() <= kMaxRecordServerText &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string encodeAddressRecord(const AddressRecord& record) {
  if (!record.turnServer.empty() && !recordableServerText(record.turnServer))
    throw std::invalid_argument("address record: bad server text");
  // The dictionary sorts its keys, so the output reads d, r, s, v whatever the order of these
  // assignments, as the decoder's byte comparison needs. d and r are written even when empty; s is
  // then left out.
  lt::entry e(lt::entry::dictionary_t);
  e["v"] = kVersion;
  e["d"] = compactList(record.direct, kMaxRecordDirect);
  e["r"] = compactList(record.relayed, kMaxRecordRelayed);
  if (!record.turnServer.empty()) e["s"] = record.turnServer;
  auto out = bencoded(e);
  // The fullest record is far below this: ten IPv6 entries of 21 bytes, a server text of 259 with
  // its length prefix, and 21 bytes of framing make 490.
  if (out.size() > kMaxRecordSize) throw std::invalid_argument("address record: too large");
  return out;
}

std::optional<AddressRecord> decodeAddressRecord(std::string_view bencoded_) {
  if (bencoded_.size() > kMaxRecordSize) return std::nullopt;
  lt::error_code ec;
  int errorPos = 0;
  // The dict and its lists (libtorrent counts one level more) and few
  // tokens: anything deeper or longer is not ours, refused before it costs.
  auto root =
      lt::bdecode({bencoded_.data(), std::ptrdiff_t(bencoded_.size())}, ec, &errorPos, 3, 64);
  if (ec || root.type() != lt::bdecode_node::dict_t) return std::nullopt;
  // One byte string for one record: unsorted keys, leading zeros and the
  // like never pass.
  if (bencoded(lt::entry(root)) != bencoded_) return std::nullopt;
  AddressRecord r;
  // Presence is tracked apart from the values, since an empty list is valid but a missing one is
  // not.
  bool version = false, direct = false, relayed = false;
  for (int i = 0; i < root.dict_size(); ++i) {
    auto [key, value] = root.dict_at(i);
    if (key == "v") {
      if (value.type() != lt::bdecode_node::int_t || value.int_value() != kVersion)
        return std::nullopt;
      version = true;
    } else if (key == "d" || key == "r") {
      auto list = parseList(value, key == "d" ? kMaxRecordDirect : kMaxRecordRelayed);
      if (!list) return std::nullopt;
      (key == "d" ? r.direct : r.relayed) = std::move(*list);
      (key == "d" ? direct : relayed) = true;
    } else if (key == "s") {
      if (value.type() != lt::bdecode_node::string_t) return std::nullopt;
      auto s = view(value.string_value());
      // An empty text is refused too: the encoder omits the key instead.
      if (!recordableServerText(s)) return std::nullopt;
      r.turnServer = std::string(s);
    } else {
      return std::nullopt;
    }
  }
  if (!version || !direct || !relayed) return std::nullopt;
  return r;
}

// With salt "vesk/addr/1" and sequence number 5 the result starts 4:salt11:vesk/addr/13:seqi5e1:v,
// and the value follows unchanged, being bencoded already. The signer must cover these exact bytes
// or verification fails.
std::string signedPart(std::string_view salt, std::int64_t seq, std::string_view value) {
  std::string out;
  if (!salt.empty()) out += "4:salt" + std::to_string(salt.size()) + ":" + std::string(salt);
  out += "3:seqi" + std::to_string(seq) + "e1:v";
  out += value;
  return out;
}

std::optional<AddressRecord> openAddressItem(const NodeId& node, const SignedItem& item) {
  // The salt has to be compared as well: an item signed by this node under another salt would pass
  // the signature check below.
  if (item.key != node.bytes() || item.salt != kAddressRecordSalt || item.seq < 0)
    return std::nullopt;
  auto message = signedPart(item.salt, item.seq, item.value);
  if (!node.verify({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()},
                   item.signature))
    return std::nullopt;
  return decodeAddressRecord(item.value);
}

}  // namespace peernet::detail
