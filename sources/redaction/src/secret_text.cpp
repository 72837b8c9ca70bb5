/*
 * Stores secret characters in a separate heap string and prints a fixed text in their place. The
 * constructors from text and the copies pass through hold(), which makes that string; moves hand
 * over the pointer instead. Comparison and hashing go through rawValue(), which also covers an
 * object whose pointer has been moved away.
 */
#include "redaction/secret_text.hpp"

#include <algorithm>
#include <ostream>

namespace redaction {

namespace {

// One string for the whole program, so rawValue() can return a reference even when there is no
// held string.
const std::string& empty_text() {
  static const std::string empty;
  return empty;
}

std::unique_ptr<const std::string> hold(std::string text) {
  // Keep even short texts out of the object's own bytes: reserve past the
  // small-string buffer so the characters are always heap-allocated.
  auto held = std::make_unique<std::string>();
  // With a 32-byte std::string, "abc" reserves 64 bytes. The append below then fits and keeps that
  // buffer.
  held->reserve(std::max<std::size_t>(text.size(), sizeof(std::string) * 2));
  held->append(text);
  return held;
}

}  // namespace

SecretText::SecretText() : raw_(hold({})) {}
SecretText::SecretText(std::string raw) : raw_(hold(std::move(raw))) {}
SecretText::SecretText(std::string_view raw) : raw_(hold(std::string(raw))) {}
SecretText::SecretText(const char* literal)
    : raw_(hold(literal == nullptr ? std::string() : std::string(literal))) {}

SecretText::SecretText(const SecretText& other) : raw_(hold(other.rawValue())) {}
// Leaves other with a null raw_; rawValue() reads that as empty.
SecretText::SecretText(SecretText&& other) noexcept = default;
SecretText& SecretText::operator=(const SecretText& other) {
  // The new string is complete before the old one is released, so a failed allocation leaves the
  // value as it was.
  if (this != &other) raw_ = hold(other.rawValue());
  return *this;
}
SecretText& SecretText::operator=(SecretText&& other) noexcept = default;
SecretText::~SecretText() = default;

const std::string& SecretText::rawValue() const noexcept {
  return raw_ ? *raw_ : empty_text();
}

// Encodes one code point as UTF-8. A negative char widens to a value above 0x10FFFF and so ends as
// U+FFFD too.
std::string SecretText::from_character(char32_t c) {
  // A value that is no Unicode scalar becomes the replacement character.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const SecretText&) {
  return out << SecretText::kRedacted;
}

void PrintTo(const SecretText&, std::ostream* out) {
  *out << SecretText::kRedacted;
}

std::size_t hash_value(const SecretText& secret) noexcept {
  return std::hash<std::string>{}(secret.rawValue());
}

}  // namespace redaction
