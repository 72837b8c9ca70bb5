// The client's operations over its peer endpoint, but for its sessions (session_operations.cpp):
// binding, invites, people, retirement and the free functions. Each body checks its arguments in
// the order its operation gives, on the polling thread, and then does its network work as a task
// on the engine runtime, where the endpoint and its connections live.
#include <algorithm>
#include <optional>

#include "admission.hpp"
#include "control.hpp"
#include "discovery.hpp"
#include "encoding/utf8.hpp"
#include "endpoint.hpp"
#include "invites.hpp"
#include "labels.hpp"
#include "names.hpp"
#include "notes.hpp"
#include "operation_support.hpp"
#include "presence_records.hpp"
#include "quic_link.hpp"
#include "runtime/time.hpp"

namespace ambrel_core::operations {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

/// create_invite looks for the invite's note this many times, this far apart.
constexpr int kNoteLookups = 10;
// Ten lookups with 500 ms after each failed one add up to 5 s of pauses at most, plus the time the
// lookups themselves take.
constexpr runtime::Duration kNoteLookupPause = 500ms;

// The values of an invite's code; Refused (Invalid) for text that is no code.
Result<invites::CodeValues> code_values(const std::string& code) {
  const auto decoded = invites::decode_code(code);
  if (!decoded) return AmbrelError::refused(ControlRefusal::Invalid);
  return invites::derive(*decoded);
}

// One control exchange of `request` with the host at `addr`.
awaitable<Result<control::ControlAnswer>> exchange(std::shared_ptr<EngineCore> core, pellok::EndpointAddr addr,
                                                   control::ControlRequest request) {
  auto connected = co_await dial(core, std::move(addr), control::kAlpn);
  if (!connected) co_return connected.error();
  auto link = quic_link::peer_connection(connected->inner());
  // control::exchange takes the link and the request by reference. Both live in this coroutine's
  // frame, so they outlast the exchange as long as it is awaited before this function returns.
  auto pending = within_exchange_limit(control::exchange(*link, request));
  auto answer = co_await std::move(pending);
  co_return answer;
}

// One owner request, proved with the owner group's secret key.
awaitable<Result<control::ControlAnswer>> owner_request(std::shared_ptr<EngineCore> core, pellok::EndpointAddr addr,
                                                        Key group_secret, control::OwnerRequest request) {
  auto connected = co_await dial(core, std::move(addr), control::kAlpn);
  if (!connected) co_return connected.error();
  auto link = quic_link::peer_connection(connected->inner());
  // The proof is made inside owner_exchange and needs the open connection, so it cannot be
  // prepared before dialling. The core's key and `group_secret` go in by reference and are kept
  // alive by this frame.
  auto exchanging =
      within_exchange_limit(control::owner_exchange(*link, core->public_key, group_secret, std::move(request)));
  auto answer = co_await std::move(exchanging);
  co_return answer;
}

// Drops the value of an answer and keeps only success or error. Refusals need no test here, since
// control::exchange has already turned them into errors.
awaitable<Result<>> done_unless_refused(awaitable<Result<control::ControlAnswer>> op) {
  auto answer = co_await std::move(op);
  if (!answer) co_return answer.error();
  co_return Result<>{};
}

// An owner's request that names one key, an invite's or a guest's; the host answers "done" or
// refuses.
template <class Request>
Op<> remove_named(Core core, Bytes host_key, Bytes group_secret_key, Bytes id) {
  // The checks run from the arguments to the network, and the first failure wins: a bad group key
  // on a core without a network is reported as the bad key.
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  if (auto bad = key_check(id)) co_return *bad;
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  if (!core->network) co_return no_endpoint();
  // `core` and the address are moved into the task here, so the tests that read them have to stay
  // above this line.
  auto pending = on_runtime(done_unless_refused(
      owner_request(std::move(core), std::move(*addr), key_of(group_secret_key), Request{key_of(id)})));
  auto removed = co_await std::move(pending);
  co_return removed;
}

awaitable<Result<>> drop_invite(Core core, Bytes host_key, Bytes group_secret_key, Bytes invite_id) {
  return remove_named<control::RemoveInvite>(std::move(core), std::move(host_key), std::move(group_secret_key),
                                             std::move(invite_id));
}

// The client is held in a local for the whole lookup, because the lookup is given only the raw
// pointer and may suspend.
awaitable<std::optional<Key>> resolve_note(Key lookup_key) {
  auto client = discovery::shared_client();
  auto host = co_await notes::resolve_invite_note(client.get(), lookup_key, runtime::current_clock());
  co_return host;
}

}  // namespace

