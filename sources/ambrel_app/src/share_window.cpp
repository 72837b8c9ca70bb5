#include "ambrel_app/share_window.hpp"

#include <QMetaObject>
#include <QVBoxLayout>

#include <set>
#include <utility>

#include <boost/asio/post.hpp>

#include "ambrel_directory_store/records.hpp"
#include "ambrel_hosting/deployment_notes.hpp"
#include "ambrel_hosting/reach_notes.hpp"
#include "ui_runtime/main_thread_executor.hpp"

namespace ambrel_app {

using ambrel_invites_feature::AmbrelPeopleFeature;

AmbrelShareWindow::AmbrelShareWindow(std::shared_ptr<ambrel_menu_feature::MenuValues> values, std::string host_name,
                                     std::optional<std::string> model, ambrel_invites_feature::TextLocale locale,
                                     std::function<ambrel_invites::Date()> now, QWidget* parent,
                                     ambrel_hosting::PeopleChanges& people_changes)
    : QWidget(parent),
      values_(std::move(values)),
      host_name_(std::move(host_name)),
      model_(std::move(model)),
      locale_(std::move(locale)),
      now_(std::move(now)) {
  setObjectName("share");
  setWindowTitle("Share This Computer");
  setFixedSize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The hosting service publishes from its own threads: look again on the main thread.
  stop_values_ = values_->observe([this, alive = std::weak_ptr<bool>(alive_)] {
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
          if (alive.lock()) follow_host();
        },
        Qt::QueuedConnection);
  });
  // Reported from the hosting service's threads as well.
  stop_people_ = people_changes.observe([this, alive = std::weak_ptr<bool>(alive_)] {
    boost::asio::post(ui_runtime::main_thread_executor(), [this, alive] {
      if (alive.lock() && store_ != nullptr && isVisible()) store_->send(AmbrelPeopleFeature::PeopleChanged{});
    });
  });
  // What the hosting service learns of the host's reach, from its threads too.
  stop_reach_ = ambrel_hosting::ReachNotes::shared().observe([this, alive = std::weak_ptr<bool>(alive_)] {
    boost::asio::post(ui_runtime::main_thread_executor(), [this, alive] {
      if (alive.lock() && store_ != nullptr) store_->send(AmbrelPeopleFeature::UnreachableChanged{unreachable()});
    });
  });
  follow_host();
}

std::optional<std::string> AmbrelShareWindow::unreachable() {
  // A deployment that names no servers says the most; else what the running host found.
  if (auto missing = ambrel_hosting::deployment_notes().unreachable) return missing;
  return ambrel_hosting::ReachNotes::shared().get();
}

AmbrelShareWindow::~AmbrelShareWindow() {
  alive_.reset();
  if (stop_values_) stop_values_();
  if (stop_people_) stop_people_();
  if (stop_reach_) stop_reach_();
  delete view_.data();  // before the store it shows
}

void AmbrelShareWindow::show_and_raise() {
  show();
  raise();
  activateWindow();
}

void AmbrelShareWindow::follow_host() {
  const auto published = values_->host();
  std::optional<ambrel_address::AmbrelAddress> address;
  if (published) address = ambrel_address::AmbrelAddress::fromHost(published->host);
  if (address == address_ && (store_ != nullptr) == address.has_value()) return;

  delete view_.data();
  store_.reset();
  address_ = address;
  if (!address_) return;

  std::set<ambrel_invites::AmbrelService> all(std::begin(ambrel_directory_store::kAllServices),
                                              std::end(ambrel_directory_store::kAllServices));
  AmbrelPeopleFeature::State state(*address_, host_name_, std::move(all), model_, true);
  state.unreachable = unreachable();
  // The window presents the people list: the list asking to be closed hides it.
  auto dismiss = [window = QPointer<QWidget>(this)]() -> runtime::Awaitable<void> {
    QMetaObject::invokeMethod(
        window.data(),
        [window] {
          if (window) window->hide();
        },
        Qt::QueuedConnection);
    co_return;
  };
  auto ui = ui_runtime::main_thread_executor();
  store_ = std::make_unique<ambrel_share_window::PeopleStore>(std::move(state), AmbrelPeopleFeature::reducer(dismiss),
                                                              ui);
  view_ = new ambrel_share_window::AmbrelPeopleView(*store_, locale_, now_, this);
  layout()->addWidget(view_);
  layout()->setAlignment(view_, Qt::AlignCenter);
}

}  // namespace ambrel_app
