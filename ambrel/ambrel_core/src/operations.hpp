// The engine's operations that reach the network, as the exports call them:
// client_operations.cpp binds a client and implements the free functions and
// the client's methods but for its sessions, which session_operations.cpp
// implements; host_operations.cpp binds a host and implements the host's. An
// object made without a peer endpoint fails at once where it would dial.
// Arguments arrive as lifted, unchecked: each operation checks its keys and
// answers with its declared errors.
//
// The exports call an operation when the call is made, on the calling thread;
// a coroutine's body then runs from the future's first poll, and on the
// engine runtime once it has waited. path() runs on the calling thread. Operations without a
// declared error report a failure by throwing (the caller sees code 2).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine_core.hpp"
#include "errors.hpp"
#include "records.hpp"

namespace ambrel_core::operations {

template <class T = void>
using Op = boost::asio::awaitable<Result<T>>;
using Core = std::shared_ptr<EngineCore>;

// Constructors: the core of a new object, which the export wraps in a handle.
Op<Core> bind_client(Bytes secret_key);
Op<Core> bind_host(Bytes secret_key);

// Free functions.
Op<bool> host_is_online(Bytes host_key);
Op<Bytes> invite_host(std::string code);

// Client methods.
Op<> cancel_invite(Core core, Bytes host_key, Bytes group_secret_key, std::string code);
boost::asio::awaitable<void> close_client(Core core);
Op<> create_invite(Core core, Bytes host_key, Bytes group_secret_key, std::string code, Ports ports,
                   std::optional<std::uint64_t> access_for);
Op<> deliver_retirement(Core core, Bytes host_key, Bytes statement);
Op<InviteDetails> inspect_invite(Core core, Bytes host_key, std::string code);
Op<MediaSession> open_media_session(Core core, Bytes host_key, std::uint16_t port, Bytes group_secret_key,
                                    std::uint8_t flows);
Op<std::int32_t> open_stream(Core core, Bytes host_key, std::uint16_t port, Bytes group_secret_key);
Result<std::optional<SessionPath>> path(EngineCore& core, const Bytes& host_key);
Op<AmbrelPeople> people(Core core, Bytes host_key, Bytes group_secret_key);
Op<Redemption> redeem_invite(Core core, Bytes host_key, std::string code, Bytes group_secret_key,
                             std::string name);
Op<> remove_guest(Core core, Bytes host_key, Bytes group_secret_key, Bytes guest_key);
Op<> remove_invite(Core core, Bytes host_key, Bytes group_secret_key, Bytes invite_id);

// Host methods.
Op<> announce_here(Core core);
Op<> announce_leaving(Core core);
boost::asio::awaitable<void> close_host(Core core);
boost::asio::awaitable<void> online(Core core);
boost::asio::awaitable<HostReach> reach(Core core);
boost::asio::awaitable<void> serve(Core core, Ports ports, std::optional<std::uint16_t> media_port,
                                   std::string host_name);

}  // namespace ambrel_core::operations