Op<Core> bind_client(Bytes secret_key) { return bind_object(std::move(secret_key), endpoint::Role::Client); }

Op<bool> host_is_online(Bytes host_key) {
  // The address is built only to check the key; the lookup below goes by the key itself.
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  // Without a discovery relay no record can be read: not online, hints unchanged.
  if (!discovery::shared_client()) co_return false;
  // The key is passed as a parameter, not captured: parameters are copied into the coroutine's
  // frame, while captures would die with the temporary lambda before the task finishes.
  auto pending = on_runtime([](Key host) -> awaitable<bool> {
    auto client = discovery::shared_client();
    auto read = co_await presence::read(client.get(), host, runtime::current_clock());
    co_return read;
  }(key_of(host_key)));
  auto online = co_await std::move(pending);
  co_return online;
}

// Needs no core, because the host is found through its published note alone. A missing relay and a
// missing note both give NotFound, while text that is no code gives Invalid before either is
// tried.
Op<Bytes> invite_host(std::string code) {
  const auto values = code_values(code);
  if (!values) co_return values.error();
  if (!discovery::shared_client()) co_return AmbrelError::refused(ControlRefusal::NotFound);
  auto pending = on_runtime(resolve_note(values->lookup_key));
  auto host = co_await std::move(pending);
  if (!host) co_return AmbrelError::refused(ControlRefusal::NotFound);
  co_return Bytes(host->begin(), host->end());
}

Op<> cancel_invite(Core core, Bytes host_key, Bytes group_secret_key, std::string code) {
  const auto values = code_values(code);
  if (!values) co_return values.error();
  // The host stores an invite under its invite secret, as create_invite sends it, and the same
  // secret can be derived from the code again. Cancelling by code is therefore the removal of the
  // invite with that id.
  auto dropped = co_await drop_invite(std::move(core), std::move(host_key), std::move(group_secret_key),
                                      Bytes(values->invite_secret.begin(), values->invite_secret.end()));
  co_return dropped;
}

awaitable<void> close_client(Core core) { return close_object(std::move(core)); }

// Registers the invite with the host, then waits until its note can be found. The host is sent the
// values derived from the code, not the code itself.
Op<> create_invite(Core core, Bytes host_key, Bytes group_secret_key, std::string code, Ports ports,
                   std::optional<std::uint64_t> access_for) {
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  const auto values = code_values(code);
  if (!values) co_return values.error();
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime(
      [](Core c, pellok::EndpointAddr a, Key group, control::CreateInvite request) -> awaitable<Result<>> {
        // Copied out first, because the request is moved into owner_request on the next line and
        // the lookups below still need the key.
        const Key lookup_key = request.lookup_key;
        auto answer = co_await owner_request(c, std::move(a), group, std::move(request));
        // A refused or failed request returns at once, without waiting for a note.
        if (!answer) co_return answer.error();
        // Waits a little for the host's note, so that a guest given the code
        // at once finds the host.
        for (int i = 0; i < kNoteLookups; ++i) {
          // The first lookup runs without a pause. Running out of lookups is no error: the host
          // has already accepted the invite, so the result is success either way.
          auto host = co_await resolve_note(lookup_key);
          if (host) break;
          co_await runtime::sleep(kNoteLookupPause);
        }
        co_return Result<>{};
      }(core, std::move(*addr), key_of(group_secret_key),
        control::CreateInvite{values->invite_secret, values->lookup_key, std::move(ports), access_for}));
  auto created = co_await std::move(pending);
  co_return created;
}

// Takes no group secret, because the host reads the retiring group from the statement itself. The
// host also answers done when the statement removes nobody, unless its rate limit refuses it.
Op<> deliver_retirement(Core core, Bytes host_key, Bytes statement) {
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  if (!core->network) co_return no_endpoint();
  auto pending = on_runtime(
      done_unless_refused(exchange(std::move(core), std::move(*addr), control::Retire{std::move(statement)})));
  auto delivered = co_await std::move(pending);
  co_return delivered;
}

Op<InviteDetails> inspect_invite(Core core, Bytes host_key, std::string code) {
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  const auto values = code_values(code);
  if (!values) co_return values.error();
  if (!core->network) co_return no_endpoint();
  // Only the code secret is sent; the host derives the invite secret from it and looks the invite
  // up by that. Looking does not use the invite up.
  auto pending = on_runtime(exchange(std::move(core), std::move(*addr), control::Inspect{values->code_secret}));
  auto answer = co_await std::move(pending);
  if (!answer) co_return answer.error();
  // A refusal has already become an error, so any other alternative here means that the host
  // answered a different kind of request.
  auto* details = std::get_if<InviteDetails>(&*answer);
  if (!details) co_return AmbrelError::stream("the host answered another request");
  // The name comes from the other side, so it is cleaned here whatever the host did to it.
  details->host_name = clean_name(details->host_name);
  co_return std::move(*details);
}

