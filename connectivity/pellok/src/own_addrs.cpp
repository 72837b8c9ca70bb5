/*
 * Gathers the addresses an endpoint publishes about itself and passes them on to its lookup
 * services. AddressLookupServices keeps the service list, the filter and the last publication
 * under a mutex each: publish() filters, hands the result to the services and remembers it, and
 * add() replays it to a newcomer. Where two locks are held together, services_mutex_ is taken
 * before last_mutex_, and new code must keep that order.
 */
#include "pellok/own_addrs.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "debug_form.hpp"
#include "socket_addr_convert.hpp"

namespace pellok {

std::vector<RelayUrl> relay_urls_of(const std::vector<TransportAddr>& local_addrs) {
  std::vector<RelayUrl> out;
  for (const auto& a : local_addrs) {
    if (const auto* r = a.relay()) out.push_back(r->url);
  }
  return out;
}

std::optional<RelayUrl> home_relay_of(const std::vector<TransportAddr>& local_addrs) {
  for (const auto& a : local_addrs) {
    // The first relayed address in the list counts as the home relay, so the order of local_addrs
    // matters.
    if (const auto* r = a.relay()) return r->url;
  }
  return std::nullopt;
}

OwnEndpointAddr endpoint_addr_of(const EndpointId& id, const std::set<DirectAddr>& direct,
                                 const std::vector<RelayUrl>& relays) {
  OwnEndpointAddr out{id, {}};
  for (const auto& url : relays) out.addrs.insert(PublishedAddr(url));
  for (const auto& d : direct) out.addrs.insert(PublishedAddr(d.addr));
  return out;
}

std::optional<EndpointData> own_endpoint_data(const std::optional<RelayUrl>& home_relay,
                                              const std::set<DirectAddr>& direct,
                                              const std::optional<UserData>& user_data) {
  std::vector<PublishedAddr> addrs;
  addrs.reserve(direct.size() + 1);
  for (const auto& d : direct) addrs.emplace_back(d.addr);
  if (home_relay) {
    addrs.emplace_back(*home_relay);
  } else if (addrs.empty() && !user_data) {
    // With no address, no relay and no user data there is nothing to publish. User data alone is
    // enough to go on.
    return std::nullopt;
  }
  return EndpointData{EndpointData::collect_addrs(std::move(addrs)), user_data};
}

void AddressLookupServices::add(std::shared_ptr<AddressLookup> service) {
  // Services are made from a running socket, which may have published already: a new one
  // gets what was last published, or it would know nothing until the addresses change.
  // Under the write lock no publication runs, so it gets each publication exactly once.
  std::unique_lock lock(services_mutex_);
  std::optional<EndpointData> last;
  {
    std::lock_guard guard(last_mutex_);
    last = last_data_;
  }
  // This runs with services_mutex_ held, so a service must not call back into this object's list
  // from publish(), or it would block on its own thread's lock.
  if (last) service->publish(*last);
  services_.push_back(std::move(service));
}

void AddressLookupServices::clear() {
  std::vector<std::shared_ptr<AddressLookup>> dropped;
  {
    std::unique_lock lock(services_mutex_);
    // The services are swapped out so that any destroyed here go after the lock is released.
    dropped.swap(services_);
  }
}

void AddressLookupServices::set_filter(std::optional<AddrFilter> filter) {
  std::unique_lock lock(filter_mutex_);
  // The new filter applies from the next publish() on; data already sent or remembered is not
  // filtered again.
  filter_ = std::move(filter);
}

std::vector<std::shared_ptr<AddressLookup>> AddressLookupServices::services() const {
  std::shared_lock lock(services_mutex_);
  return services_;
}

std::optional<EndpointData> AddressLookupServices::last_data() const {
  std::lock_guard lock(last_mutex_);
  return last_data_;
}

void AddressLookupServices::publish(const EndpointData& data) {
  std::optional<EndpointData> filtered;
  {
    std::shared_lock lock(filter_mutex_);
    // The filter works under its own lock, which is released before the services are called.
    if (filter_) filtered = filter_->apply(data);
  }
  const EndpointData& out = filtered ? *filtered : data;
  std::shared_lock lock(services_mutex_);
  for (const auto& s : services_) s->publish(out);
  std::lock_guard last(last_mutex_);
  // The filtered form is remembered, so a service added later gets what the others got. The shared
  // lock on the services is still held, which keeps add() from slipping in between the sending and
  // this line.
  last_data_ = out;
}

std::string AddressLookupServices::debug(bool alternate) const {
  std::vector<std::string> services;
  {
    std::shared_lock lock(services_mutex_);
    // Only the number of services shows: three of them print as three equal names.
    services.assign(services_.size(), "AddressLookup");
  }
  std::string filter;
  {
    std::shared_lock lock(filter_mutex_);
    filter = filter_ ? "Some(" + filter_->debug() + ")" : std::string("None");
  }
  const auto last = last_data();
  return DebugStruct("AddressLookupServices", alternate)
      .field("services", debug_list(services, alternate))
      .field("last_data", debug_option(last ? std::optional<std::string>(last->debug()) : std::nullopt))
      .field("addr_filter", filter)
      .field("metrics", metrics_->debug(alternate))
      .finish();
}

}  // namespace pellok
