/*
 * Carries the relay side's shared state and queues: debug texts, the watched home relay status, a
 * datagram count and the channels between the socket and the relay actor. HomeRelayWatch publishes
 * one optional status, which local_relay reads for its URL and subscribers follow.
 * make_relay_channels builds both ends together, so that what one sends the other receives.
 */
#include "pellok/relay_transport.hpp"

#include "debug_form.hpp"

namespace pellok {

std::string RelayRecvDatagram::debug() const {
  return DebugStruct("RelayRecvDatagram", false)
      .field("url", url.debug())
      .field("src", src.fmt_short())
      .field("datagrams", datagrams.debug())
      .finish();
}

std::string RelayStatus::debug() const {
  std::string text;
  switch (state.kind) {
    case RelayConnectionState::Kind::Connecting:
      text = "Connecting";
      break;
    case RelayConnectionState::Kind::Connected:
      text = "Connected";
      break;
    case RelayConnectionState::Kind::Disconnected: {
      std::optional<std::string> failure;
      if (auto& f = state.last_failure) {
        failure = DebugStruct("RelayConnectionFailure", false)
                      .field("error", f->error.to_string())
                      .field("auth_denied_reason",
                             debug_option(f->auth_denied_reason
                                              ? std::optional<std::string>("\"" + *f->auth_denied_reason + "\"")
                                              : std::nullopt))
                      .finish();
      }
      text = DebugStruct("Disconnected", false).field("last_failure", debug_option(failure)).finish();
      break;
    }
  }
  return DebugStruct("RelayStatus", false).field("url", url.debug()).field("state", text).finish();
}

// It sits behind a shared pointer, so the const methods set() and update() can still change the
// value.
struct HomeRelayWatch::State {
  std::mutex write;  // makes update() one step
  runtime::WatchSender<std::optional<RelayStatus>> sender;
};

HomeRelayWatch::HomeRelayWatch() : state_(std::make_shared<State>()) {
  // Only the sender is kept, as later receivers come from subscribe().
  state_->sender = runtime::watch<std::optional<RelayStatus>>(std::nullopt).first;
}

std::optional<RelayStatus> HomeRelayWatch::get() const {
  return state_->sender.get();
}

bool HomeRelayWatch::set(std::optional<RelayStatus> status) const {
  std::lock_guard lock(state_->write);
  return state_->sender.send(std::move(status));
}

bool HomeRelayWatch::update(const std::function<void(std::optional<RelayStatus>&)>& fn) const {
  std::lock_guard lock(state_->write);
  // Reading, changing and sending happen under one lock, so no other set() or update() can slip in
  // between and be lost. fn must not call either of them on this watch, since the mutex is not
  // recursive.
  auto value = state_->sender.get();
  fn(value);
  return state_->sender.send(std::move(value));
}

runtime::WatchReceiver<std::optional<RelayStatus>> HomeRelayWatch::subscribe() const {
  return state_->sender.subscribe();
}

std::optional<RelayUrl> RelayTransport::local_relay() const {
  auto status = my_relay.get();
  if (!status) return std::nullopt;
  return status->url;
}

std::uint64_t RelayDatagramDrops::count_of(const Datagrams& d) noexcept {
  const std::size_t size = d.contents.size();
  if (size == 0) return 0;
  const std::size_t stride = d.segment_size.value_or(0);
  // Rounds up, so a short last segment counts too: 2500 bytes in segments of 1200 give 3699 / 1200
  // = 3. Without a segment size, or with zero, the contents are one datagram.
  return stride == 0 ? 1 : (size + stride - 1) / stride;
}

std::pair<RelayTransport, RelayActorChannels> make_relay_channels(HomeRelayWatch my_relay,
                                                                  EndpointId my_endpoint_id) {
  auto [recv_tx, recv_rx] = runtime::channel<RelayRecvDatagram>(kRelayRecvQueueCapacity);
  auto [send_tx, send_rx] = runtime::channel<OutgoingRelayDatagram>(kRelaySendChannelCapacity);
  auto [inbox_tx, inbox_rx] = runtime::channel<RelayActorMessage>(kRelayActorInboxCapacity);
  RelayTransport socket_end{std::move(recv_rx), std::move(send_tx), std::nullopt, std::move(inbox_tx),
                            runtime::Task<void>{}, std::move(my_relay), my_endpoint_id};
  // Takes drops from socket_end, so it has to come before socket_end is moved into the result.
  RelayActorChannels actor_end{std::move(recv_tx), std::move(send_rx), std::move(inbox_rx), socket_end.drops};
  return {std::move(socket_end), std::move(actor_end)};
}

}  // namespace pellok
