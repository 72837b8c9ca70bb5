/*
 * Keeps a bounded list of connection ids in order of arrival, each marked once it has been heard
 * from. Admitting to a full list evicts one entry and hands its id back for the caller to act on.
 */
#include "servers/pending_connections.hpp"

#include <algorithm>

namespace servers {

// A limit of 0 becomes 1, since admit needs an entry to evict.
PendingConnections::PendingConnections(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::optional<PendingConnections::Id> PendingConnections::admit(Id id) {
  std::optional<Id> gives_way;
  if (full()) {
    // The oldest silent entry goes, or the oldest of all when none is silent: with A heard, B and
    // C silent, B goes.
    auto victim = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.heard; });
    if (victim == entries_.end()) victim = entries_.begin();
    gives_way = victim->id;
    entries_.erase(victim);
  }
  entries_.push_back(Entry{id, false});
  return gives_way;
}

void PendingConnections::heard(Id id) {
  for (auto& e : entries_) {
    if (e.id == id) e.heard = true;
  }
}

std::vector<PendingConnections::Id> PendingConnections::silent() const {
  std::vector<Id> out;
  for (const auto& e : entries_) {
    if (!e.heard) out.push_back(e.id);
  }
  return out;
}

void PendingConnections::leave(Id id) {
  entries_.remove_if([id](const Entry& e) { return e.id == id; });
}

}  // namespace servers
