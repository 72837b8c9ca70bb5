#pragma once
// How many relay connections each client address holds, and a bound on it. Keys cost a client
// nothing, so a bound per key bounds nothing; an address is what a client cannot make up as
// freely. An IPv6 client is counted by its /64 (one host's usual share of a network), an IPv4
// client (or an IPv4-mapped IPv6 address) by its address.
//
// A passive part: the caller takes a Slot as a connection asks to become a relay connection and
// keeps it for the connection's life. One thread; a Slot may outlive the counter (it then does
// nothing).

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

namespace servers {

// The group a client address is counted in: an IPv4 address (or an IPv4-mapped one) as its mapped
// IPv6 form, an IPv6 address with everything after its /64 cleared.
using AddressGroup = boost::asio::ip::address_v6::bytes_type;
[[nodiscard]] AddressGroup address_group(const boost::asio::ip::address& address);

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
