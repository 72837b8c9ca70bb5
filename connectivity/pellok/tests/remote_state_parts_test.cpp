// The passive parts of the remote-state actor, each driven with `now` against a scripted
// connection: hole punching's pacing, path opening's families and retries, where a datagram for
// the remote as a whole goes, and how a check of the selected path ends.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "datagram_routes.hpp"
#include "hole_punching.hpp"
#include "path_opening.hpp"
#include "scripted_connection.hpp"
#include "selection_check.hpp"
#include "socket_addr_convert.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedConnection;
using namespace remote_state;

// Every `now` in these tests is this instant plus an offset, so the tests need no sleeping and
// deadlines can be compared exactly, to the millisecond on either side.
const runtime::Instant kStart{std::chrono::hours(1)};

quic::Address addr6(const char* ip, std::uint16_t port = 7) {
  return quic::Address(boost::asio::ip::make_address(ip), port);
}
// An IPv4 peer as an IPv6 connection sees it.
quic::Address mapped4(const char* ip, std::uint16_t port = 7) { return quic::to_ipv6(addr6(ip, port)); }
// Only for literals that parse, since the result is dereferenced without a look.
SocketAddr sa(const char* text) { return *SocketAddr::parse(text); }

// The steps share one HolePunching and one connection, so each row depends on what the rows before
// it left behind: which candidates the last round had, when it started and what is scheduled. Rows
// can't be reordered or run alone.
TEST(HolePunching, ARoundWithTheSameCandidatesWaitsForTheIntervalAndOneThatCannotStartIsRetried) {
  struct Step {
    const char* what;
    runtime::Duration after;  // since the start
    std::set<SocketAddr> local;
    std::vector<quic::Address> remote;
    std::optional<quic::NatTraversalError> round_error;
    int rounds;                                 // started so far
    std::optional<runtime::Duration> deadline;  // since the start
  };
  const std::set<SocketAddr> lan = {sa("10.0.0.2:7")};
  const std::vector<quic::Address> theirs = {mapped4("192.0.2.1")};
  // Traced: the round at 0s leaves nothing scheduled. At 1s the same candidates only schedule a
  // round for one interval after that first one. At 2s a changed local address starts round 2, yet
  // the scheduled instant stays. At 10s the attempt fails, so the count stays at 2 and the
  // deadline becomes 10s plus the retry wait. At 20s round 3 starts, and again the pending
  // deadline is left alone.
  const std::vector<Step> steps = {
      {"the first round starts", 0s, lan, theirs, std::nullopt, 1, std::nullopt},
      {"the same candidates wait for the interval", 1s, lan, theirs, std::nullopt, 1, kHolepunchInterval},
      {"new local candidates start a round at once", 2s, {sa("10.0.0.3:7")}, theirs, std::nullopt, 2,
       kHolepunchInterval},
      {"too few addresses: tried again shortly", 10s, lan, {mapped4("192.0.2.9")},
       quic::NatTraversalError::NotEnoughAddresses, 2, 10s + kHolepunchRetry},
      {"once the interval passed the same candidates start a round", 20s, lan, {mapped4("192.0.2.9")},
       std::nullopt, 3, 10s + kHolepunchRetry},
  };
  ScriptedConnection conn(1);
  HolePunching punching;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The script has to be set before `punch`, which reads the remote's candidates and meets the
    // error within the call.
    conn.remote_candidates = s.remote;
    conn.round_error = s.round_error;
    punching.punch(conn, s.local, kStart + s.after);
    EXPECT_EQ(conn.rounds, s.rounds);
    // Both sides are optionals, so a row without a deadline also checks that nothing is scheduled,
    // not just that some value differs.
    EXPECT_EQ(punching.next_deadline(),
              s.deadline ? std::optional(kStart + *s.deadline) : std::optional<runtime::Instant>());
  }
  // The scheduled round is due at its deadline, once.
  EXPECT_FALSE(punching.take_due(kStart + 10s + kHolepunchRetry - 1ms));
  // Taking the due round consumes it: the deadline itself counts as due, 1ms earlier does not, and
  // afterwards nothing is left however late one asks. A caller that ignores a true result loses
  // that round.
  EXPECT_TRUE(punching.take_due(kStart + 10s + kHolepunchRetry));
  EXPECT_FALSE(punching.take_due(kStart + 1h));
  EXPECT_EQ(punching.next_deadline(), std::nullopt);
}

