/*
 * Connects the invites, streams and presence clients to the endpoints object, and stores the
 * helper host as JSON in the defaults. The clients are structs of lambdas around a raw endpoints
 * pointer; stream calls also pass through an error translation, and presence reads the published
 * helper host back to find this machine's address. Path updates come from a polling coroutine that
 * feeds a stream and is aborted when that stream terminates. Registration ties each live client to
 * its dependency key.
 */
#include "ambrel_hosting/sharing_clients.hpp"

#include <boost/json.hpp>

#include "ambrel_hosting/shared_state.hpp"
#include "dependencies/dependencies.hpp"
#include "runtime/executor.hpp"
#include "runtime/time.hpp"
#include "strict_json/strict_json.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_hosting {
namespace {

namespace json = boost::json;
using ambrel_core_bindings::AmbrelError;
using ambrel_presence::AmbrelPath;
using ambrel_streams::AmbrelStreamError;
using StreamCase = AmbrelStreamError::Case;

// The streams client's own error for the four failures it names.
std::exception_ptr stream_failure(std::exception_ptr failure) {
  // Rethrowing gives access to the type behind the pointer. A kind that matches no `if` falls out
  // of its handler to the final return, so the caller then gets the original failure unchanged.
  try {
    std::rethrow_exception(failure);
  } catch (const AmbrelKeyError& e) {
    if (e.kind() == AmbrelKeyError::Case::GroupKeyNotReceived)
      return std::make_exception_ptr(AmbrelStreamError(StreamCase::KeyNotReceived));
    if (e.kind() == AmbrelKeyError::Case::NoAccount)
      return std::make_exception_ptr(AmbrelStreamError(StreamCase::SignedOut));
  } catch (const AmbrelError& e) {
    if (e.kind() == AmbrelError::Case::Connect)
      return std::make_exception_ptr(AmbrelStreamError(StreamCase::Unreachable));
    if (e.kind() == AmbrelError::Case::MediaUnavailable)
      return std::make_exception_ptr(AmbrelStreamError(StreamCase::MediaUnavailable));
  } catch (...) {
  }
  return failure;
}

template <class T>
runtime::Awaitable<T> translated(runtime::Awaitable<T> op) {
  // The failure is carried out of the handler and mapped after it has ended. Results pass through
  // untouched.
  std::exception_ptr failure;
  try {
    co_return co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(stream_failure(failure));
}

// Asks for the path, waits two seconds and asks again, yielding only when the answer differs from
// the one before. Answers A, A, none, A give A, none, A. The first answer is yielded even if it is
// none, which tells the reader that the question has been answered.
runtime::Awaitable<void> poll_paths(AmbrelEndpoints* endpoints, AmbrelAddress host,
                                    runtime::StreamProducer<std::optional<AmbrelPath>> out) {
  // No answer yet: differs from every answer, none included.
  std::optional<std::optional<AmbrelPath>> last;
  try {
    for (;;) {
      auto answer = co_await endpoints->path(host);
      if (!last || *last != answer) out.yield(answer);
      last = answer;
      co_await runtime::sleep(std::chrono::seconds(2));
    }
  } catch (...) {
    // Cancelled: the consumer went away.
  }
  // Also reached when path() itself throws, so a failure ends the stream instead of leaving its
  // reader waiting.
  out.finish();
}

}  // namespace

// Gives none for an absent entry, for text that does not parse and for JSON of another shape, so
// callers cannot tell damaged data from nothing published. Members other than the two strings are
// not looked at.
std::optional<AmbrelHelperHost> helper_host(const user_defaults::UserDefaults& defaults) {
  const auto data = defaults.data(kHelperHostKey);
  if (!data) return std::nullopt;
  const auto v =
      strict_json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!v || !v->is_object()) return std::nullopt;
  const auto* account = v->as_object().if_contains("account");
  const auto* host = v->as_object().if_contains("host");
  if (account == nullptr || host == nullptr || !account->is_string() || !host->is_string()) return std::nullopt;
  return AmbrelHelperHost{std::string(account->as_string()), std::string(host->as_string())};
}

// Writes the form helper_host reads; none removes the entry. It takes no lock, so a change that
// depends on the current value belongs in update_helper_host.
void publish_helper_host(user_defaults::UserDefaults& defaults, const std::optional<AmbrelHelperHost>& host) {
  if (!host) {
    defaults.remove(kHelperHostKey);
    return;
  }
  const auto text = json::serialize(json::object{{"account", host->account}, {"host", host->host}});
  defaults.set_data(kHelperHostKey, std::vector<std::uint8_t>(text.begin(), text.end()));
}

