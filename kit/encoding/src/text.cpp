/*
 * Turns bytes into hex, base32 and base64 text and back. Hex works on digit pairs by itself; the
 * other codecs share one bit packer and one unpacker, and differ by alphabet, bits per character
 * and their treatment of '=' and of lengths. Alphabets are turned into 256-entry reverse tables at
 * compile time, so decoding a character is one lookup. Decoders accept one spelling of the
 * leftover bits, all zero, and report the first problem found as a DecodeErrc, whose texts and
 * error domain are also defined here.
 */
#include "encoding/text.hpp"

#include <array>

#include "encoding/hex_digit.hpp"

namespace encoding {

// The switch has no default, so compilers that check enum switches can point out a new error
// without a text; the return after it serves values outside the enum.
std::string_view message(DecodeErrc error) noexcept {
  switch (error) {
    case DecodeErrc::InvalidCharacter:
      return "Invalid character";
    case DecodeErrc::InvalidLength:
      return "Invalid length";
    case DecodeErrc::InvalidPadding:
      return "Invalid padding";
    case DecodeErrc::NonCanonical:
      return "Non-canonical encoding";
    case DecodeErrc::Truncated:
      return "Input ends too early";
    case DecodeErrc::Overflow:
      return "Value out of range";
    case DecodeErrc::ValueTooLarge:
      return "Value too large to encode";
  }
  return "Unknown decode error";
}

const diagnostics::ErrorDomain& error_domain(DecodeErrc) noexcept {
  // Built on the first call and shared by later ones, which is why a reference can be returned.
  // The argument's value plays no part.
  static const diagnostics::ErrorDomain domain{
      "DecodeError",
      {
          {DecodeErrc::InvalidCharacter, "InvalidCharacter", message(DecodeErrc::InvalidCharacter)},
          {DecodeErrc::InvalidLength, "InvalidLength", message(DecodeErrc::InvalidLength)},
          {DecodeErrc::InvalidPadding, "InvalidPadding", message(DecodeErrc::InvalidPadding)},
          {DecodeErrc::NonCanonical, "NonCanonical", message(DecodeErrc::NonCanonical)},
          {DecodeErrc::Truncated, "Truncated", message(DecodeErrc::Truncated)},
          {DecodeErrc::Overflow, "Overflow", message(DecodeErrc::Overflow)},
          {DecodeErrc::ValueTooLarge, "ValueTooLarge", message(DecodeErrc::ValueTooLarge)},
      }};
  return domain;
}

namespace {

// Cannot clash with a digit, as the largest digit value in these alphabets is 63.
constexpr std::uint8_t kInvalid = 0xff;

// Reverse lookup for an alphabet: character -> digit value, kInvalid elsewhere.
template <std::size_t N>
constexpr std::array<std::uint8_t, 256> reverse_table(const char (&alphabet)[N]) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  // N counts the literal's terminating zero; i + 1 < N leaves it out, so '\0' stays kInvalid.
  for (std::size_t i = 0; i + 1 < N; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr char kZbase32[] = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr char kBase32Hex[] = "0123456789abcdefghijklmnopqrstuv";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr auto kZbase32Rev = reverse_table(kZbase32);
constexpr auto kBase32HexRev = reverse_table(kBase32Hex);
constexpr auto kBase64Rev = reverse_table(kBase64);
constexpr auto kBase64UrlRev = reverse_table(kBase64Url);

// Derived from hex_digit_value, so the decoder takes the same digits in both cases; its negative
// result becomes kInvalid.
constexpr std::array<std::uint8_t, 256> kHexRev = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    const int v = hex_digit_value(static_cast<char>(c));
    t[c] = v < 0 ? kInvalid : static_cast<std::uint8_t>(v);
  }
  return t;
}();

// Packs the input into groups of `bits` bits, most significant bit first; the
// last group is filled up with zero bits.
std::string encode_bits(ByteSpan data, const char* alphabet, int bits) {
  std::string out;
  out.reserve((data.size() * 8 + static_cast<std::size_t>(bits) - 1) / static_cast<std::size_t>(bits));
  const std::uint32_t mask = (1u << bits) - 1;
  // acc holds the `have` low bits not yet written. Fewer than `bits` remain after each byte, so
  // with 6-bit groups at most 5 + 8 = 13 bits are in use and 32 are plenty.
  std::uint32_t acc = 0;
  int have = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out += alphabet[(acc >> have) & mask];
    }
    acc &= (1u << have) - 1;
  }
  // For 0x66 in 6-bit groups the loop writes 011001 (25, 'Z') and leaves 10; shifted left by 4
  // that is 100000 (32, 'g'), giving "Zg".
  if (have > 0) out += alphabet[(acc << (bits - have)) & mask];
  return out;
}

