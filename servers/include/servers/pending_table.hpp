#pragma once
// The relay's connections that have not authenticated yet, as the server keeps them: the choice of
// which gives way (PendingConnections), each connection's socket for a look at bytes it has sent,
// and each connection's own way to close.
//
// A connection is entered with enter() as it is accepted and stays until its Ticket says it was
// admitted (done()) or the Ticket goes. Entering into a full table first looks at the silent ones,
// oldest first: one whose first bytes wait unread in the kernel has spoken (its coroutine has not
// run since, as newer connections were accepted first); the first that truly is silent then gives
// way, else the oldest of all. Giving way runs that connection's own `give_way`; the table never
// closes a socket itself, so a descriptor number that a closed connection left and a newer one
// took is never touched for the old one.
//
// The socket entered is looked at (a peek) only while the connection is silent: until heard()
// the caller keeps it open and unread in its own hands, and enters the connection after the
// socket (so the entry goes first).
//
// One thread. A Ticket may outlive the table (it then does nothing).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "servers/pending_connections.hpp"

namespace servers {

class PendingTable {
 public:
  using Id = PendingConnections::Id;

  // Keeps at most `limit` (at least 1) connections.
  explicit PendingTable(std::size_t limit);
  ~PendingTable();
  PendingTable(const PendingTable&) = delete;
  PendingTable& operator=(const PendingTable&) = delete;

  // One connection's place in the table.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    // Its first bytes have been read: it has spoken, and its socket is no longer looked at.
    void heard();
    // It leaves the table (admitted, or ending); nothing after the first call.
    void done();

   private:
    friend class PendingTable;
    struct State;
    Ticket(std::weak_ptr<State> state, Id id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    Id id_ = 0;
  };

  // Enters a new connection; the one it displaces, if the table is full, gives way first (its
  // `give_way` runs, and its entry is gone). `socket`: the connection's descriptor, open and in
  // the caller's hands until heard(). `give_way`: closes this connection; it may run from a later
  // enter() and must not enter or leave connections itself.
  [[nodiscard]] Ticket enter(int socket, std::function<void()> give_way);

  [[nodiscard]] std::size_t size() const noexcept;
  // Those that have sent bytes, read or still waiting.
  [[nodiscard]] std::size_t spoken() const;
  // Those that gave way so far.
  [[nodiscard]] std::uint64_t gave_way() const noexcept;

 private:
  std::shared_ptr<Ticket::State> state_;
};

}  // namespace servers
