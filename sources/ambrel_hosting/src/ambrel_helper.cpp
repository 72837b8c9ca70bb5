#include "ambrel_hosting/ambrel_helper.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "ambrel_hosting/ambrel_endpoints.hpp"
#include "ambrel_hosting/ambrel_helper_error.hpp"
#include "ambrel_hosting/ambrel_installation.hpp"
#include "ambrel_hosting/failure_words.hpp"
#include "ambrel_hosting/local_services.hpp"
#include "ambrel_hosting/reach_notes.hpp"
#include "encoding/text.hpp"
#include "runtime/errors.hpp"
#include "runtime/task_group.hpp"
#include "runtime/time.hpp"
#include "user_defaults/user_defaults.hpp"

// Every awaited call below is named before it is awaited: docs/compiler-notes.md, "A temporary in
// a `co_await` expression is destroyed twice when the coroutine throws later".

namespace ambrel_hosting {
namespace {

using ambrel_core_bindings::AmbrelHostProtocol;
using HostPtr = std::shared_ptr<AmbrelHostProtocol>;

bool cancelled(const std::exception_ptr& e) {
  return e && runtime::is_cancellation(e);
}

// What the share window says of a failed attempt: the failure, and what to do.
std::string hosting_failure_note(const std::exception_ptr& e) {
  std::string note = "Kestrune Ambrel can\u2019t host this computer: " + failure_words(e);
  if (!note.ends_with('.')) note += '.';
  try {
    std::rethrow_exception(e);
  } catch (const AmbrelKeyError& key) {
    if (key.kind() == AmbrelKeyError::Case::Keychain && key.status() == kInteractionNotAllowed) {
      note += " Unlock your keyring (log out and in again, or unlock it in Passwords and Keys).";
    }
  } catch (...) {
  }
  return note + " It tries again every minute.";
}

// Makes the account's group keys when they are missing; false, said, when the keychain refuses.
bool made_group_keys(const std::string& account) {
  try {
    ambrel_keys::make_group_keys(account);
    return true;
  } catch (const std::exception& e) {
    AmbrelHelper::logger().error("Ambrel could not make its owner key: {}", e.what());
    return false;
  }
}

// The service as the share window names it.
std::string_view service_text(ambrel_directory_store::AmbrelService service) {
  return service == ambrel_directory_store::AmbrelService::ScreenSharing ? "Screen Sharing" : "Terminal and Files";
}

// Closes a host also from a cancelled coroutine: asio's check at each await is off meanwhile,
// then on again, so the caller's next await still ends it.
runtime::Awaitable<void> close_host(HostPtr host) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto closing = host->close();
  co_await std::move(closing);
  co_await boost::asio::this_coro::throw_if_cancelled(true);
}

// Announces this computer again after a wake until it works; ends when cancelled.
runtime::Awaitable<void> announce_after_wake(HostPtr host) {
  for (;;) {
    std::exception_ptr failure;
    try {
      auto here = host->announce_here();
      co_await std::move(here);
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (cancelled(failure)) co_return;
    co_await runtime::sleep(AmbrelHelper::kWakeRetry);
  }
}

}  // namespace

const diagnostics::Logger& AmbrelHelper::logger() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "Ambrel"};
  return log;
}

AmbrelHelper::AmbrelHelper(AmbrelHostingEnvironment environment) : env_(std::move(environment)) {}

runtime::Awaitable<void> AmbrelHelper::serve(sync_runtime_models::SyncRuntimeAccountProbe probe,
                                             runtime::AsyncStream<AccountChange> changes) {
  auto states = ambrel_accounts::states(env_.executor, std::move(probe), std::move(changes));
  std::optional<runtime::Task<void>> hosting;
  std::exception_ptr end;
  try {
    for (;;) {
      auto state = co_await states.next();
      if (!state) break;
      if (hosting) {
        hosting->abort();
        auto ended = hosting->wait();
        co_await std::move(ended);
        hosting.reset();
      }
      if (state->confirmed) {
        const auto account = state->confirmed->value;
        ambrel_accounts::confirm(*env_.defaults, account, {AmbrelKeyItem::Host, AmbrelKeyItem::Guests});
        hosting.emplace(runtime::spawn<void>(env_.executor, host(account)));
      }
    }
  } catch (...) {
    end = std::current_exception();
  }
  if (hosting) {
    // Also when this loop was cancelled: no hosting task outlives it.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    hosting->abort();
    auto ended = hosting->wait();
    co_await std::move(ended);
  }
  if (end) std::rethrow_exception(end);
}

