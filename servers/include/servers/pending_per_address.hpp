#pragma once
// A server's connections before their request has been read, bounded per client address: a
// PendingTable (pending_table.hpp) for each address group (address_group.hpp) that holds some.
// One address's connections give way only to that address's newer ones (the oldest silent one
// first, else the oldest), so no number of them from one address pushes another address's out,
// and one address holds at most `per_address` of them.
//
// As with PendingTable: the caller keeps the socket open and unread in its own hands until
// heard(), and enters the connection after the socket (so the entry goes first); giving way runs
// the connection's own `give_way`, and nothing here closes a socket. An address's table goes once
// its last connection has left.
//
// One thread. A Ticket may outlive the whole (it then does nothing).

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "servers/address_group.hpp"
#include "servers/pending_table.hpp"

namespace servers {

class PendingPerAddress {
 public:
  // At most `per_address` (at least 1) connections of each address group.
  explicit PendingPerAddress(std::size_t per_address);
  ~PendingPerAddress();
  PendingPerAddress(const PendingPerAddress&) = delete;
  PendingPerAddress& operator=(const PendingPerAddress&) = delete;

  // One connection's place in its address's table.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    // Its first bytes have been read: it has spoken, and its socket is no longer looked at.
    void heard();
    // It leaves (its request read, or it ends); nothing after the first call.
    void done();

   private:
    friend class PendingPerAddress;
    struct State;
    Ticket(std::weak_ptr<State> state, AddressGroup group, PendingTable::Ticket entry)
        : state_(std::move(state)), group_(group), entry_(std::move(entry)) {}
    std::weak_ptr<State> state_;
    AddressGroup group_{};
    PendingTable::Ticket entry_;
  };

  // Enters a new connection from `address`, as PendingTable::enter does in that address's table.
  [[nodiscard]] Ticket enter(const boost::asio::ip::address& address, int socket,
                             std::function<void()> give_way);

  // Connections pending now, in all.
  [[nodiscard]] std::size_t size() const noexcept;
  // Address groups that have connections pending now.
  [[nodiscard]] std::size_t addresses() const noexcept;

 private:
  std::shared_ptr<Ticket::State> state_;
};

}  // namespace servers
