#pragma once
// The window "Share This Computer": the people view of the host this computer
// is served as, centred in a fixed 520 × 620 window. It shows content only
// while "ambrelHelperHost" holds an address that parses; a new address gets a
// new people store, and none (or one that does not parse) leaves the window
// empty. While shown it loads the people again at each change the hosting
// service reports (a guest redeemed an invite, say), and it follows the line on
// why other computers cannot reach this one (a deployment that names no
// servers, else what the hosting service found: ReachNotes). Hidden until
// show_and_raise(); its geometry is never saved. Closing it from the view (the
// close button, Escape) hides it.
//
// Threads: main thread. The menu values must outlive the window.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_hosting/people_changes.hpp"
#include "ambrel_invites_feature/share_texts.hpp"
#include "ambrel_menu_feature/menu_values.hpp"
#include "ambrel_share_window/people_view.hpp"

namespace ambrel_app {

class AmbrelShareWindow : public QWidget {
 public:
  static constexpr int kWidth = 520;
  static constexpr int kHeight = 620;

  /// `host_name` and `model` describe this computer; `now` is the time the
  /// people view tells last connections relative to; `people_changes` must
  /// outlive the window.
  AmbrelShareWindow(std::shared_ptr<ambrel_menu_feature::MenuValues> values, std::string host_name,
                    std::optional<std::string> model, ambrel_invites_feature::TextLocale locale,
                    std::function<ambrel_invites::Date()> now, QWidget* parent = nullptr,
                    ambrel_hosting::PeopleChanges& people_changes = ambrel_hosting::PeopleChanges::shared());
  ~AmbrelShareWindow() override;

  /// Shows the window and brings it to the front.
  void show_and_raise();

  /// The address shown now and its people store (none while empty).
  const std::optional<ambrel_address::AmbrelAddress>& address() const { return address_; }
  ambrel_share_window::PeopleStore* people_store() const { return store_.get(); }
  ambrel_share_window::AmbrelPeopleView* people_view() const { return view_; }

 private:
  void follow_host();
  /// The line on why other computers cannot reach this one, if any.
  static std::optional<std::string> unreachable();

  std::shared_ptr<ambrel_menu_feature::MenuValues> values_;
  std::string host_name_;
  std::optional<std::string> model_;
  ambrel_invites_feature::TextLocale locale_;
  std::function<ambrel_invites::Date()> now_;
  std::optional<ambrel_address::AmbrelAddress> address_;
  std::unique_ptr<ambrel_share_window::PeopleStore> store_;
  QPointer<ambrel_share_window::AmbrelPeopleView> view_;
  std::function<void()> stop_values_;
  std::function<void()> stop_people_;
  std::function<void()> stop_reach_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ambrel_app
