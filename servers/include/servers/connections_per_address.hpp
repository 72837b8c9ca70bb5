#pragma once
// How many relay connections each client address holds, and a bound on it. Keys cost a client
// nothing, so a bound per key bounds nothing; addresses are counted by their group
// (address_group.hpp: an IPv6 client by its /64).
//
// A passive part: the caller takes a Slot as a connection asks to become a relay connection and
// keeps it for the connection's life. One thread; a Slot may outlive the counter (it then does
// nothing).

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

#include "servers/address_group.hpp"

namespace servers {

class ConnectionsPerAddress {
 public:
  // At most `limit` (at least 1) connections for each address.
  explicit ConnectionsPerAddress(std::size_t limit);
  ~ConnectionsPerAddress();
  ConnectionsPerAddress(const ConnectionsPerAddress&) = delete;
  ConnectionsPerAddress& operator=(const ConnectionsPerAddress&) = delete;

  // One connection's share of its address; gives it back when it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

   private:
    friend class ConnectionsPerAddress;
    struct State;
    using Group = AddressGroup;
    Slot(std::weak_ptr<State> state, Group group) : state_(std::move(state)), group_(group) {}
    void release();
    std::weak_ptr<State> state_;
    Group group_{};
  };

  // A slot for a connection from `address`; none when the address holds `limit` already.
  [[nodiscard]] std::optional<Slot> take(const boost::asio::ip::address& address);

  // The addresses that hold connections now (each counted once).
  [[nodiscard]] std::size_t addresses() const noexcept;
  [[nodiscard]] std::size_t held() const noexcept;

 private:
  std::shared_ptr<Slot::State> state_;
};

}  // namespace servers
