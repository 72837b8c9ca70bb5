// The table of connections before authentication, over real sockets (socket pairs): a connection
// gives way through its own entry, never through a descriptor number that a newer connection
// may have taken, and a silent connection whose first bytes wait unread counts as having spoken.
#include "servers/pending_table.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

namespace servers {
namespace {

// Both ends of a connected socket pair, closed at the end unless closed before.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd.data()), 0) << errno; }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  void close_server_end() {
    ::close(fd[0]);
    fd[0] = -1;
  }
  [[nodiscard]] int server() const { return fd[0]; }
  [[nodiscard]] int client() const { return fd[1]; }
  // Whether the server end still carries bytes both ways (neither shut down nor closed).
  [[nodiscard]] bool open_both_ways() const {
    char byte = 'x';
    if (::send(fd[1], &byte, 1, MSG_NOSIGNAL) != 1) return false;
    if (::recv(fd[0], &byte, 1, MSG_DONTWAIT) != 1) return false;
    return ::send(fd[0], &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(fd[1], &byte, 1, MSG_DONTWAIT) == 1;
  }
  std::array<int, 2> fd{-1, -1};
};

TEST(PendingTable, AConnectionGivesWayThroughItsOwnEntry) {
  PendingTable table(1);
  std::vector<std::string> gave_way;

  // A connection that has spoken, whose socket is closed while its entry is still there (a TLS
  // handshake that fails closes its stream before the connection's coroutine ends).
  Pair first;
  auto first_ticket = table.enter(first.server(), [&] { gave_way.push_back("first"); });
  first_ticket.heard();
  const int number = first.server();
  first.close_server_end();

  // A newer connection takes the same descriptor number, and the first gives way to it.
  Pair second;
  ASSERT_EQ(second.server(), number) << "the system handed out another number: nothing to show";
  auto second_ticket = table.enter(second.server(), [&] { gave_way.push_back("second"); });

  EXPECT_EQ(gave_way, std::vector<std::string>{"first"});
  EXPECT_EQ(table.gave_way(), 1u);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(second.open_both_ways()) << "the newer connection was shut down in the older one's place";

  // The first one's ticket leaving later changes nothing for the second.
  first_ticket.done();
  EXPECT_EQ(table.size(), 1u);
  second_ticket.done();
  EXPECT_EQ(table.size(), 0u);
}

TEST(PendingTable, BytesWaitingUnreadCountAsSpoken) {
  // Each case: which of two silent connections have bytes waiting; which gives way to a third.
  const struct {
    const char* what;
    bool waiting[2];
    const char* gives_way;
  } cases[] = {
      {"both silent: the oldest", {false, false}, "0"},
      {"the oldest has sent: the next", {true, false}, "1"},
      {"both have sent: the oldest of all", {true, true}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PendingTable table(2);
    Pair pairs[3];
    std::string gave_way;
    std::vector<PendingTable::Ticket> tickets;
    for (int i = 0; i < 2; ++i) {
      tickets.push_back(table.enter(pairs[i].server(), [&gave_way, i] { gave_way += std::to_string(i); }));
      if (c.waiting[i]) {
        ASSERT_EQ(::send(pairs[i].client(), "h", 1, MSG_NOSIGNAL), 1);
      }
    }
    EXPECT_EQ(table.spoken(), static_cast<std::size_t>(c.waiting[0] + c.waiting[1]));
    tickets.push_back(table.enter(pairs[2].server(), [&gave_way] { gave_way += "2"; }));
    EXPECT_EQ(gave_way, c.gives_way);
    EXPECT_EQ(table.size(), 2u);
  }
}

TEST(PendingTable, ATicketOutlivesItsTable) {
  Pair pair;
  PendingTable::Ticket ticket;
  {
    PendingTable table(1);
    ticket = table.enter(pair.server(), [] {});
  }
  ticket.heard();
  ticket.done();
}

}  // namespace
}  // namespace servers
