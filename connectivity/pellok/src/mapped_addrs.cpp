/*
 * Gives endpoint ids, relay and endpoint pairs, and custom addresses synthetic IPv6 addresses, so
 * that each fits in a quic::Address and can be turned back later. Going out, random bits are
 * placed under a shared prefix and a kind number, and an AddrMap records the pair in both
 * directions. Coming back, the prefix and kind pick the table, and the table yields the key. An
 * address resolves only after the same table has issued it. One mutex per table guards both of its
 * maps.
 */
#include "pellok/mapped_addrs.hpp"

#include <cstring>

#include "crypto/random.hpp"
#include "debug_form.hpp"
#include "socket_addr_convert.hpp"

namespace pellok {

namespace {

// Bytes 6 and 7 hold the kind and bytes 8 to 15 the tail, both with the high byte first. Kind 3
// with tail 0x0102 ends in 00 03 00 00 00 00 00 00 01 02. classify() reads the kind from the same
// two bytes, so the layouts must change together.
Ipv6Bytes make_bytes(std::uint16_t kind, std::uint64_t tail) {
  Ipv6Bytes b{};
  std::memcpy(b.data(), kMappedPrefix.data(), kMappedPrefix.size());
  b[6] = static_cast<std::uint8_t>(kind >> 8);
  b[7] = static_cast<std::uint8_t>(kind);
  for (int i = 0; i < 8; ++i) b[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tail >> (56 - 8 * i));
  return b;
}

std::string ipv6_text(const Ipv6Bytes& b) {
  return boost::asio::ip::address_v6(b).to_string();
}

std::string key_text(const EndpointId& id) {
  return id.debug();
}
std::string key_text(const RelayKey& k) {
  // Appends: see docs/compiler-notes.md, "-Wrestrict on a string literal plus a temporary".
  std::string out = "(";
  out += k.url.debug();
  out += ", ";
  out += k.endpoint.debug();
  out += ")";
  return out;
}
std::string key_text(const CustomAddr& c) {
  return c.debug();
}

}  // namespace

template <std::uint16_t Kind>
quic::Address MappedIpv6<Kind>::socket_addr() const {
  return {boost::asio::ip::address_v6(bytes_), kMappedPort};
}
// socket_addr() is defined in this source file, so other sources can link only against the kinds
// listed here. A new kind needs a line here and a case in classify().
template class MappedIpv6<0>;
template class MappedIpv6<1>;
template class MappedIpv6<3>;

std::string debug(const EndpointIdMappedAddr& a) {
  return debug_tuple("EndpointIdMappedAddr", ipv6_text(a.bytes()));
}
std::string debug(const RelayMappedAddr& a) {
  return debug_tuple("RelayMappedAddr", ipv6_text(a.bytes()));
}
std::string debug(const CustomMappedAddr& a) {
  return debug_tuple("CustomMappedAddr", ipv6_text(a.bytes()));
}

// Kind 0 with every tail bit set: the last ten bytes are 00 00 and then eight times ff. It is
// built directly and entered in no table, yet classify() reports it as an endpoint-id address.
quic::Address placeholder_local_addr() {
  return {boost::asio::ip::address_v6(make_bytes(0, ~std::uint64_t{0})), kMappedPort};
}

// Judges by the bytes alone, ignoring the port and the tables, so a mapped result does not prove
// that the address was ever issued. IPv4, a different prefix and an unassigned kind such as 2 all
// give the input back unchanged.
MappedAddr classify(const quic::Address& address) {
  const auto ip = address.address();
  if (!ip.is_v6()) return address;
  const auto b = ip.to_v6().to_bytes();
  if (std::memcmp(b.data(), kMappedPrefix.data(), kMappedPrefix.size()) != 0) return address;
  const auto kind = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
  switch (kind) {
    case 0:
      return EndpointIdMappedAddr(b);
    case 1:
      return RelayMappedAddr(b);
    case 3:
      return CustomMappedAddr(b);
    default:
      return address;
  }
}

std::uint64_t secure_draw() {
  std::array<std::uint8_t, 8> b{};
  crypto::random_fill(b);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

// Hashes only the eight tail bytes, because make_bytes() gives all addresses of one Mapped type
// the same prefix and kind. The memcpy reads them in host byte order, which is enough for a table
// in memory.
template <class Key, class Mapped, class Hash>
std::size_t AddrMap<Key, Mapped, Hash>::BytesHash::operator()(const Ipv6Bytes& b) const noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, b.data() + 8, 8);
  return std::hash<std::uint64_t>{}(v);
}

// The lock covers both the search and the insertion, so two threads asking for the same new key
// get the same address.
template <class Key, class Mapped, class Hash>
Mapped AddrMap<Key, Mapped, Hash>::get_or_create(const Key& key) {
  std::lock_guard lock(mutex_);
  if (auto it = lookup_.find(key); it != lookup_.end()) return it->second;
  // Draws again when the address is already taken, so an issued address is never given to a second
  // key. draw_ runs with the mutex held and must sooner or later yield an unused value, or the
  // loop does not end.
  for (;;) {
    Mapped m(make_bytes(Mapped::kKind, draw_()));
    if (addrs_.contains(m.bytes())) continue;
    addrs_.emplace(m.bytes(), key);
    lookup_.emplace(key, m);
    return m;
  }
}

// Returns a copy of the key, so the caller can use it after the lock is gone.
template <class Key, class Mapped, class Hash>
std::optional<Key> AddrMap<Key, Mapped, Hash>::key_of(const Mapped& addr) const {
  std::lock_guard lock(mutex_);
  auto it = addrs_.find(addr.bytes());
  if (it == addrs_.end()) return std::nullopt;
  return it->second;
}

