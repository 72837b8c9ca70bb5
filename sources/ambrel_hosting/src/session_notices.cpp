/*
 * Compares two lists of open sessions, makes a notice for each session that began or ended, and
 * posts notices to the desktop. A notice derives its title and body from its session when asked,
 * and the live client's closure passes them to one shared poster.
 */
#include "ambrel_hosting/session_notices.hpp"

#include <unordered_set>

#include "dependencies/unimplemented.hpp"
#include "desktop_notifications/notification_poster.hpp"
#include "runtime/executor.hpp"

namespace ambrel_hosting {
namespace {

// Both parameters are taken by value so that they last in the coroutine until the post is done.
runtime::Awaitable<void> show(std::shared_ptr<desktop_notifications::NotificationPoster> poster,
                              AmbrelSessionNotice notice) {
  auto shown = poster->post({notice.title(), std::string(notice.body()), notice.sound()});
  co_await std::move(shown);
}

runtime::Awaitable<void> nothing_to_prepare() { co_return; }

}  // namespace

std::string AmbrelSessionNotice::title() const {
  // No guest gives "One of your devices", an empty name gives "A guest", and "Ana" gives "Ana".
  if (!session.guest) return "One of your devices";
  if (session.guest->empty()) return "A guest";
  return *session.guest;
}

std::string_view AmbrelSessionNotice::body() const {
  if (kind == Kind::Disconnected) return "has disconnected";
  return session.service == ambrel_directory_store::AmbrelService::Ssh ? "is connected with Remote Login"
                                                                         : "is viewing your screen";
}

// The sets answer the lookups while the loops walk the lists, so notices keep list order,
// connections first. `taken` lets a repeated session through once: from A, B to B, C, C gives C
// connected, then A disconnected.
std::vector<AmbrelSessionNotice> AmbrelSessionNotice::notices(const std::vector<AmbrelOpenSession>& from,
                                                              const std::vector<AmbrelOpenSession>& to) {
  const std::unordered_set<AmbrelOpenSession> before(from.begin(), from.end());
  const std::unordered_set<AmbrelOpenSession> after(to.begin(), to.end());
  std::vector<AmbrelSessionNotice> out;
  std::unordered_set<AmbrelOpenSession> taken;
  for (const auto& s : to) {
    if (!before.contains(s) && taken.insert(s).second) out.push_back({Kind::Connected, s});
  }
  taken.clear();
  for (const auto& s : from) {
    if (!after.contains(s) && taken.insert(s).second) out.push_back({Kind::Disconnected, s});
  }
  return out;
}

AmbrelSessionNoticeClient AmbrelSessionNoticeClient::live(runtime::Executor ex) {
  // The `post` closure and its copies share this poster and keep it alive.
  auto poster = std::make_shared<desktop_notifications::NotificationPoster>(dbus::BusAddress::session(), ex);
  return {
      // The notification server asks nobody for permission: there is nothing to prepare.
      .prepare = nothing_to_prepare,
      .post = [poster](AmbrelSessionNotice notice) { return show(poster, std::move(notice)); },
  };
}

AmbrelSessionNoticeClient AmbrelSessionNoticeClient::live_value() {
  return live(runtime::application_pool().executor());
}

AmbrelSessionNoticeClient AmbrelSessionNoticeClient::test_value() {
  return {
      .prepare = dependencies::unimplemented("AmbrelSessionNoticeClient", "prepare"),
      .post = dependencies::unimplemented("AmbrelSessionNoticeClient", "post"),
  };
}

}  // namespace ambrel_hosting
