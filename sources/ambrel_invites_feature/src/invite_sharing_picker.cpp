/*
 * Decides when an invitation has to be presented for sharing and passes the outcome on to `sent`
 * or `write`.
 */
#include "ambrel_invites_feature/invite_sharing_picker.hpp"

#include <utility>

namespace ambrel_invites_feature {

std::string share_title(const std::string& hostName) {
  return hostName + " \u00B7 You\u2019re invited on Kestrune";
}

std::optional<InviteSharingPicker::Presentation> InviteSharingPicker::update(Inputs inputs) {
  finish_ = [write = inputs.write, sent = inputs.sent](bool was_sent) {
    if (was_sent) {
      if (sent) sent();
    } else if (write) {
      write(std::nullopt);
    }
  };
  if (!inputs.invitation) return std::nullopt;
  auto url = inputs.invitation->url();
  // This url was already handed out for presentation, so a repeated update asks for nothing new.
  if (shown_ == url) return std::nullopt;
  shown_ = url;
  return Presentation{std::move(url), std::move(inputs.title), std::move(inputs.systemImage)};
}

void InviteSharingPicker::finished(bool sent) {
  shown_.reset();
  // Calls a copy, so an update during the call can replace finish_.
  auto finish = finish_;
  finish(sent);
}

}  // namespace ambrel_invites_feature
