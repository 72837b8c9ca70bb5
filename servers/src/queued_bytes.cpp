/*
 * Counts queued bytes against three limits: per connection, per address group and overall. An
 * account keeps its own share while the shared state keeps the group and overall sums; both move
 * by the same amount, so the sums match what the accounts hold. Accounts share ownership of the
 * state and may outlive the object that opened them.
 */
#include "servers/queued_bytes.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace servers {

struct QueuedBytes::Account::State {
  Limits limits;
  std::map<AddressGroup, std::size_t> by_address;  // only addresses that hold bytes
  std::size_t all = 0;

  void add(const AddressGroup& group, std::size_t n) {
    by_address[group] += n;
    all += n;
  }
  void remove(const AddressGroup& group, std::size_t n) {
    all -= n;
    const auto it = by_address.find(group);
    if (it == by_address.end()) return;
    it->second -= n;
    if (it->second == 0) by_address.erase(it);
  }
};

QueuedBytes::QueuedBytes(Limits limits)
    : state_(std::make_shared<Account::State>(Account::State{limits, {}, 0})) {}

QueuedBytes::~QueuedBytes() = default;

QueuedBytes::Account QueuedBytes::open(const boost::asio::ip::address& address) {
  return Account(state_, address_group(address));
}

std::size_t QueuedBytes::held() const noexcept {
  return state_->all;
}

std::size_t QueuedBytes::held_by(const boost::asio::ip::address& address) const {
  const auto it = state_->by_address.find(address_group(address));
  return it == state_->by_address.end() ? 0 : it->second;
}

QueuedBytes::Account::Account(Account&& other) noexcept
    : state_(std::move(other.state_)), group_(other.group_), held_(std::exchange(other.held_, 0)) {}

QueuedBytes::Account& QueuedBytes::Account::operator=(Account&& other) noexcept {
  if (this != &other) {
    // The bytes held so far go back to the old state and group before both are replaced.
    give_all();
    state_ = std::move(other.state_);
    group_ = other.group_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

QueuedBytes::Account::~Account() {
  give_all();
}

bool QueuedBytes::Account::take(std::size_t n) {
  if (!state_) return false;
  const auto& limits = state_->limits;
  const auto it = state_->by_address.find(group_);
  const std::size_t address = it == state_->by_address.end() ? 0 : it->second;
  // All three limits are checked before anything is counted, so a refusal changes nothing.
  // Reaching a limit exactly is allowed: with 90 held of 100, 10 more pass and 11 do not.
  if (held_ + n > limits.connection || address + n > limits.address || state_->all + n > limits.all)
    return false;
  take_anyway(n);
  return true;
}

// Skips the limits, so the sums may rise above them; take then refuses until enough has been given
// back.
void QueuedBytes::Account::take_anyway(std::size_t n) {
  if (!state_ || n == 0) return;
  held_ += n;
  state_->add(group_, n);
}

void QueuedBytes::Account::give(std::size_t n) {
  if (!state_) return;
  // Capped at what this account holds: giving 50 with 30 held returns 30, so the unsigned counts
  // do not wrap and other accounts' bytes stay counted.
  n = std::min(n, held_);
  if (n == 0) return;
  held_ -= n;
  state_->remove(group_, n);
}

// Ends the account: without its state, take returns false and give does nothing.
void QueuedBytes::Account::give_all() {
  give(held_);
  state_.reset();
}

}  // namespace servers
