// The host's operations over its peer endpoint: binding it, serving and
// announcing it. As on the client, each body checks its arguments on the
// polling thread and does its network work on the engine runtime.
#include <optional>
#include <stdexcept>

#include "control.hpp"
#include "discovery.hpp"
#include "endpoint.hpp"
#include "host_clock.hpp"
#include "host_connection.hpp"
#include "names.hpp"
#include "notes.hpp"
#include "operation_support.hpp"
#include "presence_records.hpp"
#include "quic_link.hpp"
#include "runtime/select.hpp"

namespace ambrel_core::operations {
namespace {

using boost::asio::awaitable;

// An incoming attempt at the host's endpoint as the accept loop takes it.
class EndpointAttempt final : public host::IncomingAttempt {
 public:
  explicit EndpointAttempt(pellok::IncomingConnection incoming) : incoming_(std::move(incoming)) {}
  host::Awaitable<std::shared_ptr<host::PeerConnection>> accept() override {
    auto accepting = incoming_->accept();
    auto connection = co_await std::move(accepting);
    // A failed handshake becomes nullptr, on which serve_connection drops the attempt.
    if (!connection) co_return nullptr;
    co_return quic_link::peer_connection(connection->inner());
  }

 private:
  std::optional<pellok::IncomingConnection> incoming_;
};

// The coroutine's own copy of the pointer keeps the network alive while it waits. An empty result
// is passed on as nullptr, which ends accept_connections and with it the running serve call.
host::Awaitable<std::unique_ptr<host::IncomingAttempt>> next_attempt(std::shared_ptr<endpoint::Network> network) {
  auto accepting = network->endpoint.accept();
  auto incoming = co_await std::move(accepting);
  if (!incoming) co_return nullptr;
  co_return std::make_unique<EndpointAttempt>(std::move(*incoming));
}

// Keeps the home relay's failures for `reach` until the host closes.
awaitable<void> watch_home_relay(Core core) {
  auto follow = [](std::shared_ptr<endpoint::Network> network) -> awaitable<void> {
    auto status = network->endpoint.socket()->home_relay_status();
    for (;;) {
      // The present status is noted before the first wait, so a failure that was there before this
      // task started is kept too.
      network->note_relay(status.get_and_update());
      const bool more = co_await status.changed();
      if (!more) co_return;
    }
  };
  // The following ends by itself only when the status has no more changes to give; the second
  // branch ends it at shutdown.
  auto ended = co_await runtime::select_biased(follow(core->network), core->shutdown.cancelled());
  (void)ended;
}

awaitable<void> serve_on_runtime(Core core, Ports ports, std::optional<std::uint16_t> media_port,
                                 std::string host_name) {
  auto& clock = runtime::current_clock();
  auto ctx = std::make_shared<control::ServeContext>(core, clean_name(host_name), std::move(ports), clock);
  // Set before the accept loop starts, so that no stream handler can find the context without it.
  ctx->media_port = media_port;
  // The side tasks are started first, because the accept loop below returns only once the endpoint
  // yields no more attempts.
  engine_runtime::spawn(host::watch_clock(core, clock));
  engine_runtime::spawn(watch_home_relay(core));
  engine_runtime::spawn(notes::publish_notes(core, discovery::shared_client(), clock));
  auto network = core->network;
  host::NextAttempt next = [network] { return next_attempt(network); };
  auto accepting = host::accept_connections(std::move(next), ctx);
  co_await std::move(accepting);
}

awaitable<void> until_shut_down(Core core) {
  co_await core->shutdown.cancelled();
}

}  // namespace

// The role given here is the one serve asks for later.
Op<Core> bind_host(Bytes secret_key) { return bind_object(std::move(secret_key), endpoint::Role::Host); }

Op<> announce_here(Core core) {
  if (!core->network) co_return no_endpoint();
  // The lambda captures nothing and takes the core as a parameter. A coroutine frame holds its
  // parameters, while captures live in the lambda object, which here is a temporary that may be
  // gone while the body still runs. The other bodies below are written the same way.
  auto pending = on_runtime([](Core c) -> awaitable<Result<>> {
    std::optional<pellok_base::RelayUrl> home;
    // Tested again because this body runs later than the check above; without a network the result
    // is the same error as without a home relay.
    if (c->network) home = c->network->endpoint.socket()->home_relay();
    if (!home) co_return AmbrelError::publish("no home relay yet");
    auto client = discovery::shared_client();
    auto done = co_await presence::publish(client.get(), key_of(c->secret_key), home, runtime::current_clock());
    co_return done;
  }(std::move(core)));
  auto published = co_await std::move(pending);
  co_return published;
}

// Publishes under the same key as announce_here but without a relay. It therefore needs no home
// relay and can still be told after the relay was lost.
Op<> announce_leaving(Core core) {
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime([](Core c) -> awaitable<Result<>> {
    auto client = discovery::shared_client();
    auto done = co_await presence::publish(client.get(), key_of(c->secret_key), std::nullopt, runtime::current_clock());
    co_return done;
  }(std::move(core)));
  auto published = co_await std::move(pending);
  co_return published;
}

awaitable<void> close_host(Core core) { return close_object(std::move(core)); }

awaitable<void> online(Core core) {
  auto pending = on_runtime([](Core c) -> awaitable<void> {
    if (!c->network) throw std::runtime_error("this engine object has no peer endpoint");
    // Online once the home relay has accepted a relay connection: a relay is chosen as home
    // from probes that one refusing every relay connection still answers.
    auto status = c->network->endpoint.socket()->home_relay_status();
    // Shutdown ends the wait as well, and without an error, so a normal return does not prove that
    // the relay is connected.
    auto seen = co_await runtime::select_biased(status.wait_for([](const std::optional<pellok::RelayStatus>& home) {
      return home && home->state.kind == pellok::RelayConnectionState::Kind::Connected;
    }),
                                                c->shutdown.cancelled());
    (void)seen;
  }(std::move(core)));
  co_await std::move(pending);
}

// The relay failures known to the network are those noted by watch_home_relay, which
// serve_on_runtime starts.
awaitable<HostReach> reach(Core core) {
  auto pending = on_runtime([](Core c) -> awaitable<HostReach> {
    if (!c->network) throw std::runtime_error("this engine object has no peer endpoint");
    auto asking = c->network->reach();
    auto known = co_await std::move(asking);
    co_return known;
  }(std::move(core)));
  auto known = co_await std::move(pending);
  co_return known;
}

// Throws when the core has no network or was bound in another role. The exchange on the serving
// flag lets exactly one of several concurrent calls go on to run the host, and serve does not
// clear it afterwards.
awaitable<void> serve(Core core, Ports ports, std::optional<std::uint16_t> media_port, std::string host_name) {
  if (!core->network || core->network->role != endpoint::Role::Host)
    throw std::runtime_error("this engine object has no host endpoint");
  // One serve call runs the host; a second one only waits for the close.
  if (core->network->serving.exchange(true)) {
    // The ports, media port and host name of this later call are not used; those of the first call
    // stay in force.
    auto pending = on_runtime(until_shut_down(core));
    co_await std::move(pending);
    co_return;
  }
  auto pending = on_runtime(serve_on_runtime(std::move(core), std::move(ports), media_port, std::move(host_name)));
  co_await std::move(pending);
}

}  // namespace ambrel_core::operations
