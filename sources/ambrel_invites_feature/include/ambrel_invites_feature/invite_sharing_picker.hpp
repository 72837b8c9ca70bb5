#pragma once
// The bookkeeping behind the share chooser of a created invitation, apart from
// the widgets: which invitation's chooser is open, when a new one must be
// shown, and what its end means. Choosing a target (copying the link, writing
// an e-mail) counts as sent; closing the chooser without one clears the
// invitation binding, which withdraws the invitation.
//
// Threads: the UI thread only.

#include <functional>
#include <optional>
#include <string>

#include "ambrel_invites/invite_values.hpp"

namespace ambrel_invites_feature {

/// "<hostName> · You’re invited on Kestrune"
std::string share_title(const std::string& hostName);

class InviteSharingPicker {
 public:
  /// The view's inputs at one update.
  struct Inputs {
    std::optional<ambrel_invites::AmbrelInvitation> invitation;  ///< read side of the binding
    std::function<void(std::optional<ambrel_invites::AmbrelInvitation>)> write;  ///< its write side
    std::string title;
    std::string systemImage;
    std::function<void()> sent;
  };

  /// What a chooser shows: one item, the invitation's web address.
  struct Presentation {
    std::string url;
    std::string title;
    std::string systemImage;
    friend bool operator==(const Presentation&, const Presentation&) = default;
  };

  /// Takes the inputs; returns a chooser to show (after this call returns)
  /// when the bound invitation has none open yet.
  std::optional<Presentation> update(Inputs inputs);

  /// The open chooser ended: with a target chosen (sent) or without.
  void finished(bool sent);

  /// The web address of the invitation whose chooser is open.
  const std::optional<std::string>& shown() const noexcept { return shown_; }

 private:
  std::optional<std::string> shown_;
  std::function<void(bool)> finish_ = [](bool) {};
};

}  // namespace ambrel_invites_feature
