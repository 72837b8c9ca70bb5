#pragma once
// The e-mail a share chooser starts: a mailto address with no recipient whose
// subject and body are percent-encoded (every byte outside the unreserved set
// of RFC 3986), so a host name with '&', '#', '?' or '%' cannot add fields.

#include <string>
#include <string_view>

namespace ambrel_invites_feature {

/// Every byte but A–Z a–z 0–9 - . _ ~ as %XX (upper-case hex).
std::string percent_encoded(std::string_view text);

/// "mailto:?subject=<subject>&body=<body>"
std::string mail_link(std::string_view subject, std::string_view body);

}  // namespace ambrel_invites_feature
