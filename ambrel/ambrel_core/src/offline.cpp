// The operations of an engine without a peer endpoint: keys and codes are
// checked as the networked engine checks them; whatever needs the network
// then fails as it would with no network at all.
//
// Coroutine bodies are named functions, never coroutine lambdas (see the
// compiler notes).
#include <stdexcept>
#include <string_view>

#include "ambrel_core/admission.hpp"
#include "ambrel_core/names.hpp"
#include "ambrel_core/operations.hpp"

namespace ambrel_core::operations {
namespace {

constexpr std::string_view kNoEndpoint = "the peer endpoint is not available in this build";

bool is_key(const Bytes& b) {
  return b.size() == 32;
}

bool is_public_key(const Bytes& b) {
  if (!is_key(b)) return false;
  Key k;
  std::copy(b.begin(), b.end(), k.begin());
  return admission::valid_public_key(k);
}

Op<Core> bind(Bytes secret_key) {
  if (!is_key(secret_key)) co_return AmbrelError::invalid_key();
  co_return AmbrelError::bind(std::string(kNoEndpoint));
}

boost::asio::awaitable<void> done() {
  co_return;
}

template <class T>
Op<T> not_connected() {
  co_return AmbrelError::connect(std::string(kNoEndpoint));
}

}  // namespace

Op<Core> bind_client(Bytes secret_key) {
  return bind(std::move(secret_key));
}

Op<Core> bind_host(Bytes secret_key) {
  return bind(std::move(secret_key));
}

Op<bool> host_is_online(Bytes host_key) {
  if (!is_public_key(host_key)) co_return AmbrelError::invalid_key();
  // No discovery relay client: no presence record can be read, which reads
  // as not online and leaves the relay hints as they are.
  co_return false;
}

Op<Bytes> invite_host(std::string code) {
  if (!invites::decode_code(code)) co_return AmbrelError::refused(ControlRefusal::Invalid);
  // No discovery relay client: no note can be found.
  co_return AmbrelError::refused(ControlRefusal::NotFound);
}

Op<> cancel_invite(Core, Bytes, Bytes, std::string) {
  return not_connected<void>();
}

boost::asio::awaitable<void> close_client(Core) {
  co_return;
}

Op<> create_invite(Core, Bytes, Bytes, std::string, Ports, std::optional<std::uint64_t>) {
  return not_connected<void>();
}

Op<> deliver_retirement(Core, Bytes, Bytes) {
  return not_connected<void>();
}

Op<InviteDetails> inspect_invite(Core, Bytes, std::string) {
  return not_connected<InviteDetails>();
}

Op<MediaSession> open_media_session(Core, Bytes, std::uint16_t, Bytes, std::uint8_t) {
  return not_connected<MediaSession>();
}

Op<std::int32_t> open_stream(Core, Bytes, std::uint16_t, Bytes) {
  return not_connected<std::int32_t>();
}

Result<std::optional<SessionPath>> path(EngineCore&, const Bytes& host_key) {
  if (!is_public_key(host_key)) return AmbrelError::invalid_key();
  // No session connection exists without a peer endpoint.
  return std::optional<SessionPath>();
}

Op<AmbrelPeople> people(Core, Bytes, Bytes) {
  return not_connected<AmbrelPeople>();
}

Op<Redemption> redeem_invite(Core, Bytes, std::string, Bytes, std::string) {
  return not_connected<Redemption>();
}

Op<> remove_guest(Core, Bytes, Bytes, Bytes) {
  return not_connected<void>();
}

Op<> remove_invite(Core, Bytes, Bytes, Bytes) {
  return not_connected<void>();
}

Op<> announce_here(Core) {
  co_return AmbrelError::publish("no home relay yet");
}

Op<> announce_leaving(Core) {
  co_return AmbrelError::publish("no discovery relay");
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
