#pragma once
// The key material of the supported algorithms: building a key from its parts,
// checking that the public part belongs to the private part, and the OpenSSH
// wire forms (private fields and public blob).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "security_feature/ssh_private_key.hpp"

namespace security_feature::keys {

using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

/// The curve of an ECDSA case: its SSH name and the size of a coordinate.
struct Curve {
  SSHPrivateKey::Case kind;
  std::string_view ssh_name;  ///< "nistp256"
  std::size_t size;           ///< bytes of a coordinate or scalar
};
std::optional<Curve> curve_by_name(std::string_view ssh_name);
std::optional<Curve> curve_by_oid(Span oid_contents);

/// An Ed25519 key from its 32-byte seed (and, when given, the public key it must have).
std::optional<SSHPrivateKey> ed25519(Span seed, std::optional<Span> expected_public = std::nullopt);
/// An ECDSA key from its scalar (and the public point it must have, uncompressed).
std::optional<SSHPrivateKey> ecdsa(const Curve& curve, Span scalar, std::optional<Span> expected_public = std::nullopt);
/// An RSA key from its parts (big-endian magnitudes); checked for consistency and size.
std::optional<SSHPrivateKey> rsa(Span n, Span e, Span d, Span p, Span q);

/// SSH mpint of a big-endian magnitude.
void put_mpint(Bytes& out, Span magnitude);
void put_string(Bytes& out, Span bytes);
void put_string(Bytes& out, std::string_view text);

}  // namespace security_feature::keys
