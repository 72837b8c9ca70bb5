// The operations of an engine without a peer endpoint: keys and codes are
// checked as the networked engine checks them; whatever needs the network
// then fails as it would with no network at all.
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "ambrel_core/admission.hpp"
#include "ambrel_core/names.hpp"
#include "ambrel_core/operations.hpp"

namespace ambrel_core::operations {
namespace {

constexpr std::string_view kNoEndpoint = "the peer endpoint is not available in this build";

using Check = std::optional<AmbrelError>;

// A secret key, or a key the host names by (a guest group, an invite id): 32 bytes.
Check key_check(const Bytes& b) {
  if (b.size() != 32) return AmbrelError::invalid_key();
  return std::nullopt;
}

// The dial address of a host: its key must be a public key.
Check host_addr_check(const Bytes& b) {
  if (auto bad = key_check(b)) return bad;
  Key k;
  std::copy(b.begin(), b.end(), k.begin());
  if (!admission::valid_public_key(k)) return AmbrelError::invalid_key();
  return std::nullopt;
}

Check code_check(const std::string& code) {
  if (!invites::decode_code(code)) return AmbrelError::refused(ControlRefusal::Invalid);
  return std::nullopt;
}

template <class T>
Op<T> answer(Result<T> r) {
  co_return r;
}

// The first failed check, in the order the operation makes them; with every
// check passed, the failure to connect that an engine without an endpoint meets.
template <class T>
Op<T> checked_then_unreachable(std::initializer_list<Check> checks) {
  for (const auto& c : checks) {
    if (c) return answer<T>(*c);
  }
  return answer<T>(AmbrelError::connect(std::string(kNoEndpoint)));
}

Op<Core> bind(Bytes secret_key) {
  if (auto bad = key_check(secret_key)) co_return *bad;
  co_return AmbrelError::bind(std::string(kNoEndpoint));
}

boost::asio::awaitable<void> done() {
  co_return;
}

}  // namespace

Op<Core> bind_client(Bytes secret_key) {
  return bind(std::move(secret_key));
}

Op<Core> bind_host(Bytes secret_key) {
  return bind(std::move(secret_key));
}

Op<bool> host_is_online(Bytes host_key) {
  if (auto bad = host_addr_check(host_key)) co_return *bad;
  // No discovery relay client: no presence record can be read, which reads
  // as not online and leaves the relay hints as they are.
  co_return false;
}

Op<Bytes> invite_host(std::string code) {
  if (auto bad = code_check(code)) co_return *bad;
  // No discovery relay client: no note can be found.
  co_return AmbrelError::refused(ControlRefusal::NotFound);
}

Op<> cancel_invite(Core, Bytes host_key, Bytes group_secret_key, std::string code) {
  // The invite id derived from the code is 32 bytes by construction.
  return checked_then_unreachable<void>(
      {code_check(code), key_check(group_secret_key), host_addr_check(host_key)});
}

boost::asio::awaitable<void> close_client(Core) {
  return done();
}

Op<> create_invite(Core, Bytes host_key, Bytes group_secret_key, std::string code, Ports,
                   std::optional<std::uint64_t>) {
  return checked_then_unreachable<void>(
      {key_check(group_secret_key), code_check(code), host_addr_check(host_key)});
}

Op<> deliver_retirement(Core, Bytes host_key, Bytes) {
  return checked_then_unreachable<void>({host_addr_check(host_key)});
}

Op<InviteDetails> inspect_invite(Core, Bytes host_key, std::string code) {
  return checked_then_unreachable<InviteDetails>({host_addr_check(host_key), code_check(code)});
}

Op<MediaSession> open_media_session(Core, Bytes host_key, std::uint16_t, Bytes group_secret_key,
                                    std::uint8_t flows) {
  const Check flow_count = flows == 0 || flows > 3 ? Check(AmbrelError::media_unavailable()) : std::nullopt;
  return checked_then_unreachable<MediaSession>(
      {key_check(group_secret_key), host_addr_check(host_key), flow_count});
}

Op<std::int32_t> open_stream(Core, Bytes host_key, std::uint16_t, Bytes group_secret_key) {
  return checked_then_unreachable<std::int32_t>({host_addr_check(host_key), key_check(group_secret_key)});
}

Result<std::optional<SessionPath>> path(EngineCore&, const Bytes& host_key) {
  if (auto bad = host_addr_check(host_key)) return *bad;
  // No session connection exists without a peer endpoint.
  return std::optional<SessionPath>();
}

Op<AmbrelPeople> people(Core, Bytes host_key, Bytes group_secret_key) {
  return checked_then_unreachable<AmbrelPeople>({host_addr_check(host_key), key_check(group_secret_key)});
}

Op<Redemption> redeem_invite(Core, Bytes host_key, std::string code, Bytes group_secret_key, std::string) {
  return checked_then_unreachable<Redemption>(
      {key_check(group_secret_key), host_addr_check(host_key), code_check(code)});
}

Op<> remove_guest(Core, Bytes host_key, Bytes group_secret_key, Bytes guest_key) {
  return checked_then_unreachable<void>(
      {key_check(group_secret_key), key_check(guest_key), host_addr_check(host_key)});
}

Op<> remove_invite(Core, Bytes host_key, Bytes group_secret_key, Bytes invite_id) {
  return checked_then_unreachable<void>(
      {key_check(group_secret_key), key_check(invite_id), host_addr_check(host_key)});
}

Op<> announce_here(Core) {
  return answer<void>(AmbrelError::publish("no home relay yet"));
}

Op<> announce_leaving(Core) {
  return answer<void>(AmbrelError::publish("no discovery relay"));
}

boost::asio::awaitable<void> close_host(Core core) {
  // Closed when the call is made: with no endpoint to wait for, nothing is left to do.
  core->close();
  return done();
}

boost::asio::awaitable<void> online(Core) {
  throw std::runtime_error(std::string(kNoEndpoint));
  co_return;
}

boost::asio::awaitable<void> serve(Core, Ports, std::optional<std::uint16_t>, std::string) {
  throw std::runtime_error(std::string(kNoEndpoint));
  co_return;
}

}  // namespace ambrel_core::operations
