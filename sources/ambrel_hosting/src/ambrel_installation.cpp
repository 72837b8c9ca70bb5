/*
 * Tells whether this process is the stand-alone program by comparing its identifier with a fixed
 * one, and supplies the constant account text, Base64-encoded; the identifier, the verdict and the
 * account are computed on first use and then kept.
 */
#include "ambrel_hosting/ambrel_installation.hpp"

#include "encoding/text.hpp"

namespace ambrel_hosting {

const std::string& AmbrelInstallation::standalone_bundle_identifier() {
  static const std::string identifier = std::string(KestruneReleaseAuthority::kBundleIdentifier) + ".Ambrel";
  return identifier;
}

// An absent identifier gives false.
bool AmbrelInstallation::is_standalone_identifier(std::optional<std::string_view> identifier) {
  return identifier && *identifier == standalone_bundle_identifier();
}

bool AmbrelInstallation::is_standalone() {
  static const bool standalone = is_standalone_identifier(kProgramIdentifier);
  return standalone;
}

const std::string& AmbrelInstallation::standalone_account() {
  static const std::string account = [] {
    constexpr std::string_view text = "kestrune.ambrel.this-mac";
    const encoding::Bytes bytes(text.begin(), text.end());
    return encoding::base64_encode(bytes);
  }();
  return account;
}

}  // namespace ambrel_hosting