runtime::Awaitable<void> AmbrelHelper::host(std::string account) {
  std::exception_ptr end;
  try {
    auto loop = attempts(account);
    co_await std::move(loop);
  } catch (...) {
    end = std::current_exception();
  }
  update_helper_host(*env_.defaults, [&](std::optional<AmbrelHelperHost> now) -> std::optional<AmbrelHelperHost> {
    if (now && now->account == account) return std::nullopt;
    return now;
  });
  if (end) std::rethrow_exception(end);
}

runtime::Awaitable<void> AmbrelHelper::attempts(std::string account) {
  for (;;) {
    const bool stop = co_await runtime::cancellation_requested();
    if (stop) co_return;
    auto switched_on = wait_for_switch(*env_.defaults, *env_.switch_signal, false, true);
    const bool on = co_await std::move(switched_on);
    if (!on) co_return;

    std::exception_ptr failure;
    try {
      auto key = ambrel_keys::load_or_create(AmbrelKeyItem::Host, account);
      auto bind = env_.bind(std::move(key));
      HostPtr host = co_await std::move(bind);
      env_.serving->set(host);
      const auto address = ambrel_address::AmbrelAddress::fromHostKey(host->id());
      bool stopping = true;
      try {
        stopping = co_await runtime::cancellation_requested();
      } catch (...) {
        // Cancelled: the host just bound is closed below all the same.
      }
      if (stopping || !address) {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        auto closing = close_host(host);
        co_await std::move(closing);
        env_.serving->clear();
        co_await runtime::sleep(retry());
        continue;
      }
      update_helper_host(*env_.defaults, [&](std::optional<AmbrelHelperHost>) {
        return std::optional<AmbrelHelperHost>(AmbrelHelperHost{account, address->host()});
      });
      if (env_.serving_started) env_.serving_started(*address);
      ReachNotes::hosting_failure().set(std::nullopt);
      logger().notice("Ambrel hosts this computer");

      std::exception_ptr ended;
      // Set by the switch duty when it closes the host: that end is the owner's doing even when
      // the switch is back on by the time every duty has ended.
      auto switched_off = std::make_shared<bool>(false);
      try {
        runtime::TaskGroup duties(env_.executor);
        duties.spawn(serve_ports(host));
        duties.spawn(owner_groups(host, account));
        duties.spawn(kept_guests(host, account));
        duties.spawn(open_sessions(host));
        duties.spawn(switch_off(host, switched_off));
        duties.spawn(host_events(host));
        duties.spawn(sleep_and_wake(host));
        duties.spawn(keep_alive(host));
        duties.spawn(relay_reach(host));
        duties.spawn(local_services());
        auto all = duties.wait();
        co_await std::move(all);
      } catch (...) {
        ended = std::current_exception();
      }
      env_.serving->clear();
      if (*switched_off) continue;
      if (!ended) {
        co_await runtime::sleep(retry());
        continue;
      }
      failure = ended;
    } catch (...) {
      failure = std::current_exception();
    }
    if (cancelled(failure)) std::rethrow_exception(failure);
    // The usual end: the owner switched hosting off and the switch duty closed the host.
    if (paused(*env_.defaults)) {
      ReachNotes::hosting_failure().set(std::nullopt);
      continue;
    }
    logger().error("Ambrel could not host: {}", failure_words(failure));
    ReachNotes::hosting_failure().set(hosting_failure_note(failure));
    co_await runtime::sleep(retry());
  }
}

runtime::Awaitable<void> AmbrelHelper::serve_ports(HostPtr host) {
  std::set<ambrel_directory_store::AmbrelService> all(std::begin(ambrel_directory_store::kAllServices),
                                                      std::end(ambrel_directory_store::kAllServices));
  auto serving = host->serve(ports_for(all), kMediaPort, env_.host_name);
  co_await std::move(serving);
  throw AmbrelHelperError(AmbrelHelperError::Case::EndpointClosed);
}

