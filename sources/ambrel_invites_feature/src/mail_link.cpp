/*
 * Builds a mailto link without a recipient, encoding subject and body so that a space or & in them
 * cannot break up the query.
 */
#include "ambrel_invites_feature/mail_link.hpp"

namespace ambrel_invites_feature {

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Where char is signed, a byte above 7F would otherwise give a negative index into kHex. "é",
    // bytes C3 A9, becomes %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string mail_link(std::string_view subject, std::string_view body) {
  return "mailto:?subject=" + percent_encoded(subject) + "&body=" + percent_encoded(body);
}

}  // namespace ambrel_invites_feature
