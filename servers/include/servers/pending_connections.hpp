#pragma once
// The connections a server has accepted but not yet admitted (a relay's, before the client has
// authenticated): memory nobody has answered for yet, so at most `limit` of them at once.
//
// A new connection always gets in. When the limit is reached one already there gives way: the
// oldest that has not sent a byte yet, or, when every one has spoken, the oldest of all. Silent
// connections are the cheap kind to open in numbers; this way no number of them keeps a client
// that speaks at once (every TLS and HTTP client does) from getting in, and none of them stays
// longer than `limit` newer arrivals allow.
//
// A connection has spoken once its first bytes have reached the server, whether or not they have
// been read: a client whose hello waits unread in the kernel is not silent. The caller learns
// that, so before it admits a connection into a full list it asks about the silent ones, oldest
// first (silent()), and marks each whose bytes are waiting with heard(), up to the first that
// truly is silent: that one then gives way.
//
// A passive part: the caller closes the connection admit() names and calls leave() for every
// connection that ends or is admitted. One thread.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <vector>

namespace servers {

class PendingConnections {
 public:
  using Id = std::uint64_t;

  // `limit` at least 1.
  explicit PendingConnections(std::size_t limit);

  // Enters connection `id` (new, not entered before); the one that must give way for it, if any.
  [[nodiscard]] std::optional<Id> admit(Id id);
  // Connection `id` has sent its first bytes (read or still waiting); nothing when it is not entered.
  void heard(Id id);
  // Connection `id` is no longer pending (admitted or ended); nothing when it is not entered.
  void leave(Id id);

  // The connections not heard from, oldest first: those admit() chooses among when the list is full.
  [[nodiscard]] std::vector<Id> silent() const;
  [[nodiscard]] bool full() const noexcept { return entries_.size() >= limit_; }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

 private:
  struct Entry {
    Id id;
    bool heard;
  };
  std::size_t limit_;
  std::list<Entry> entries_;  // oldest first
};

}  // namespace servers