// The error here comes from asking for the remote's candidates, before any round is tried. That is
// why `round_attempts` is checked, and why no retry is scheduled. The same error from starting a
// round does schedule one, as the 10s step of the test above shows.
TEST(HolePunching, NothingStartsWhileTheRemoteHasNoCandidates) {
  ScriptedConnection conn(1);
  conn.remote_candidates_error = quic::NatTraversalError::NotEnoughAddresses;
  HolePunching punching;
  punching.punch(conn, {sa("10.0.0.2:7")}, kStart);
  EXPECT_EQ(conn.round_attempts, 0);
  EXPECT_EQ(punching.next_deadline(), std::nullopt);
}

// The family is taken from the address of the connection's path 0. An IPv6 connection can carry an
// IPv4 target in mapped form, while an IPv4 connection has no form for an IPv6 target, so nothing
// is opened and no error is raised.
TEST(PathOpening, ATargetGoesOnTheConnectionsFamilyOrNowhere) {
  struct Case {
    const char* what;
    quic::Side side;
    quic::Address first_path;  // the family of the connection
    TransportAddr target;
    std::optional<quic::Address> opened;
  };
  const EndpointId remote = testing::id_of(7);
  const auto relay = *RelayUrl::parse("https://relay.test/");
  MappedAddrs mapped;
  // The expected address comes from the same table that PathOpening is given below. The case
  // relies on the table giving one address for the same relay and endpoint each time it is asked.
  const auto relayed = mapped.relay_mapped_addr(relay, remote).socket_addr();
  const std::vector<Case> cases = {
      {"IPv4 on an IPv6 connection: mapped", quic::Side::Client, addr6("2001:db8::1"), sa("192.0.2.5:9"),
       mapped4("192.0.2.5", 9)},
      {"IPv4 on an IPv4 connection", quic::Side::Client, addr6("192.0.2.1"), sa("192.0.2.5:9"),
       addr6("192.0.2.5", 9)},
      {"IPv6 on an IPv4 connection: none", quic::Side::Client, addr6("192.0.2.1"), sa("[2001:db8::5]:9"),
       std::nullopt},
      {"a relay under its mapped address", quic::Side::Client, addr6("2001:db8::1"), TransportAddr(relay, remote),
       relayed},
      {"the accepting side opens none", quic::Side::Server, addr6("2001:db8::1"), sa("192.0.2.5:9"), std::nullopt},
  };
  // Each case gets its own connection and PathOpening, so the list of openings holds what this one
  // target caused and nothing from earlier rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConnection conn(1, c.side);
    conn.add_path(0, c.first_path);
    PathOpening opening(mapped);
    // The empty map says that no path is known yet, so a target can't be skipped for being open
    // already. Backup is passed to show below that the status reaches the connection unchanged.
    opening.open(conn, {}, c.target, quic::PathStatus::Backup, kStart);
    if (c.opened) {
      // This has to be an ASSERT, as the lines after it index the first element.
      ASSERT_EQ(conn.opens.size(), 1u);
      EXPECT_EQ(conn.opens[0].first, *c.opened);
      EXPECT_EQ(conn.opens[0].second, quic::PathStatus::Backup);
    } else {
      EXPECT_TRUE(conn.opens.empty());
    }
  }
}

