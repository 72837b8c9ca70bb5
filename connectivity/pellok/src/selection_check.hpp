// Checks of one remote's selected path, and the connections they found silent.
//
// A connection only learns that its remote is gone when its idle timeout passes. Until then its
// path stays selected and a new dial's packets all go there: a remote that restarted on new
// addresses is not reached. So a dial pings the selected path on every connection that has it;
// when none of them has heard anything on it by kSelectedPathAnswerWait, those connections count
// as silent (out of selection and hole punching until they hear from the remote again), the
// selection is dropped so that datagrams go to every known address, and the remote's addresses
// are looked up again.
//
// The same check runs before selection closes a surplus direct path while keeping its selection:
// the path kept may be the one that died (the remote's address was replaced, and the new path
// goes to its new address), and the last live path would go as surplus. Each check also pings the
// connections' other direct paths. As soon as the selected path answers the surplus paths are
// closed. When it does not, but a connection heard on another direct path meanwhile, only the
// quiet path is passed over on that connection (its remote is alive elsewhere) and selection
// moves off it. While checks hear nothing anywhere the surplus paths stay, and the connection's
// own per-path idle timeout may take the quiet path meanwhile. (A dial's check that hears
// nothing still counts such a connection silent as a whole.)
//
// Only what a connection received on its paths to the selected address counts as its answer:
// what its other paths receive may come from elsewhere (through a relay, say, from whoever holds
// the remote's key now).
//
// A passive part: no clock (callers pass `now`), nothing it waits for; it pings only the
// connections it is given. One check runs at a time. Threads: one owner (the remote's actor).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "connection_entry.hpp"
#include "runtime/clock.hpp"

namespace pellok {

namespace remote_state {
// How long a check gives the connections on the selected path to answer its pings (it ends as
// soon as one did).
inline constexpr auto kSelectedPathAnswerWait = std::chrono::seconds(1);
}  // namespace remote_state

class SelectionCheck {
 public:
  // How a check ended, and what the actor does then.
  enum class End : std::uint8_t {
    Moved,         // the selection moved meanwhile: the check has nothing to tell
    Answered,      // a connection heard on the selected path: the selection holds
    Unheard,       // the connections checked heard nothing anywhere: nothing was learnt
    Closed,        // every connection checked has closed: nothing was learnt either
    PathQuiet,     // the path went quiet on connections that heard on another direct path: they
                   // pass it over, and the selection is dropped
    RemoteSilent,  // besides, a connection heard nothing at all: the selection is dropped and
                   // the remote's addresses are looked up again
  };

  // A path whose next packet ends the running check early, with what it had received when the
  // caller asked.
  struct AwaitedAnswer {
    std::shared_ptr<RemoteConnection> connection;
    quic::PathId path = 0;
    std::uint64_t received = 0;
  };

  // Starts a check of `selected`, pinging it and the other direct paths on every live connection
  // that has it and is not silent; a dial (`dialled`) asks for one. A check that runs on
  // `selected` already goes on unless a dial comes while it was not a dial's: a dial's check
  // counts from the dial, as what arrived before may have come before the remote went. Returns
  // whether a check runs: none starts when no connection has that path.
  bool start(const TransportAddr& selected, bool dialled, const ConnectionEntries& connections,
             runtime::Instant now);

  // When the running check is due; none without one.
  [[nodiscard]] std::optional<runtime::Instant> next_deadline() const;
  // The paths to the checked address on the live connections the running check pinged; none
  // without a check.
  [[nodiscard]] std::vector<AwaitedAnswer> awaited_answers(const ConnectionEntries& connections) const;
  // How the running check ended, once it is due at `now` or one of its connections heard on the
  // checked path; it is then taken and the silences it found recorded. None before, or without
  // a check. `selected` is the selection now.
  std::optional<End> take_end(const std::optional<TransportAddr>& selected,
                              const ConnectionEntries& connections, runtime::Instant now);

  // Whether connection `id` as a whole is passed over: a check found it heard nothing at all, and
  // it has heard nothing on the quiet path since.
  bool is_silent(std::uint64_t id, const ConnectionEntry& entry);
  // Whether the connection's path to `addr` went quiet while the connection heard elsewhere (or
  // the connection is silent as a whole with `addr` its quiet path).
  bool is_quiet(std::uint64_t id, const ConnectionEntry& entry, const TransportAddr& addr);
  // Connection `id` has closed: its silence goes.
  void forget(std::uint64_t id);

 private:
  struct Running {
    runtime::Instant due;
    TransportAddr path;
    // What each connection pinged had received on the path, and on each of its other direct
    // paths, when the check began.
    std::map<std::uint64_t, std::uint64_t> heard;
    std::map<std::uint64_t, std::map<quic::PathId, std::uint64_t>> elsewhere;
    bool dialled = false;  // a connection that heard nothing at all is silent as a whole
  };
  // A connection a check found silent on the path that went quiet: what it had received on it
  // then, and whether it heard nothing on its other paths either.
  struct Silence {
    TransportAddr path;
    std::uint64_t received = 0;
    bool whole_connection = true;
  };

  bool silence_holds(std::uint64_t id, const ConnectionEntry& entry);
  [[nodiscard]] bool heard_on_checked(const ConnectionEntries& connections) const;

  std::optional<Running> running_;
  std::map<std::uint64_t, Silence> silent_;
};

}  // namespace pellok
