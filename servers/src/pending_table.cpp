/*
 * Admits connections up to a limit and tells an older one to close when a newer one needs its
 * place. The list decides who goes, while the map keeps each connection's socket and closing
 * callback under the same id. Tickets refer to this shared state weakly and take their own entry
 * out when they finish.
 */
#include "servers/pending_table.hpp"

#include <sys/socket.h>

#include <map>
#include <utility>

namespace servers {

struct PendingTable::Ticket::State {
  explicit State(std::size_t limit) : list(limit) {}

  struct Entry {
    int socket = -1;
    std::function<void()> give_way;
  };
  PendingConnections list;
  std::map<Id, Entry> entries;
  Id next = 0;
  std::uint64_t gave_way = 0;

  // MSG_PEEK leaves the byte for the real reader and MSG_DONTWAIT keeps the check from blocking. A
  // peer that closed (0) or an error (-1) counts as no bytes.
  bool bytes_waiting(Id id) const {
    const auto it = entries.find(id);
    if (it == entries.end() || it->second.socket < 0) return false;
    char byte = 0;
    return ::recv(it->second.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // Marks silent connections whose bytes have arrived unread, so that a full list does not evict
  // them as silent. It stops at the first with nothing waiting: that one is the oldest still
  // silent, hence the victim, and later ones cannot change the choice.
  void hear_waiting() {
    if (!list.full()) return;
    for (const auto id : list.silent()) {
      if (!bytes_waiting(id)) return;
      list.heard(id);
    }
  }

  // The entry goes first, then the connection closes itself: nothing here touches a descriptor
  // that may by now be another connection's.
  void give_way_to_newer(Id id) {
    const auto it = entries.find(id);
    if (it == entries.end()) return;
    ++gave_way;
    // Moved out before the erase destroys it, and called last: it may come back through the
    // ticket's done(), which then finds nothing left to remove.
    auto close = std::move(it->second.give_way);
    entries.erase(it);
    if (close) close();
  }

  void leave(Id id) {
    list.leave(id);
    entries.erase(id);
  }
};

PendingTable::PendingTable(std::size_t limit) : state_(std::make_shared<Ticket::State>(limit)) {}
PendingTable::~PendingTable() = default;

PendingTable::Ticket PendingTable::enter(int socket, std::function<void()> give_way) {
  auto& s = *state_;
  // Ids start at 1, as 0 marks a ticket that was moved from.
  const Id id = ++s.next;
  s.entries[id] = Ticket::State::Entry{socket, std::move(give_way)};
  s.hear_waiting();
  if (const auto victim = s.list.admit(id)) s.give_way_to_newer(*victim);
  return Ticket(state_, id);
}

std::size_t PendingTable::size() const noexcept {
  return state_->list.size();
}

// Counts connections heard from or with bytes waiting: of 5 pending, 3 silent and 1 of those with
// bytes waiting, the result is 5 - 2 = 3.
std::size_t PendingTable::spoken() const {
  std::size_t n = state_->list.size();
  for (const auto id : state_->list.silent()) {
    if (!state_->bytes_waiting(id)) --n;
  }
  return n;
}

std::uint64_t PendingTable::gave_way() const noexcept {
  return state_->gave_way;
}

PendingTable::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

PendingTable::Ticket& PendingTable::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    done();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

PendingTable::Ticket::~Ticket() {
  done();
}

void PendingTable::Ticket::heard() {
  auto s = state_.lock();
  if (!s) return;
  s->list.heard(id_);
  // The socket leaves its owner's hands now (into a stream that may close it before this ticket
  // goes): it is not looked at again.
  if (const auto it = s->entries.find(id_); it != s->entries.end()) it->second.socket = -1;
}

void PendingTable::Ticket::done() {
  if (auto s = state_.lock()) s->leave(id_);
  state_.reset();
}

}  // namespace servers
