/*
 * Publishes, withdraws and reads the notes that lead from an invite to its host. One coroutine
 * signs and sends a single note, a second fetches one and recovers the host key from it, and a
 * long-running loop drives the first from the host state. On each pass the loop compares the
 * invites in that state with a local set of notes already published, and the difference decides
 * what to withdraw and what to publish. That set lives only as long as the loop does.
 */
#include "notes.hpp"

#include <algorithm>
#include <set>

#include "admission.hpp"
#include "host_state.hpp"
#include "invites.hpp"
#include "pellok_dns/endpoint_info.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace ambrel_core::notes {
namespace {

bool ascii(std::string_view text) {
  // The cast matters where char is signed: byte 0xC3 would compare as -61 and pass for ASCII.
  for (char c : text)
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  return true;
}

}  // namespace

boost::asio::awaitable<Result<>> publish_invite_note(const discovery::Client* client, const Key& lookup_key,
                                                     const Key& host_key, bool live, runtime::Clock& clock) {
  const auto note_key = pellok_base::SecretKey::from_bytes(lookup_key);
  pellok_dns::EndpointInfo info{note_key.public_key(), {}};
  // A withdrawal is the same signed packet without user data, which resolve_invite_note reads as
  // no host.
  if (live) info.data.user_data = pellok_base::UserData::make(invites::note_user_data(lookup_key, host_key));
  if (!client) co_return AmbrelError::publish("no discovery relay");
  auto packet = info.to_signed_packet(note_key, discovery::kRecordTtl);
  if (!packet) co_return AmbrelError::publish(packet.error().to_string());
  co_return co_await discovery::publish(client, *packet, clock);
}

boost::asio::awaitable<std::optional<Key>> resolve_invite_note(const discovery::Client* client, const Key& lookup_key,
                                                               runtime::Clock& clock) {
  const auto note_key = pellok_base::SecretKey::from_bytes(lookup_key);
  auto packet = co_await discovery::resolve(client, note_key.public_key().bytes(), clock);
  if (!packet) co_return std::nullopt;
  // A clock set before 1970 is clamped to 0; cast unclamped, the negative count would become a
  // huge number and let far-future notes through.
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(
                                    clock.wall_now().time_since_epoch()).count()));
  // The first comparison guards the unsigned subtraction: a note 5 microseconds old would
  // otherwise wrap to nearly 2^64 and be refused. A note exactly ten minutes ahead still passes.
  if (packet->timestamp() > now && packet->timestamp() - now > kFutureLimitMicros) co_return std::nullopt;
  auto info = pellok_dns::EndpointInfo::from_signed_packet(*packet);
  if (!info || !info->data.user_data) co_return std::nullopt;
  const std::string& text = info->data.user_data->str();
  if (!ascii(text)) co_return std::nullopt;
  auto host = invites::read_note_user_data(lookup_key, text);
  if (!host || !admission::valid_public_key(*host)) co_return std::nullopt;
  co_return host;
}

namespace {

enum class Wake { Timer, Changed, Ended };

boost::asio::awaitable<Wake> timer(runtime::Duration d, runtime::Clock& clock) {
  co_await runtime::sleep(d, clock);
  co_return Wake::Timer;
}

boost::asio::awaitable<Wake> changed(runtime::WatchReceiver<std::shared_ptr<const HostState>>& receiver) {
  const bool open = co_await receiver.changed();
  co_return open ? Wake::Changed : Wake::Ended;
}

boost::asio::awaitable<Wake> shut_down(runtime::CancellationToken token) {
  co_await token.cancelled();
  co_return Wake::Ended;
}

}  // namespace

boost::asio::awaitable<void> publish_notes(std::shared_ptr<EngineCore> core,
                                           std::shared_ptr<const discovery::Client> client, runtime::Clock& clock) {
  auto receiver = core->subscribe_state();
  std::set<Key> published;
  for (;;) {
    const std::uint64_t now = unix_seconds(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.wall_now().time_since_epoch())));
    // Expiry comes before the invites are collected, so a note whose invite has just run out is
    // withdrawn in this same pass.
    core->update_state([&](HostState& state) {
      const auto before = state.invites.size();
      state.expire(now);
      return state.invites.size() != before;
    });
    std::set<Key> current;
    for (const auto& invite : receiver.get_and_update()->invites) current.insert(invite.note_secret);
    bool all_ok = true;
    for (auto it = published.begin(); it != published.end();) {
      if (current.contains(*it)) {
        ++it;
        continue;
      }
      auto withdrawn = co_await publish_invite_note(client.get(), *it, core->public_key, false, clock);
      // A key leaves the set only once its withdrawal succeeded; after a failure it stays, and the
      // next pass tries again.
      if (withdrawn) {
        it = published.erase(it);
      } else {
        all_ok = false;
        ++it;
      }
    }
    for (const auto& lookup_key : current) {
      if (published.contains(lookup_key)) continue;
      auto live = co_await publish_invite_note(client.get(), lookup_key, core->public_key, true, clock);
      if (live) {
        published.insert(lookup_key);
      } else {
        all_ok = false;
      }
    }
    const auto wake = co_await runtime::select_random(timer(all_ok ? kRepublishAfter : kRetryAfter, clock),
                                                      changed(receiver), shut_down(core->shutdown));
    const Wake why = std::visit([](Wake w) { return w; }, wake);
    if (why == Wake::Ended) co_return;
    // Forgetting everything makes the next pass publish each live note anew. This needs all_ok:
    // after a failed withdrawal the set still holds the key to withdraw, and clearing it would
    // lose that.
    if (why == Wake::Timer && all_ok) published.clear();
  }
}

}  // namespace ambrel_core::notes