Op<AmbrelPeople> people(Core core, Bytes host_key, Bytes group_secret_key) {
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  if (!core->network) co_return no_endpoint();
  // The owner's proof travels with the request, and a host that does not know the group refuses
  // with NotOwner.
  auto pending = on_runtime(
      owner_request(std::move(core), std::move(*addr), key_of(group_secret_key), control::PeopleRequest{}));
  auto answer = co_await std::move(pending);
  if (!answer) co_return answer.error();
  auto* listed = std::get_if<AmbrelPeople>(&*answer);
  if (!listed) co_return AmbrelError::stream("the host answered another request");
  // Cleaned again on arrival, so that what the caller shows does not depend on the host having
  // done it.
  for (auto& guest : listed->guests) guest.name = clean_name(guest.name);
  co_return std::move(*listed);
}

// Trades a code for access for the caller's group. The checks run in the order key, address, code,
// name, network, and the invite is gone from the host once the redemption succeeds.
Op<Redemption> redeem_invite(Core core, Bytes host_key, std::string code, Bytes group_secret_key, std::string name) {
  if (auto bad = key_check(group_secret_key)) co_return *bad;
  auto addr = endpoint::host_addr(host_key);
  if (!addr) co_return addr.error();
  const auto values = code_values(code);
  if (!values) co_return values.error();
  // The name goes to the host unchanged, and a host closes the connection without an answer on
  // a request whose text is not UTF-8 (a malformed message): it is refused here instead, as a
  // code that is no code is.
  if (!encoding::is_valid_utf8(name)) co_return AmbrelError::refused(ControlRefusal::Invalid);
  if (!core->network) co_return no_endpoint();
  // Everything the task needs is passed by value into its frame, so nothing in it refers to this
  // function's arguments.
  auto pending = on_runtime(
      [](Core c, pellok::EndpointAddr a, invites::CodeValues v, Key group_secret,
         std::string n) -> awaitable<Result<control::ControlAnswer>> {
        auto connected = co_await dial(c, std::move(a), control::kAlpn);
        if (!connected) co_return connected.error();
        auto link = quic_link::peer_connection(connected->inner());
        // Made over this very connection with the redeem label and the invite secret; the host's
        // redeem passes the same label and secret to admission::verify.
        auto proof = admission::prove(*link, labels::kRedeemProof, group_secret, c->public_key, v.invite_secret);
        if (!proof) co_return AmbrelError::stream(proof.error().message);
        control::Redeem request;
        request.code_secret = v.code_secret;
        // The proof is 64 bytes followed by the group's public key. The two parts travel in
        // separate fields, and the host joins them again in the same order before it verifies.
        std::copy(proof->begin() + 64, proof->end(), request.group_key.begin());
        request.proof.assign(proof->begin(), proof->begin() + 64);
        request.name = std::move(n);
        // Awaited in the same expression, unlike the calls above: `request` is a Redeem, so the
        // ControlRequest that exchange refers to is a temporary that lives only until this
        // expression ends.
        auto exchanged = co_await within_exchange_limit(control::exchange(*link, request));
        co_return exchanged;
      }(std::move(core), std::move(*addr), *values, key_of(group_secret_key), std::move(name)));
  auto answer = co_await std::move(pending);
  if (!answer) co_return answer.error();
  auto* redeemed = std::get_if<Redemption>(&*answer);
  if (!redeemed) co_return AmbrelError::stream("the host answered another request");
  co_return std::move(*redeemed);
}

// The host answers done whether or not it held this guest, so removing the same guest twice
// succeeds both times.
Op<> remove_guest(Core core, Bytes host_key, Bytes group_secret_key, Bytes guest_key) {
  return remove_named<control::RemoveGuest>(std::move(core), std::move(host_key), std::move(group_secret_key),
                                            std::move(guest_key));
}

Op<> remove_invite(Core core, Bytes host_key, Bytes group_secret_key, Bytes invite_id) {
  return drop_invite(std::move(core), std::move(host_key), std::move(group_secret_key), std::move(invite_id));
}

}  // namespace ambrel_core::operations