// Two refusals are told apart: too many paths is a passing condition and the target is kept for
// later, while a failed validation drops the target. Only the first kind sets a deadline.
TEST(PathOpening, AKnownTargetIsLeftAndAnOpeningRefusedForWantOfSlotsIsRetriedOnce) {
  ScriptedConnection conn(1);
  conn.add_path(0, addr6("2001:db8::1"));
  PathOpening opening{MappedAddrs()};
  const TransportAddr known = sa("[2001:db8::2]:7");
  // The map names path 1 as already leading to the target, and that alone keeps the connection
  // from being asked.
  opening.open(conn, {{1, known}}, known, quic::PathStatus::Available, kStart);
  EXPECT_TRUE(conn.opens.empty());

  const TransportAddr full = sa("[2001:db8::3]:7");
  const TransportAddr broken = sa("[2001:db8::4]:7");
  // Refusals are keyed by the full address, port included, so the default port of `addr6` must
  // equal the 7 in the targets above.
  conn.open_refusals[addr6("2001:db8::3")] = quic::PathError::MaxPathsReached;
  conn.open_refusals[addr6("2001:db8::4")] = quic::PathError::ValidationFailed;
  opening.open(conn, {}, full, quic::PathStatus::Backup, kStart);
  opening.open(conn, {}, full, quic::PathStatus::Backup, kStart + 10ms);
  opening.open(conn, {}, broken, quic::PathStatus::Backup, kStart + 20ms);
  // Refused attempts are recorded too: two for the full target and one for the broken one. The
  // second attempt at 10ms is therefore not held back by the retry already waiting.
  EXPECT_EQ(conn.opens.size(), 3u);
  // The refusal at 10ms moves the deadline on from the one set at the start, and the refusal at
  // 20ms leaves it alone. Hence nothing is due one retry wait after the start, which is 10ms too
  // early.
  EXPECT_EQ(opening.next_deadline(), kStart + 10ms + kPathOpenRetry);
  EXPECT_TRUE(opening.take_due(kStart + kPathOpenRetry).empty());
  // `take_due` only hands back the targets and is given no connection. Opening them again is up to
  // the caller, who must do it now because they are no longer kept.
  const auto retried = opening.take_due(kStart + 10ms + kPathOpenRetry);
  ASSERT_EQ(retried.size(), 1u);  // once, and not the one refused for good
  EXPECT_EQ(retried.front(), full);
  EXPECT_EQ(opening.next_deadline(), std::nullopt);
  EXPECT_TRUE(opening.take_due(kStart + 1h).empty());
}

// The same datagram is routed three times, so the differences come from the selection and the
// known addresses alone. A selected path is used by itself even though three addresses are known.
TEST(DatagramRoutes, TheSelectedPathElseEveryKnownAddressButOurOwn) {
  PathStateMap known;
  const TransportAddr theirs = sa("192.0.2.5:7");
  const TransportAddr ours = sa("10.0.0.2:7");
  const TransportAddr relay(*RelayUrl::parse("https://relay.test/"), testing::id_of(7));
  // Our own address is put among the remote's on purpose. It can come up there when both ends
  // share an address on different private networks, and sending to it would not reach the remote.
  known.add_addrs({theirs, ours, relay}, AddrSource{AddrSource::Kind::App, {}}, kStart);
  const std::set<DirectAddr> own = {DirectAddr{sa("10.0.0.2:7"), DirectAddrType::Local}};
  SendDatagram datagram;
  datagram.contents = {0x40, 1, 2, 3};  // a short header: no handshake

  DatagramRoutes routes;
  const auto selected = routes.route(datagram, relay, own, known, kStart);
  ASSERT_EQ(selected.size(), 1u);
  ASSERT_NE(selected[0].relay(), nullptr);
  EXPECT_EQ(*selected[0].relay(), (RelayPath{relay.relay()->url, relay.relay()->endpoint}));

  const auto spread = routes.route(datagram, std::nullopt, own, known, kStart);
  std::set<std::string> kinds;
  for (const auto& p : spread) kinds.insert(p.ip() ? p.ip()->remote.to_string() : "relay");
  EXPECT_EQ(kinds, (std::set<std::string>{"192.0.2.5:7", "relay"}));

  // With neither a selection nor a known address the result is simply empty, so the caller has to
  // handle a datagram that goes nowhere.
  EXPECT_TRUE(routes.route(datagram, std::nullopt, own, PathStateMap(), kStart).empty());
}

