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
// A passive part: the caller closes the connection admit() names and calls leave() for every
// connection that ends or is admitted. One thread.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>

namespace servers {

class PendingConnections {
 public:
  using Id = std::uint64_t;

  // `limit` at least 1.
  explicit PendingConnections(std::size_t limit);

  // Enters connection `id` (new, not entered before); the one that must give way for it, if any.
  [[nodiscard]] std::optional<Id> admit(Id id);
  // Connection `id` has sent its first bytes.
  void heard(Id id);
  // Connection `id` is no longer pending (admitted or ended); nothing when it is not entered.
  void leave(Id id);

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
