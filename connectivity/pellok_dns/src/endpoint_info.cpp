/*
 * Converts an endpoint's published data to TXT records of the form key=value inside a signed
 * packet, and back. Both directions first sort the values into a table with one slot per Attr,
 * indexed by the enumerator's number. The writer then emits the slots in order and signs the
 * records; the reader parses the slots into a relay list, an address list and optional user data.
 * The two sides must agree on the key texts and on the record name, which is built from the record
 * label and the z32 form of the public key.
 */
#include "pellok_dns/endpoint_info.hpp"

#include <array>
#include <vector>

namespace pellok_dns {

// These texts are the keys written into the records, and attr_from_text must accept exactly the
// same ones. A value outside the enumeration gives an empty view.
std::string_view attr_text(Attr attr) noexcept {
  switch (attr) {
    case Attr::Relay:
      return "relay";
    case Attr::Addr:
      return "addr";
    case Attr::UserData:
      return "user-data";
  }
  return {};
}

std::optional<Attr> attr_from_text(std::string_view text) noexcept {
  if (text == "relay") return Attr::Relay;
  if (text == "addr") return Attr::Addr;
  if (text == "user-data") return Attr::UserData;
  return std::nullopt;
}

const diagnostics::ErrorDomain& error_domain(EncodingErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "EncodingError", {{EncodingErrc::FailedBuildingPacket, "FailedBuildingPacket", ""}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(ParseErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "ParseError",
      {{ParseErrc::UnexpectedFormat, "UnexpectedFormat", "Expected format `key=value`"},
       {ParseErrc::AttrFromString, "AttrFromString", "Could not convert key to Attr"},
       {ParseErrc::NumLabels, "NumLabels", "Expected 2 labels"},
       {ParseErrc::Utf8, "Utf8", "Could not parse labels"},
       {ParseErrc::NotAnPellokRecord, "NotAnPellokRecord", "Record is not an `pellok` record"},
       {ParseErrc::DecodingError, "DecodingError", ""}}};
  return domain;
}

diagnostics::Result<SignedPacket> EndpointInfo::to_signed_packet(const SecretKey& key,
                                                                 std::uint32_t ttl) const {
  // Slots 0, 1 and 2 stand for Relay, Addr and UserData. The casts between Attr and index rely on
  // that numbering, so a new attribute needs a larger table here and in from_signed_packet.
  std::array<std::vector<std::string>, 3> table;
  for (const auto& a : data.addrs) {
    switch (a.kind()) {
      case PublishedAddr::Kind::Relay:
        table[0].push_back(a.relay()->str());
        break;
      case PublishedAddr::Kind::Ip:
        table[1].push_back(a.ip()->to_string());
        break;
      case PublishedAddr::Kind::Custom:
        // Custom addresses share the addr key with IP addresses; the reader tells them apart by
        // which parser accepts the text.
        table[1].push_back(a.custom()->to_string());
        break;
    }
  }
  if (data.user_data) table[2].push_back(data.user_data->str());

  const std::string origin = key.public_key().to_z32();
  const Name name = Name::from_text(normalize_name(origin, kRecordLabel));
  std::vector<Record> records;
  for (std::size_t k = 0; k < table.size(); ++k) {
    for (const auto& value : table[k]) {
      // Each value gets a TXT record of its own: user data "foo" becomes the single string
      // "user-data=foo".
      const std::string text = std::string(attr_text(static_cast<Attr>(k))) + "=" + value;
      auto record = Record::txt(name, ttl, {text});
      if (!record) {
        // One value that cannot be made into a record fails the whole conversion, so no packet
        // with part of the data is produced.
        return diagnostics::Error(EncodingErrc::FailedBuildingPacket)
            .with_source(diagnostics::Error(SignedPacketBuildErrc::DnsError).with_source(record.error()));
      }
      records.push_back(std::move(*record));
    }
  }
  auto packet = SignedPacket::create(key, records);
  if (!packet) return diagnostics::Error(EncodingErrc::FailedBuildingPacket).with_source(packet.error());
  return std::move(*packet);
}

diagnostics::Result<EndpointInfo> EndpointInfo::from_signed_packet(const SignedPacket& packet) {
  EndpointInfo info{packet.public_key(), {}};
  const auto message = decode(packet.dns_message());
  if (!message) return info;  // cannot happen for a SignedPacket: its message parses

  const std::string origin = packet.public_key().to_z32();
  const std::string wanted = std::string(kRecordLabel) + "." + origin;
  std::array<std::vector<std::string>, 3> table;
  for (const auto& text : txt_texts(*message, wanted, origin, kRecordLabel)) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
      return diagnostics::Error(ParseErrc::UnexpectedFormat,
                                "Expected format `key=value`, received `" + text + "`")
          .with_field("s", text);
    }
    const std::string key = text.substr(0, eq);
    const auto attr = attr_from_text(key);
    // A text without '=' or with an unknown key rejects the whole packet, whereas an address that
    // fails to parse further down is merely left out.
    if (!attr) return diagnostics::Error(ParseErrc::AttrFromString).with_field("key", key);
    const auto rest = std::string_view(text).substr(eq + 1);
    table[static_cast<std::size_t>(*attr)].emplace_back(rest.substr(0, rest.find('=')));
  }

  // Only the first user-data value counts; further ones are ignored.
  if (!table[2].empty()) info.data.user_data = UserData::make(table[2].front());
  std::vector<PublishedAddr> addrs;
  for (const auto& v : table[0]) {
    if (auto url = pellok_base::RelayUrl::parse(v)) addrs.emplace_back(std::move(*url));
  }
  for (const auto& v : table[1]) {
    // The socket address parser goes first, so a text that both parsers accept is taken as an IP
    // address.
    if (auto ip = pellok_base::SocketAddr::parse(v)) {
      addrs.emplace_back(*ip);
    } else if (auto custom = pellok_base::CustomAddr::parse(v)) {
      addrs.emplace_back(std::move(*custom));
    }
  }
  info.data.addrs = EndpointData::collect_addrs(std::move(addrs));
  return info;
}

}  // namespace pellok_dns