// One connection with a path to the selected address (0), one to another direct address (1)
// and one through a relay (2), as the actor registered them; each path has received a few
// packets.
struct CheckedConnection {
  static inline const TransportAddr kSelected = sa("192.0.2.1:7");
  static inline const TransportAddr kOther = sa("192.0.2.2:7");
  static inline const TransportAddr kRelay{*RelayUrl::parse("https://relay.test/"), testing::id_of(7)};

  // The connection is shared with its entry, so changes a test makes through `conn` are what
  // SelectionCheck sees through `entries`. The packet counts start at different values above zero,
  // so only growth during a check can pass for hearing something.
  explicit CheckedConnection(std::uint64_t id = 1) : conn(std::make_shared<ScriptedConnection>(id)) {
    conn->add_path(0, mapped4("192.0.2.1"));
    conn->add_path(1, mapped4("192.0.2.2"));
    conn->add_path(2, addr6("fd00::1"));
    conn->stats[0].received_packets = 10;
    conn->stats[1].received_packets = 5;
    conn->stats[2].received_packets = 7;
    entries.emplace(id,
                    ConnectionEntry{conn, PathWatcherWriter(), {{0, kSelected}, {1, kOther}, {2, kRelay}}});
  }
  // Valid because the constructor puts in exactly one entry and the tests here never remove it.
  ConnectionEntry& entry() { return entries.begin()->second; }

  std::shared_ptr<ScriptedConnection> conn;
  ConnectionEntries entries;
};

