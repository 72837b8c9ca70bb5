// The task that keeps this endpoint's signed packet on a discovery relay: it publishes the data
// a watchable value holds as soon as it is there, again after every change, again every
// `republish_interval` after a success so the record never expires, and again n seconds after
// the n-th failure in a row (unless a change comes first).
//
// Threads: run_publish runs as one task; the watchable's sender may be written from anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "diagnostics/result.hpp"
#include "pellok/address_lookup.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "pellok_base/key.hpp"
#include "pellok_dns/beacon.hpp"
#include "runtime/stream.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace pellok {

using pellok_base::EndpointData;
using pellok_base::SecretKey;
using pellok_dns::SignedPacket;

// Uploads one signed packet; a BeaconRelayError on failure.
using PublishPacket = std::function<runtime::Awaitable<diagnostics::Result<void>>(const SignedPacket& packet)>;

// How the publications went, for whoever reports on this endpoint's reach. Thread-safe.
class PublishOutcome {
 public:
  void record(const diagnostics::Result<void>& published);
  // The failure of the last publication; none before the first or after a success.
  [[nodiscard]] std::optional<diagnostics::Error> last_failure() const;
  // Whether any publication succeeded.
  [[nodiscard]] bool published() const;

 private:
  mutable std::mutex mutex_;
  std::optional<diagnostics::Error> last_failure_;
  bool published_ = false;
};

struct PublishSettings {
  std::uint32_t ttl = 30;                            // seconds, in every record
  std::chrono::seconds republish_interval{300};      // after a success, for unchanged data
  std::shared_ptr<PublishOutcome> outcome;           // told each publication's result when set
};

// The task body. Ends when the watchable's sender is dropped; aborting it (dropping the task)
// stops a publication in progress. A failure is retried (and told to `settings.outcome`):
// Encoding when the data does not make a packet, or whatever `publish` fails with.
runtime::Awaitable<void> run_publish(runtime::WatchReceiver<std::optional<EndpointData>> data,
                                     std::shared_ptr<const SecretKey> key, PublishSettings settings,
                                     PublishPacket publish);

// The signed packet of this endpoint's data (EncodingError as a BeaconRelayError Encoding).
[[nodiscard]] diagnostics::Result<SignedPacket> endpoint_packet(const SecretKey& key, const EndpointData& data,
                                                                std::uint32_t ttl);

// The address-lookup service that keeps this endpoint's data on a discovery relay. Its
// publishing task runs from its creation until it is dropped (which stops an upload in
// progress). publish() may be called from any thread.
class BeaconPublisher final : public AddressLookup {
 public:
  BeaconPublisher(runtime::Executor executor, std::shared_ptr<const SecretKey> key, PublishSettings settings,
                  pellok_base::AddrFilter filter, PublishPacket upload);

  // Filters the data; the task is woken only when the result differs from what it holds
  // (addresses compared in order, and the user data).
  void publish(const EndpointData& data) override;
  // A publisher resolves nothing.
  std::optional<AddressLookupStream> resolve(const EndpointId&) override { return std::nullopt; }

  [[nodiscard]] const EndpointId& endpoint_id() const noexcept { return endpoint_id_; }
  // What the task publishes now.
  [[nodiscard]] std::optional<EndpointData> current() const { return watchable_.get(); }

 private:
  EndpointId endpoint_id_;
  pellok_base::AddrFilter filter_;
  runtime::WatchSender<std::optional<EndpointData>> watchable_;
  runtime::Task<void> task_;
};

}  // namespace pellok
