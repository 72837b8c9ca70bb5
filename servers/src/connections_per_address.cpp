/*
 * Limits how many connections one address group holds at once. take counts a connection and
 * returns a Slot that gives the place back when it is destroyed or assigned over. Slots refer to
 * the shared state weakly, so one may outlive the ConnectionsPerAddress it came from.
 */
#include "servers/connections_per_address.hpp"

#include <algorithm>
#include <utility>

namespace servers {

struct ConnectionsPerAddress::Slot::State {
  std::size_t limit;
  std::map<Group, std::size_t> counts;  // only groups that hold a connection
  // Kept equal to the sum of counts, so held() need not walk the map.
  std::size_t held = 0;
};

// A limit of 0 becomes 1. So take never refuses a group it has just entered, and no entry stays
// behind at zero.
ConnectionsPerAddress::ConnectionsPerAddress(std::size_t limit)
    : state_(std::make_shared<Slot::State>(Slot::State{std::max<std::size_t>(limit, 1), {}, 0})) {}

ConnectionsPerAddress::~ConnectionsPerAddress() = default;

std::optional<ConnectionsPerAddress::Slot> ConnectionsPerAddress::take(
    const boost::asio::ip::address& address) {
  const auto group = address_group(address);
  auto& count = state_->counts[group];
  if (count >= state_->limit) return std::nullopt;
  ++count;
  ++state_->held;
  return Slot(state_, group);
}

std::size_t ConnectionsPerAddress::addresses() const noexcept {
  return state_->counts.size();
}

std::size_t ConnectionsPerAddress::held() const noexcept {
  return state_->held;
}

ConnectionsPerAddress::Slot::Slot(Slot&& other) noexcept
    : state_(std::move(other.state_)), group_(other.group_) {}

ConnectionsPerAddress::Slot& ConnectionsPerAddress::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    group_ = other.group_;
  }
  return *this;
}

ConnectionsPerAddress::Slot::~Slot() {
  release();
}

void ConnectionsPerAddress::Slot::release() {
  auto s = state_.lock();
  // Emptied first, so a second release does nothing.
  state_.reset();
  if (!s) return;
  const auto it = s->counts.find(group_);
  if (it == s->counts.end()) return;
  --s->held;
  if (--it->second == 0) s->counts.erase(it);
}

}  // namespace servers