// A check notes the packet counts at its start and compares them at the end. Growth on the
// selected path answers it at once. Otherwise it runs until due, and then a dial or growth on the
// other direct path decides what the silence means.
TEST(SelectionCheck, HowACheckEnds) {
  using End = SelectionCheck::End;
  struct Case {
    const char* what;
    bool dialled;
    std::uint64_t selected_hears;  // packets on the selected path during the check
    std::uint64_t other_hears;     // on the other direct path
    std::uint64_t relay_hears;     // on the relay path
    bool closes;                   // the connection is gone by the end
    bool moves;                    // the selection moved meanwhile
    runtime::Duration looked_at;   // since the start
    std::optional<End> end;
    bool silent;  // afterwards: the connection as a whole
    bool quiet;   // the selected path on it
  };
  const auto due = kSelectedPathAnswerWait;
  // Traced for "heard elsewhere": path 1 goes from 5 to 7 while path 0 stays at 10, so the remote
  // lives and only the selected path is marked quiet. With no growth at all, a dial marks the
  // whole connection silent, but a check without a dial marks nothing, since an idle remote looks
  // the same.
  const std::vector<Case> cases = {
      {"not due, nothing heard", false, 0, 0, 0, false, false, due - 1ms, std::nullopt, false, false},
      {"an answer ends it before it is due", false, 1, 0, 0, false, false, 0s, End::Answered, false, false},
      {"an answer counts on a dial too", true, 1, 3, 0, false, false, due, End::Answered, false, false},
      {"nothing heard anywhere teaches nothing", false, 0, 0, 0, false, false, due, End::Unheard, false,
       false},
      {"a dial's check that hears nothing finds the remote silent", true, 0, 0, 0, false, false, due,
       End::RemoteSilent, true, true},
      {"what the relay path hears does not count", true, 0, 0, 4, false, false, due, End::RemoteSilent, true,
       true},
      {"heard elsewhere: the path went quiet", false, 0, 2, 0, false, false, due, End::PathQuiet, false,
       true},
      {"heard elsewhere on a dial: the path went quiet", true, 0, 2, 0, false, false, due, End::PathQuiet,
       false, true},
      {"every connection checked has closed", true, 0, 0, 0, true, false, due, End::Closed, false, false},
      {"the selection moved", true, 0, 0, 0, false, true, due, End::Moved, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CheckedConnection checked;
    SelectionCheck check;
    ASSERT_TRUE(check.start(CheckedConnection::kSelected, c.dialled, checked.entries, kStart));
    // The other direct path is pinged as well, because only an answer there can tell a quiet path
    // from a silent remote.
    EXPECT_EQ(checked.conn->pings, (std::vector<quic::PathId>{0, 1}));  // not the relay path
    EXPECT_EQ(check.next_deadline(), kStart + due);
    // The counts may grow only after `start`, which takes the baseline. Raised earlier, they would
    // be part of it and count as nothing heard.
    checked.conn->stats[0].received_packets += c.selected_hears;
    checked.conn->stats[1].received_packets += c.other_hears;
    checked.conn->stats[2].received_packets += c.relay_hears;
    // Set after `start` too, since no check starts on a connection that is already gone.
    checked.conn->is_alive = !c.closes;
    const auto selected =
        c.moves ? std::optional(CheckedConnection::kOther) : std::optional(CheckedConnection::kSelected);
    EXPECT_EQ(check.take_end(selected, checked.entries, kStart + c.looked_at), c.end);
    // An end clears the deadline, while a check that is not over keeps the one it had.
    EXPECT_EQ(check.next_deadline(), c.end ? std::nullopt : std::optional(kStart + due));
    // Revived so that the questions below are put to a live connection and their answers come from
    // what the check recorded.
    checked.conn->is_alive = true;
    EXPECT_EQ(check.is_silent(1, checked.entry()), c.silent);
    EXPECT_EQ(check.is_quiet(1, checked.entry(), CheckedConnection::kSelected), c.quiet);
    // Quietness belongs to the checked path alone, even when the connection as a whole is silent.
    EXPECT_FALSE(check.is_quiet(1, checked.entry(), CheckedConnection::kOther));
  }
}

// Each check that starts pings both direct paths, so two more pings mean a new check and an
// unchanged total means the running one went on. A dial does not join a check begun without one,
// because it is owed the full wait from its own start: 200ms plus the wait.
TEST(SelectionCheck, OneCheckRunsAtATimeAndADialCountsFromItself) {
  struct Step {
    const char* what;
    runtime::Duration at;  // since the start
    TransportAddr path;
    bool dialled;
    std::size_t pings;                          // in all, so far
    std::optional<runtime::Duration> deadline;  // since the start
  };
  const auto wait = kSelectedPathAnswerWait;
  const std::vector<Step> steps = {
      {"a check starts", 0ms, CheckedConnection::kSelected, false, 2, wait},
      {"one asked again goes on", 100ms, CheckedConnection::kSelected, false, 2, wait},
      {"a dial starts its own", 200ms, CheckedConnection::kSelected, true, 4, 200ms + wait},
      {"a dial's check goes on for the next dial", 300ms, CheckedConnection::kSelected, true, 4,
       200ms + wait},
      {"and for what is not a dial", 400ms, CheckedConnection::kSelected, false, 4, 200ms + wait},
      {"a check of another path replaces it", 500ms, CheckedConnection::kOther, false, 6, 500ms + wait},
  };
  CheckedConnection checked;
  SelectionCheck check;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // True means that a check of this path is running, whether this call started it or found it,
    // so callers can't use it to tell the two apart.
    EXPECT_TRUE(check.start(s.path, s.dialled, checked.entries, kStart + s.at));
    EXPECT_EQ(checked.conn->pings.size(), s.pings);
    EXPECT_EQ(check.next_deadline(), kStart + *s.deadline);
  }
  // What ends it early: the next packet on the checked path, counted from now.
  checked.conn->stats[1].received_packets = 9;
  // The last step left the other path under check, hence path 1. The count to wait beyond is the
  // present 9, not the 5 from when the check began, so a packet that came in between does not end
  // the wait.
  const auto awaited = check.awaited_answers(checked.entries);
  ASSERT_EQ(awaited.size(), 1u);
  EXPECT_EQ(awaited[0].connection, checked.conn);
  EXPECT_EQ(awaited[0].path, 1u);
  EXPECT_EQ(awaited[0].received, 9u);
}