runtime::Awaitable<void> AmbrelHelper::owner_groups(HostPtr host, std::string account) {
  // `applied` holds the key last handed over; none in `applied` is "no key", apart from never.
  bool applied_once = false;
  std::optional<Bytes> applied;
  // Like the host key, made until they exist: a keyring unlocked after the start gives them at
  // the next pass, with no restart. Once made, a pass only reads the public one.
  bool keys_made = !env_.makes_group_keys;
  for (;;) {
    if (keys_made || (keys_made = made_group_keys(account))) {
      try {
        std::optional<Bytes> key;
        if (auto entry = ambrel_keys::entry(AmbrelKeyItem::GroupPublic, account)) key = std::move(entry->data);
        if (!applied_once || key != applied) {
          std::optional<Bytes> guests;
          if (!applied_once) {
            if (auto entry = ambrel_keys::entry(AmbrelKeyItem::Guests, account)) guests = std::move(entry->data);
          }
          std::vector<Bytes> groups;
          if (key) groups.push_back(*key);
          host->set_owner_groups(groups);
          if (guests) host->restore_guests(*guests);
          applied = std::move(key);
          applied_once = true;
          // Who may ask this host for its people changed: a list that failed before asks again.
          env_.people_changes->changed();
        }
      } catch (const std::exception& e) {
        logger().error("Ambrel could not read its owner key: {}", e.what());
      }
    }
    std::exception_ptr slept;
    try {
      co_await runtime::sleep(kOwnerGroupPass);
    } catch (...) {
      slept = std::current_exception();
    }
    if (slept) co_return;
  }
}

runtime::Awaitable<void> AmbrelHelper::kept_guests(HostPtr host, std::string account) {
  for (;;) {
    auto changed = host->guests_changed();
    auto guests = co_await std::move(changed);
    if (!guests) co_return;
    try {
      ambrel_keys::store(*guests, AmbrelKeyItem::Guests, account);
    } catch (const std::exception& e) {
      logger().error("Ambrel could not keep its guests: {}", e.what());
    }
    env_.people_changes->changed();
  }
}

runtime::Awaitable<void> AmbrelHelper::open_sessions(HostPtr host) {
  std::exception_ptr end;
  try {
    auto prepared = env_.notices.prepare();
    co_await std::move(prepared);
    for (;;) {
      auto changed = host->sessions_changed();
      auto sessions = co_await std::move(changed);
      if (!sessions) break;
      std::vector<AmbrelOpenSession> now;
      for (const auto& s : *sessions) {
        if (auto service = ambrel_directory_store::service_from_port(s.port)) now.push_back({s.guest, *service});
      }
      const auto before = env_.open_sessions->exchange(now);
      for (auto& notice : AmbrelSessionNotice::notices(before, now)) {
        // One line for each notice, naming whom it names: a session opens with a person's first
        // connection to a service and closes with their last.
        const bool opened = notice.kind == AmbrelSessionNotice::Kind::Connected;
        logger().notice("Session {}: {} {} ({})", opened ? "opened" : "closed", notice.title(), notice.body(),
                        service_text(notice.session.service));
        auto posted = env_.notices.post(std::move(notice));
        co_await std::move(posted);
      }
    }
  } catch (...) {
    end = std::current_exception();
  }
  // A closed host has no sessions, however this duty ended.
  env_.open_sessions->exchange({});
  if (end) std::rethrow_exception(end);
}

runtime::Awaitable<void> AmbrelHelper::switch_off(HostPtr host, std::shared_ptr<bool> switched_off) {
  auto waiting = wait_for_switch(*env_.defaults, *env_.switch_signal, true, true);
  const bool off = co_await std::move(waiting);
  if (!off) co_return;
  *switched_off = true;
  std::exception_ptr failure;
  try {
    auto leaving = host->announce_leaving();
    co_await std::move(leaving);
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancelled(failure)) std::rethrow_exception(failure);
  // The host is closed all the same.
  if (failure) {
    logger().notice("Ambrel stopped hosting this computer: “Reach This Computer from Anywhere” was turned "
                    "off (announcing its leaving failed: {})",
                    failure_words(failure));
  } else {
    logger().notice("Ambrel stopped hosting this computer: “Reach This Computer from Anywhere” was turned "
                    "off");
  }
  auto closing = host->close();
  co_await std::move(closing);
}

runtime::Awaitable<void> AmbrelHelper::host_events(HostPtr host) {
  for (;;) {
    auto next = host->next_event();
    auto event = co_await std::move(next);
    if (!event) co_return;
    if (const auto* jump = std::get_if<ambrel_core_bindings::ClockJumped>(&*event)) {
      logger().error("The clock jumped by {} s; guest and invite expiries move with it", jump->seconds);
    } else if (const auto* opened = std::get_if<ambrel_core_bindings::SessionOpened>(&*event)) {
      // Each connection the engine admits, by its group: for debugging only. The sessions a person
      // has open are said by name as they open and close (open_sessions).
      const auto shown = std::min<std::size_t>(opened->group_key.size(), 8);
      const auto group = encoding::hex_encode(encoding::ByteSpan(opened->group_key.data(), shown));
      logger().debug("Connection to port {} admitted for group {}", opened->port, group);
    }
  }
}

