#pragma once

// Text that must never be shown: an invitation code, a token. Every printed
// form (streams, fmt, logs, test failure messages) renders "<redacted>"; only
// rawValue() gives the characters back.

#include <concepts>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace redaction {

class SecretText {
 public:
  // The fixed text that stands for every secret in every printed form.
  static constexpr std::string_view kRedacted = "<redacted>";

  SecretText();
  // From run-time text: kept exactly as given.
  explicit SecretText(std::string raw);
  explicit SecretText(std::string_view raw);
  // From a literal, so a constant secret can be written where one is expected.
  SecretText(const char* literal);  // NOLINT(google-explicit-constructor)
  // From a one-character literal ('x') and a one-code-point literal (U'é').
  template <class C>
  requires std::same_as<C, char> || std::same_as<C, char32_t> SecretText(
      C character)  // NOLINT(google-explicit-constructor)
      : SecretText(from_character(static_cast<char32_t>(character))) {}

  SecretText(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  // The only way to the characters.
  const std::string& rawValue() const noexcept;

  // Both always "<redacted>", whatever the value.
  std::string description() const { return std::string(kRedacted); }
  std::string debugDescription() const { return std::string(kRedacted); }

  friend bool operator==(const SecretText& a, const SecretText& b) noexcept {
    return a.rawValue() == b.rawValue();
  }

  friend std::ostream& operator<<(std::ostream& out, const SecretText& secret);
  // GoogleTest's printer: a failing assertion shows "<redacted>".
  friend void PrintTo(const SecretText& secret, std::ostream* out);
  // Hashes exactly as the raw text does (std::hash<std::string>).
  friend std::size_t hash_value(const SecretText& secret) noexcept;

 private:
  static std::string from_character(char32_t code_point);

  // The characters live on the heap, never inside the object itself, so a raw
  // byte dump of a structure that holds a SecretText shows only an address.
  std::unique_ptr<const std::string> raw_;
};

}  // namespace redaction

template <>
struct std::hash<redaction::SecretText> {
  std::size_t operator()(const redaction::SecretText& secret) const noexcept { return hash_value(secret); }
};

template <>
struct fmt::formatter<redaction::SecretText> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const redaction::SecretText&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(redaction::SecretText::kRedacted, ctx);
  }
};
