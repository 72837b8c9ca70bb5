/*
 * Keeps an endpoint's signed address data published, uploading it again on change, at an interval
 * and after failures. BeaconPublisher::publish filters the data and puts it in a watch channel;
 * the task started by the constructor runs run_publish, which signs the latest value and passes it
 * to the upload function. Results go to an optional PublishOutcome, whose mutex lets other threads
 * read it meanwhile.
 */
#include "pellok/beacon_publisher.hpp"

#include "pellok/beacon_relay_error.hpp"
#include "pellok_dns/endpoint_info.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace pellok {

namespace {

runtime::Awaitable<void> sleep_until_or_forever(std::optional<runtime::Instant> deadline) {
  if (deadline) {
    co_await runtime::sleep_until(*deadline);
  } else {
    co_await runtime::CancellationToken().cancelled();  // never: only the select ends it
  }
}

}  // namespace

// A success clears the last failure, but a failure leaves published_ as it is: once true, it stays
// true.
void PublishOutcome::record(const diagnostics::Result<void>& published) {
  std::lock_guard lock(mutex_);
  if (published) {
    last_failure_.reset();
    published_ = true;
  } else {
    last_failure_ = published.error();
  }
}

std::optional<diagnostics::Error> PublishOutcome::last_failure() const {
  std::lock_guard lock(mutex_);
  return last_failure_;
}

bool PublishOutcome::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

diagnostics::Result<SignedPacket> endpoint_packet(const SecretKey& key, const EndpointData& data, std::uint32_t ttl) {
  auto packet = pellok_dns::EndpointInfo{key.public_key(), data}.to_signed_packet(key, ttl);
  if (!packet) return diagnostics::Error(BeaconRelayErrc::Encoding).with_source(std::move(packet).error());
  return std::move(*packet);
}

runtime::Awaitable<void> run_publish(runtime::WatchReceiver<std::optional<EndpointData>> data,
                                     std::shared_ptr<const SecretKey> key, PublishSettings settings,
                                     PublishPacket publish) {
  auto& clock = runtime::current_clock();
  std::optional<EndpointData> current = data.get_and_update();
  std::uint64_t failures = 0;
  std::optional<runtime::Instant> deadline;
  for (;;) {
    // Data may have changed while the last upload or wait was going on; taking it here avoids
    // publishing an outdated value.
    if (data.has_changed()) current = data.get_and_update();
    if (current) {
      diagnostics::Result<void> published;
      if (auto packet = endpoint_packet(*key, *current, settings.ttl)) {
        published = co_await publish(*packet);
      } else {
        // A packet that cannot be built counts as a failed publish, so it is recorded and retried
        // like a failed upload.
        published = std::move(packet).error();
      }
      if (settings.outcome) settings.outcome->record(published);
      if (published) {
        failures = 0;
        deadline = clock.now() + settings.republish_interval;
      } else {
        ++failures;
        // The delay grows by one second per failure in a row: 1 s after the first, 3 s after the
        // third. It runs from the end of the attempt, and a success sets the count back to 0.
        deadline = clock.now() + std::chrono::seconds(failures);
      }
    } else {
      deadline.reset();  // nothing to publish: nothing to wake for but a change
    }
    // Index 0 is the data side. When the deadline ends the wait instead, the loop goes round and
    // publishes the current value again.
    auto woke = co_await runtime::select_biased(data.changed(), sleep_until_or_forever(deadline));
    if (woke.index() == 0) {
      if (!std::get<0>(woke)) co_return;  // the sender is gone
      current = data.get_and_update();
    }
  }
}

BeaconPublisher::BeaconPublisher(runtime::Executor executor, std::shared_ptr<const SecretKey> key,
                                 PublishSettings settings, pellok_base::AddrFilter filter, PublishPacket upload)
    : endpoint_id_(key->public_key()), filter_(std::move(filter)) {
  // The channel starts without data, so the task uploads nothing until publish() is first called.
  auto [tx, rx] = runtime::watch<std::optional<EndpointData>>(std::nullopt);
  watchable_ = std::move(tx);
  task_ = runtime::spawn(std::move(executor), run_publish(std::move(rx), std::move(key), settings, std::move(upload)));
}

// An empty result from the filter means the data is sent as it stands. The call does not wait for
// the upload.
void BeaconPublisher::publish(const EndpointData& data) {
  if (auto filtered = filter_.apply(data)) {
    watchable_.send(std::move(*filtered));
  } else {
    watchable_.send(data);
  }
}

}  // namespace pellok