// The third row registers path 5, which the connection doesn't have, so registration alone is not
// enough. In the first row a live direct path exists, yet it is not pinged, as it would only serve
// a check of the selected one.
TEST(SelectionCheck, NoneStartsWithoutALiveConnectionOnThePath) {
  struct Case {
    const char* what;
    bool alive;
    std::map<quic::PathId, TransportAddr> paths;
  };
  const std::vector<Case> cases = {
      {"no path to it", true, {{1, CheckedConnection::kOther}}},
      {"the connection is gone", false, {{0, CheckedConnection::kSelected}}},
      {"the path is registered but gone from the connection", true, {{5, CheckedConnection::kSelected}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CheckedConnection checked;
    checked.conn->is_alive = c.alive;
    checked.entry().paths = c.paths;
    SelectionCheck check;
    EXPECT_FALSE(check.start(CheckedConnection::kSelected, true, checked.entries, kStart));
    EXPECT_EQ(check.next_deadline(), std::nullopt);
    EXPECT_TRUE(check.awaited_answers(checked.entries).empty());
    // Even an hour later there is no end to take, so a caller must act on the false from `start`
    // and not wait for a result.
    EXPECT_EQ(check.take_end(CheckedConnection::kSelected, checked.entries, kStart + 1h), std::nullopt);
    EXPECT_TRUE(checked.conn->pings.empty());
  }
}

// Every row runs a dial's check to its end first and then applies `then`. Without packets
// elsewhere the connection ends up silent, with three of them only the path is quiet. Both marks
// hang on the count of the quiet path, so a packet on path 1 lifts neither.
TEST(SelectionCheck, ASilenceLastsUntilTheConnectionHearsOnTheQuietPath) {
  using Then = std::function<void(CheckedConnection&, SelectionCheck&)>;
  struct Case {
    const char* what;
    std::uint64_t other_hears;  // during the check: 0 leaves the connection silent as a whole
    Then then;
    bool silent;
    bool quiet;
  };
  const std::vector<Case> cases = {
      {"silent until it hears", 0, [](CheckedConnection&, SelectionCheck&) {}, true, true},
      {"a packet on the quiet path ends it", 0,
       [](CheckedConnection& c, SelectionCheck&) { c.conn->stats[0].received_packets += 1; }, false, false},
      {"a packet elsewhere does not", 0,
       [](CheckedConnection& c, SelectionCheck&) { c.conn->stats[1].received_packets += 1; }, true, true},
      {"quiet until it hears", 3, [](CheckedConnection&, SelectionCheck&) {}, false, true},
      {"a quiet path that goes ends it", 3,
       [](CheckedConnection& c, SelectionCheck&) { c.entry().paths.erase(0); }, false, false},
      {"a closed connection is forgotten", 0, [](CheckedConnection&, SelectionCheck& s) { s.forget(1); },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CheckedConnection checked;
    SelectionCheck check;
    ASSERT_TRUE(check.start(CheckedConnection::kSelected, true, checked.entries, kStart));
    checked.conn->stats[1].received_packets += c.other_hears;
    // The end must be taken before `then` runs, since the marks are set here and not when the
    // deadline passes.
    ASSERT_TRUE(
        check.take_end(CheckedConnection::kSelected, checked.entries, kStart + kSelectedPathAnswerWait));
    c.then(checked, check);
    EXPECT_EQ(check.is_silent(1, checked.entry()), c.silent);
    EXPECT_EQ(check.is_quiet(1, checked.entry(), CheckedConnection::kSelected), c.quiet);
  }
}

TEST(SelectionCheck, ASilentConnectionTakesNoPartInTheNextCheck) {
  CheckedConnection checked;
  SelectionCheck check;
  ASSERT_TRUE(check.start(CheckedConnection::kSelected, true, checked.entries, kStart));
  ASSERT_EQ(check.take_end(CheckedConnection::kSelected, checked.entries, kStart + kSelectedPathAnswerWait),
            SelectionCheck::End::RemoteSilent);
  // An hour changes nothing: silence is not timed. With its only connection silent the check has
  // nobody to ask and refuses, though the connection is still alive.
  EXPECT_FALSE(check.start(CheckedConnection::kSelected, true, checked.entries, kStart + 1h));
  checked.conn->stats[0].received_packets += 1;  // it hears from the remote again
  // One packet on path 0 is enough to lift the silence and let the connection be checked again.
  EXPECT_TRUE(check.start(CheckedConnection::kSelected, true, checked.entries, kStart + 1h));
}

}  // namespace
}  // namespace pellok
