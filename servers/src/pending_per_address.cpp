/*
 * Bounds pending connections per address group by giving each group a PendingTable of its own,
 * made on first entry and erased once empty. A ticket pairs the inner table's ticket with a weak
 * reference to the shared map, so it may outlive the owner.
 */
#include "servers/pending_per_address.hpp"

#include <map>
#include <utility>

namespace servers {

struct PendingPerAddress::Ticket::State {
  std::size_t per_address;
  std::map<AddressGroup, PendingTable> tables;  // only groups with connections pending
};

PendingPerAddress::PendingPerAddress(std::size_t per_address)
    : state_(std::make_shared<Ticket::State>(Ticket::State{per_address, {}})) {}

PendingPerAddress::~PendingPerAddress() = default;

PendingPerAddress::Ticket PendingPerAddress::enter(const boost::asio::ip::address& address, int socket,
                                                   std::function<void()> give_way) {
  const auto group = address_group(address);
  auto& table = state_->tables.try_emplace(group, state_->per_address).first->second;
  // The newcomer is already listed when an older connection is told to give way, so a ticket
  // finished inside that callback does not find the table empty and erase it while it is in use
  // here.
  return Ticket(state_, group, table.enter(socket, std::move(give_way)));
}

std::size_t PendingPerAddress::size() const noexcept {
  std::size_t n = 0;
  for (const auto& [group, table] : state_->tables) n += table.size();
  return n;
}

std::size_t PendingPerAddress::addresses() const noexcept {
  return state_->tables.size();
}

PendingPerAddress::Ticket& PendingPerAddress::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    done();
    state_ = std::move(other.state_);
    group_ = other.group_;
    entry_ = std::move(other.entry_);
  }
  return *this;
}

PendingPerAddress::Ticket::~Ticket() {
  done();
}

void PendingPerAddress::Ticket::heard() {
  entry_.heard();
}

void PendingPerAddress::Ticket::done() {
  // The inner ticket leaves first; otherwise its own entry would keep the table from being seen as
  // empty below.
  entry_.done();
  const auto s = state_.lock();
  state_.reset();
  if (!s) return;
  // A connection that gave way left its table before; an empty table goes whichever left last.
  if (const auto it = s->tables.find(group_); it != s->tables.end() && it->second.size() == 0)
    s->tables.erase(it);
}

}  // namespace servers
