// This endpoint's own addresses as others learn them: the data handed to the address-lookup
// services (direct addresses first, the home relay last, each address once), the endpoint
// address that the presence announcement reads (relays first, then the direct addresses, in
// published order), and the services with their last published data.
//
// Threads: AddressLookupServices is thread-safe; a service's publish runs under the read lock
// of the service list and must not add or remove services.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "pellok/address_lookup.hpp"
#include "pellok/direct_addrs.hpp"
#include "pellok/metrics.hpp"
#include "pellok/transport_addr.hpp"
#include "pellok_base/endpoint_addr.hpp"

namespace pellok {

using pellok_base::AddrFilter;
using pellok_base::PublishedAddr;
using pellok_base::UserData;

// The endpoint's own id and the ordered set of its published addresses.
struct OwnEndpointAddr {
  EndpointId id;
  std::set<PublishedAddr> addrs;
  friend bool operator==(const OwnEndpointAddr&, const OwnEndpointAddr&) = default;
};

// The relay URL of every relay entry, in list order.
std::vector<RelayUrl> relay_urls_of(const std::vector<TransportAddr>& local_addrs);
// The URL of the first relay entry.
std::optional<RelayUrl> home_relay_of(const std::vector<TransportAddr>& local_addrs);
// One relay entry per URL, one IP entry per direct address (types dropped), sorted, once each.
OwnEndpointAddr endpoint_addr_of(const EndpointId& id, const std::set<DirectAddr>& direct,
                                 const std::vector<RelayUrl>& relays);
// What publication hands the services: the direct addresses in set order, then the home relay;
// none when there is no home relay, no direct address and no user data.
std::optional<EndpointData> own_endpoint_data(const std::optional<RelayUrl>& home_relay,
                                              const std::set<DirectAddr>& direct,
                                              const std::optional<UserData>& user_data);

// The socket's address-lookup services, their optional filter and what they were last handed.
class AddressLookupServices {
 public:
  explicit AddressLookupServices(std::shared_ptr<AddressLookupMetrics> metrics)
      : metrics_(std::move(metrics)) {}

  // Adds a service and hands it the last published data, if any.
  void add(std::shared_ptr<AddressLookup> service);
  // Removes and drops every service: publication and lookup stop.
  void clear();
  void set_filter(std::optional<AddrFilter> filter);
  [[nodiscard]] std::vector<std::shared_ptr<AddressLookup>> services() const;
  [[nodiscard]] std::optional<EndpointData> last_data() const;
  [[nodiscard]] const std::shared_ptr<AddressLookupMetrics>& metrics() const noexcept { return metrics_; }

  // Filters `data` and hands it to every service in order, then records it as the last data.
  void publish(const EndpointData& data);
  // AddressLookupServices { services: [..], last_data: .., addr_filter: .., metrics: .. }
  [[nodiscard]] std::string debug(bool alternate = false) const;

 private:
  std::shared_ptr<AddressLookupMetrics> metrics_;
  mutable std::shared_mutex services_mutex_;
  std::vector<std::shared_ptr<AddressLookup>> services_;
  mutable std::shared_mutex filter_mutex_;
  std::optional<AddrFilter> filter_;
  mutable std::mutex last_mutex_;
  std::optional<EndpointData> last_data_;
};

}  // namespace pellok
