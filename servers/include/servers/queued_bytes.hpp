#pragma once
// The bytes a relay holds for its connections to send, bounded three ways: for each connection
// (a client that reads slowly holds only so much), for each client address (one address holds
// many connections, and keys cost nothing) and in all. A frame's bytes are taken before it is
// queued and given back once it is written, or dropped with its connection. Addresses are
// counted by their group (address_group.hpp: an IPv6 client by its /64).
//
// A passive part: one thread. An Account may outlive the QueuedBytes it came from.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <memory>

#include "servers/address_group.hpp"

namespace servers {

class QueuedBytes {
 public:
  struct Limits {
    std::size_t connection = 0;
    std::size_t address = 0;
    std::size_t all = 0;
  };

  explicit QueuedBytes(Limits limits);
  ~QueuedBytes();
  QueuedBytes(const QueuedBytes&) = delete;
  QueuedBytes& operator=(const QueuedBytes&) = delete;

  // One connection's bytes; what it still holds is given back when it goes.
  class Account {
   public:
    Account() = default;
    Account(Account&& other) noexcept;
    Account& operator=(Account&& other) noexcept;
    ~Account();

    // Takes `n` bytes when the connection, its address and the whole relay each have room for
    // them; false, taking nothing, otherwise.
    [[nodiscard]] bool take(std::size_t n);
    // Takes `n` bytes whatever the bounds: for an answer to the connection's own frame, which is
    // not dropped; the caller bounds how many of those wait instead.
    void take_anyway(std::size_t n);
    // Gives back `n` bytes taken before.
    void give(std::size_t n);
    [[nodiscard]] std::size_t held() const noexcept { return held_; }

   private:
    friend class QueuedBytes;
    struct State;
    Account(std::shared_ptr<State> state, AddressGroup group) : state_(std::move(state)), group_(group) {}
    void give_all();
    std::shared_ptr<State> state_;
    AddressGroup group_{};
    std::size_t held_ = 0;
  };

  // An account for a connection from `address`.
  [[nodiscard]] Account open(const boost::asio::ip::address& address);

  // The bytes held now, by every connection and by those of `address`.
  [[nodiscard]] std::size_t held() const noexcept;
  [[nodiscard]] std::size_t held_by(const boost::asio::ip::address& address) const;

 private:
  std::shared_ptr<Account::State> state_;
};

}  // namespace servers