ambrel_invites::AmbrelInvitesClient live_invites(AmbrelEndpoints& endpoints) {
  // Captured by pointer in each lambda: the endpoints must outlive the client and its copies.
  auto* e = &endpoints;
  return {
      .create = [e](AmbrelAddress host, std::set<ambrel_directory_store::AmbrelService> services,
                    ambrel_invites::AmbrelGuestAccess access) { return e->create(host, services, access); },
      .cancel = [e](AmbrelAddress host, AmbrelInvitation invitation) { return e->cancel(host, invitation); },
      .inspect = [e](AmbrelInvitation invitation) { return e->inspect(invitation); },
      .redeem = [e](AmbrelInvitation invitation, ambrel_invites::AmbrelInviteDetails details,
                    std::string name) { return e->redeem(invitation, details, name); },
      .people = [e](AmbrelAddress host) { return e->people(host); },
      .removeGuest = [e](AmbrelAddress host, Bytes guest) { return e->remove_guest(host, guest); },
      .removeInvite = [e](AmbrelAddress host, Bytes invite) { return e->remove_invite(host, invite); },
  };
}

ambrel_streams::AmbrelStreamsClient live_streams(AmbrelEndpoints& endpoints) {
  auto* e = &endpoints;
  return {
      .open = [e](AmbrelAddress host, std::uint16_t port) { return translated(e->open(host, port)); },
      .openMedia =
          [e](AmbrelAddress host, std::uint16_t port, std::uint8_t flows) -> runtime::Awaitable<ambrel_streams::AmbrelMediaStreams> {
            // Translated here, inside the coroutine, so a failure to open media reaches the caller
            // as the same error type that `open` uses.
            auto op = translated(e->open_media(host, port, flows));
            auto session = co_await std::move(op);
            co_return ambrel_streams::AmbrelMediaStreams{session.stream, session.flows};
          },
  };
}

// isOnline works without the endpoints, thisHost needs only the defaults, and each call to paths
// starts a polling loop of its own on `poll_executor`.
ambrel_presence::AmbrelPresenceClient live_presence(AmbrelEndpoints& endpoints, runtime::Executor poll_executor,
                                                    std::shared_ptr<user_defaults::UserDefaults> defaults) {
  auto* e = &endpoints;
  return {
      .isOnline = [](AmbrelAddress host) -> runtime::Awaitable<bool> {
        try {
          auto op = ambrel_core_bindings::host_is_online(Bytes(host.hostKey().begin(), host.hostKey().end()));
          co_return co_await std::move(op);
        } catch (...) {
          co_return false;  // any failure reads as offline
        }
      },
      .thisHost = [defaults]() -> std::optional<AmbrelAddress> {
        // Read at each call and not captured once, so a host published after the client was built
        // is found.
        const auto published = helper_host(*defaults);
        if (!published) return std::nullopt;
        return AmbrelAddress::fromHost(published->host);
      },
      .paths =
          [e, poll_executor](AmbrelAddress host) {
            auto [producer, stream] =
                runtime::make_stream<std::optional<AmbrelPath>>(runtime::StreamBuffering::unbounded());
            // Shared so that the termination callback can still reach the task after this lambda
            // has returned. poll_paths ignores what yield returns, so this abort is what stops it
            // once nobody reads.
            auto task = std::make_shared<runtime::Task<void>>(
                runtime::spawn<void>(poll_executor, poll_paths(e, host, producer)));
            producer.on_termination([task](runtime::StreamTermination) { task->abort(); });
            // A structured binding is not moved implicitly on return, hence the explicit move.
            return std::move(stream);
          },
  };
}

// Puts a live factory and a test value under each client's key. The factories use the shared
// endpoints, whose address the clients go on holding.
void register_live_sharing_clients() {
  dependencies::register_client<ambrel_invites::AmbrelInvitesClient>(
      std::string(ambrel_invites::AmbrelInvitesClient::dependency_key),
      [] { return live_invites(AmbrelEndpoints::shared()); }, &ambrel_invites::AmbrelInvitesClient::test_value);
  dependencies::register_client<ambrel_streams::AmbrelStreamsClient>(
      std::string(ambrel_streams::AmbrelStreamsClient::dependency_key),
      [] { return live_streams(AmbrelEndpoints::shared()); }, &ambrel_streams::AmbrelStreamsClient::test_value);
  dependencies::register_client<ambrel_presence::AmbrelPresenceClient>(
      std::string(ambrel_presence::AmbrelPresenceClient::dependency_key),
      [] {
        return live_presence(AmbrelEndpoints::shared(), runtime::application_pool().executor(),
                             group_defaults());
      },
      &ambrel_presence::AmbrelPresenceClient::test_value);
}

}  // namespace ambrel_hosting