// Unlike get_or_create(), an unknown key gives none and adds nothing.
template <class Key, class Mapped, class Hash>
std::optional<Mapped> AddrMap<Key, Mapped, Hash>::get(const Key& key) const {
  std::lock_guard lock(mutex_);
  auto it = lookup_.find(key);
  if (it == lookup_.end()) return std::nullopt;
  return it->second;
}

template <class Key, class Mapped, class Hash>
std::size_t AddrMap<Key, Mapped, Hash>::size() const {
  std::lock_guard lock(mutex_);
  return lookup_.size();
}


// The factor 31 makes the order of the two hashes matter: 2 and 5 give 67, while 5 and 2 give 157.
// Overflow wraps, as the arithmetic is unsigned.
std::size_t RelayKeyHash::operator()(const RelayKey& k) const noexcept {
  return std::hash<RelayUrl>{}(k.url) * 31 + std::hash<EndpointId>{}(k.endpoint);
}

// The tables need no coordination: the kind is part of the address, so equal tails drawn in two
// tables still make different addresses.
MappedAddrs::MappedAddrs(DrawBits draw)
    : endpoint_addrs(std::make_shared<AddrMap<EndpointId, EndpointIdMappedAddr>>(draw)),
      relay_addrs(std::make_shared<AddrMap<RelayKey, RelayMappedAddr, RelayKeyHash>>(draw)),
      custom_addrs(std::make_shared<AddrMap<CustomAddr, CustomMappedAddr>>(draw)) {}

EndpointIdMappedAddr MappedAddrs::endpoint_mapped_addr(const EndpointId& id) {
  return endpoint_addrs->get_or_create(id);
}
RelayMappedAddr MappedAddrs::relay_mapped_addr(const RelayUrl& url, const EndpointId& id) {
  return relay_addrs->get_or_create(RelayKey{url, id});
}
CustomMappedAddr MappedAddrs::custom_mapped_addr(const CustomAddr& addr) {
  return custom_addrs->get_or_create(addr);
}
std::optional<EndpointId> MappedAddrs::endpoint_id_of(const EndpointIdMappedAddr& addr) const {
  return endpoint_addrs->key_of(addr);
}
std::optional<RelayKey> MappedAddrs::relay_addr_of(const RelayMappedAddr& addr) const {
  return relay_addrs->key_of(addr);
}
std::optional<CustomAddr> MappedAddrs::custom_addr_of(const CustomMappedAddr& addr) const {
  return custom_addrs->key_of(addr);
}

// Gives none for a relay or custom address that its table does not know. An endpoint-id address
// reaches the last return and gives none even when its table knows it, since no branch here
// handles it.
std::optional<TransportAddr> MappedAddrs::to_transport_addr(const quic::Address& address) const {
  auto m = classify(address);
  if (auto* ip = std::get_if<quic::Address>(&m)) {
    auto sa = canonical(to_socket_addr(*ip));
    // Rebuilds the address from its bytes and port alone, so nothing else the old value held, such
    // as a scope id, is carried over.
    if (sa.is_v6()) sa = SocketAddr::v6(sa.addr_bytes(), sa.port());
    return TransportAddr(sa);
  }
  if (auto* r = std::get_if<RelayMappedAddr>(&m)) {
    if (auto key = relay_addr_of(*r)) return TransportAddr(key->url, key->endpoint);
    return std::nullopt;
  }
  if (auto* c = std::get_if<CustomMappedAddr>(&m)) {
    if (auto key = custom_addr_of(*c)) return TransportAddr(*key);
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// Prints one key-to-address table in both directions from a single pass, so the two texts agree in
// content and order. One entry K to M gives {M: K} and {K: M}; an empty table gives {} twice. The
// caller must hold the lock of the table.
template <class Table, class Mapped>
std::string table_debug(const Table& lookup) {
  std::string addrs = "{";
  std::string keys = "{";
  bool first = true;
  for (const auto& [key, mapped] : lookup) {
    if (!first) {
      addrs += ", ";
      keys += ", ";
    }
    first = false;
    addrs += debug(mapped);
    addrs += ": ";
    addrs += key_text(key);
    keys += key_text(key);
    keys += ": ";
    keys += debug(mapped);
  }
  addrs += "}";
  keys += "}";
  auto inner = DebugStruct("AddrMapInner", false).field("addrs", addrs).field("lookup", keys).finish();
  std::string mutex = "Mutex { data: ";
  mutex += inner;
  mutex += " }";
  return DebugStruct("AddrMap", false).field("inner", mutex).finish();
}
}  // namespace

template <class Key, class Mapped, class Hash>
std::string AddrMap<Key, Mapped, Hash>::debug() const {
  // The lock is held for the whole rendering. lookup_ alone is enough, since get_or_create()
  // enters each pair in both maps.
  std::lock_guard lock(mutex_);
  return table_debug<decltype(lookup_), Mapped>(lookup_);
}

// These must stay below the last member definition, because an explicit instantiation covers only
// the members defined before it.
template class AddrMap<EndpointId, EndpointIdMappedAddr>;
template class AddrMap<RelayKey, RelayMappedAddr, RelayKeyHash>;
template class AddrMap<CustomAddr, CustomMappedAddr>;

// Each table is locked separately while it is rendered, so the text is not one snapshot of all
// three.
std::string MappedAddrs::debug() const {
  return DebugStruct("MappedAddrs", false)
      .field("endpoint_addrs", endpoint_addrs->debug())
      .field("relay_addrs", relay_addrs->debug())
      .field("custom_addrs", custom_addrs->debug())
      .finish();
}

}  // namespace pellok