runtime::Awaitable<void> AmbrelHelper::sleep_and_wake(HostPtr host) {
  auto made = env_.power_events();
  auto events = co_await std::move(made);
  if (!events) {
    // Usual on a server (no logind, no system bus): said once, whatever the attempts.
    if (!std::exchange(power_said_, true)) {
      const auto& why = events.error();
      // The usual reasons come in words; the bus's own names for them are for debugging.
      const bool worded = why.code_as<power::PowerErrc>().has_value();
      logger().notice(
          "Ambrel cannot follow sleep and wake, so guests are not told when this computer goes to "
          "sleep: {}",
          worded ? why.to_string() : why.report());
      if (worded) logger().debug("Sleep and wake: {:r}", why);
    }
    co_return;
  }
  std::optional<runtime::Task<void>> wake;  // dropping it stops the retries
  for (;;) {
    auto next = events->next();
    auto event = co_await std::move(next);
    if (!event) co_return;
    wake.reset();
    if (auto* sleep = std::get_if<power::SystemPower::WillSleep>(&*event)) {
      std::exception_ptr failure;
      try {
        auto leaving = host->announce_leaving();
        co_await std::move(leaving);
      } catch (...) {
        failure = std::current_exception();
      }
      if (cancelled(failure)) std::rethrow_exception(failure);
      if (failure) logger().error("Ambrel could not announce sleep: {}", failure_words(failure));
      sleep->proceed();
    } else {
      wake.emplace(runtime::spawn<void>(env_.executor, announce_after_wake(host)));
    }
  }
}

runtime::Awaitable<void> AmbrelHelper::local_services() {
  if (!env_.answering_services) co_return;
  std::set<ambrel_directory_store::AmbrelService> answering;
  std::exception_ptr failure;
  try {
    auto asked = env_.answering_services();
    answering = co_await std::move(asked);
  } catch (...) {
    failure = std::current_exception();
  }
  // Among the duties, a failure here would end them all: a probe that fails is said, and hosting
  // goes on.
  if (cancelled(failure)) std::rethrow_exception(failure);
  if (failure) {
    logger().error("Ambrel could not tell which local services answer: {}", failure_words(failure));
    co_return;
  }
  if (auto missing = missing_services_line(answering)) logger().notice("{}", *missing);
}

runtime::Awaitable<void> AmbrelHelper::keep_alive(HostPtr host) {
  std::exception_ptr end;
  try {
    for (;;) co_await runtime::sleep(kKeepAlive);
  } catch (...) {
    end = std::current_exception();
  }
  if (!cancelled(end)) std::rethrow_exception(end);
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto closing = close_host(host);
  co_await std::move(closing);
}

runtime::Awaitable<void> AmbrelHelper::relay_reach(HostPtr host) {
  // What this attempt noted about its host goes with the host.
  struct Forget {
    ~Forget() { ReachNotes::shared().set(std::nullopt); }
  } forget;
  bool relay_said = false;
  bool discovery_said = false;
  const runtime::Duration wait = env_.relay_wait.value_or(kRelayWait);
  for (;;) {
    co_await runtime::sleep(wait);
    ambrel_core_bindings::HostReach known;
    std::exception_ptr failure;
    try {
      auto asked = host->reach();
      known = co_await std::move(asked);
    } catch (...) {
      failure = std::current_exception();
    }
    if (cancelled(failure)) std::rethrow_exception(failure);
    if (failure) continue;  // the engine could not say; ask again next time
    std::optional<std::string> note;
    if (known.relay) {
      if (!std::exchange(relay_said, true)) {
        logger().error(
            "Ambrel could not reach any relay; it keeps trying, and until a relay accepts this computer no other "
            "computer can connect, as they find it only through its relay ({})",
            *known.relay);
      }
      note =
          "Until a relay accepts this computer, no other computer can connect to it: they find it only through "
          "its relay (" +
          *known.relay + ").";
    }
    if (known.discovery) {
      if (!std::exchange(discovery_said, true)) {
        logger().error("Ambrel could not publish this computer on the discovery relay; it keeps trying, and until "
                       "it answers other computers cannot find this one ({})",
                       *known.discovery);
      }
      const std::string line =
          "Until the discovery relay answers, other computers can\u2019t find this one (" + *known.discovery + ").";
      note = note ? *note + " " + line : line;
    }
    ReachNotes::shared().set(std::move(note));
  }
}

sync_runtime_models::SyncRuntimeAccountProbe standalone_probe() {
  return sync_runtime_models::SyncRuntimeAccountProbe([]() -> runtime::Awaitable<sync_runtime_models::SyncRuntimeAccount> {
    co_return sync_runtime_models::SyncRuntimeAccount::available({AmbrelInstallation::standalone_account()});
  });
}

}  // namespace ambrel_hosting
