#include "ambrel_hosting/serving.hpp"

#include "runtime/time.hpp"

namespace ambrel_hosting {

Serving& Serving::shared() {
  static Serving* const serving = new Serving();  // lives with the process
  return *serving;
}

void Serving::set(std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host) {
  std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> previous;
  std::lock_guard lock(mutex_);
  previous = std::exchange(host_, std::move(host));
}

void Serving::clear() {
  set(nullptr);
}

std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> Serving::host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

runtime::Awaitable<LeavingAnnouncement> Serving::announce_leaving() {
  const auto host = this->host();
  if (!host) co_return LeavingAnnouncement::NothingHosted;
  try {
    auto announced = host->announce_leaving();
    co_await std::move(announced);
  } catch (...) {
    // Nobody can act on a failed announcement: the caller leaves either way.
    co_return LeavingAnnouncement::Failed;
  }
  co_return LeavingAnnouncement::Announced;
}

runtime::Awaitable<LeavingAnnouncement> leaving_announcement(Serving& serving) {
  if (!serving.host()) co_return LeavingAnnouncement::NothingHosted;
  try {
    auto bounded = runtime::timeout(kLeavingBound, serving.announce_leaving());
    const auto told = co_await std::move(bounded);
    co_return told;
  } catch (...) {
    // Timed out (the announcement was cancelled), or this caller was cancelled: either way done.
  }
  co_return LeavingAnnouncement::TimedOut;
}

runtime::Awaitable<void> announce_leaving(Serving& serving) {
  auto leaving = leaving_announcement(serving);
  co_await std::move(leaving);
}

}  // namespace ambrel_hosting
