#pragma once
// Text forms of bytes: hex, z-base-32, base32hex, Base64 and URL-safe Base64. Every decoder is
// strict, so each byte string has exactly one accepted text; a refusal is a DecodeErrc.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/result.hpp"

namespace encoding {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Lower-case hex. Decoding accepts both cases and rejects odd lengths.
[[nodiscard]] std::string hex_encode(ByteSpan data);
[[nodiscard]] Result<Bytes> hex_decode(std::string_view text);

// z-base-32 ("ybndrfg8ejkmcpqxot1uwisza345h769"), most significant bit first, no
// padding: n bytes give ceil(8n/5) characters, the last group filled up with
// zero bits. Decoding accepts lower case only, rejects any character outside the
// alphabet and non-zero leftover bits (the 0 to 7 bits after the last whole
// byte). It does not check the length: callers check the byte count they need.
[[nodiscard]] std::string zbase32_encode(ByteSpan data);
[[nodiscard]] Result<Bytes> zbase32_decode(std::string_view text);

// base32hex ("0123456789abcdefghijklmnopqrstuv") in lower case without padding.
// Decoding accepts lower case only (upper case is rejected, so each byte string
// has one accepted text), and rejects impossible lengths, '=' and non-zero
// unused trailing bits.
[[nodiscard]] std::string base32hex_encode(ByteSpan data);
[[nodiscard]] Result<Bytes> base32hex_decode(std::string_view text);

// Standard Base64 with '=' padding. Decoding is strict: length a multiple of 4,
// padding only at the end and only as much as needed, no whitespace, zero unused
// trailing bits.
[[nodiscard]] std::string base64_encode(ByteSpan data);
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text);

// URL-safe Base64 ('-' and '_') without padding. Decoding is strict: no '=',
// no length of 1 mod 4, zero unused trailing bits.
[[nodiscard]] std::string base64url_encode(ByteSpan data);
[[nodiscard]] Result<Bytes> base64url_decode(std::string_view text);

}  // namespace encoding