// The inverse of encode_bits: rejects characters outside the alphabet and
// non-zero leftover bits and, when `check_length`, a last character that holds
// no new whole byte (a length no encoder makes).
Result<Bytes> decode_bits(std::string_view text, const std::array<std::uint8_t, 256>& rev, int bits,
                          bool check_length) {
  // Three 5-bit characters hold 15 bits, 7 of them spare: the third adds no whole byte, so the
  // length is refused when checked. Two hold 10 bits with 2 spare, which one byte encodes to.
  const std::size_t total_bits = text.size() * static_cast<std::size_t>(bits);
  const std::size_t spare = total_bits % 8;
  // An encoder pads with fewer than `bits` zero bits; more means a character too many.
  if (check_length && spare >= static_cast<std::size_t>(bits)) return DecodeErrc::InvalidLength;
  Bytes out;
  out.reserve(total_bits / 8);
  std::uint32_t acc = 0;
  int have = 0;
  for (char c : text) {
    const std::uint8_t v = rev[static_cast<unsigned char>(c)];
    if (v == kInvalid) return DecodeErrc::InvalidCharacter;
    acc = (acc << bits) | v;
    have += bits;
    // At most 7 bits are carried over and at most 6 added, so one character completes no more than
    // one byte and an `if` is enough.
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> have));
    }
    acc &= (1u << have) - 1;
  }
  // After the last mask acc is just the leftover bits. In base64 "Zh", 'h' is 100001, and its low
  // four bits 0001 are not zero, so the text is refused instead of decoding to the same byte as
  // "Zg".
  if (acc != 0) return DecodeErrc::NonCanonical;
  return out;
}

}  // namespace

std::string hex_encode(ByteSpan data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += hex_digit(b >> 4);
    // hex_digit uses the low four bits alone, so b needs no mask.
    out += hex_digit(b);
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  // Tested before any character, so an odd length wins over a bad digit.
  if (text.size() % 2 != 0) return DecodeErrc::InvalidLength;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t hi = kHexRev[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = kHexRev[static_cast<unsigned char>(text[2 * i + 1])];
    if (hi == kInvalid || lo == kInvalid) return DecodeErrc::InvalidCharacter;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string zbase32_encode(ByteSpan data) {
  return encode_bits(data, kZbase32, 5);
}
Result<Bytes> zbase32_decode(std::string_view text) {
  // Without the length check a surplus character of zero bits passes: "y" decodes to no bytes.
  // Callers that need a certain size must check the result.
  return decode_bits(text, kZbase32Rev, 5, false);
}

std::string base32hex_encode(ByteSpan data) {
  return encode_bits(data, kBase32Hex, 5);
}
Result<Bytes> base32hex_decode(std::string_view text) {
  // '=' is not in the alphabet; looking for it first reports InvalidPadding, even when the length
  // or another character is wrong too.
  for (char c : text)
    if (c == '=') return DecodeErrc::InvalidPadding;
  return decode_bits(text, kBase32HexRev, 5, true);
}

std::string base64_encode(ByteSpan data) {
  // One leftover byte gives two characters and two '=', two bytes give three and one; the encoder
  // does not leave a single character over.
  std::string out = encode_bits(data, kBase64, 6);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  // Padding is mandatory here, so "Zg" fails on length before its characters are looked at.
  if (text.size() % 4 != 0) return DecodeErrc::InvalidLength;
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // One or two '=' complete the last group; three or more never do.
  if (pad > 2) return DecodeErrc::InvalidPadding;
  const std::string_view body = text.substr(0, text.size() - pad);
  // A '=' still in the body stands before the end, as in "Z=g=".
  for (char c : body)
    if (c == '=') return DecodeErrc::InvalidPadding;
  // With a total divisible by 4 and at most two '=' removed, the body leaves 0, 2 or 3 characters
  // over, so the length check inside cannot fail here.
  return decode_bits(body, kBase64Rev, 6, true);
}

std::string base64url_encode(ByteSpan data) {
  return encode_bits(data, kBase64Url, 6);
}

Result<Bytes> base64url_decode(std::string_view text) {
  for (char c : text)
    if (c == '=') return DecodeErrc::InvalidPadding;
  return decode_bits(text, kBase64UrlRev, 6, true);
}

}  // namespace encoding
