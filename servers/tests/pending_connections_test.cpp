// Which pending connection gives way to a new one: the oldest silent one, else the oldest; and
// which are silent, the ones the caller asks about before it admits into a full list.
#include "servers/pending_connections.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace servers {
namespace {

TEST(PendingConnections, TheOldestSilentOneGivesWayElseTheOldest) {
  // Each step: "+N" admits N (and says who gave way), "hN" hears from N, "-N" lets N leave.
  using Ids = std::vector<PendingConnections::Id>;
  const std::nullopt_t none = std::nullopt;
  const struct {
    const char* what;
    std::vector<std::string> steps;
    std::vector<std::optional<PendingConnections::Id>> gave_way;  // one per "+"
    Ids silent;                                                   // after the steps, oldest first
    std::size_t size;
  } cases[] = {
      {"room for all", {"+1", "+2"}, {none, none}, {1, 2}, 2},
      {"the oldest silent one", {"+1", "+2", "+3", "+4"}, {none, none, none, 1}, {2, 3, 4}, 3},
      {"one that spoke stays", {"+1", "+2", "+3", "h1", "+4", "+5"}, {none, none, none, 2, 3}, {4, 5}, 3},
      {"all spoke: the oldest", {"+1", "+2", "+3", "h1", "h2", "h3", "+4"}, {none, none, none, 1}, {4}, 3},
      {"one that left makes room", {"+1", "+2", "+3", "-2", "+4"}, {none, none, none, none}, {1, 3, 4}, 3},
      {"the newcomer is silent too", {"+1", "+2", "+3", "h1", "h2", "h3", "+4", "+5"}, {none, none, none, 1, 4},
       {5}, 3},
      {"hearing or leaving an unknown one changes nothing", {"+1", "+2", "+3", "h7", "-7", "+4"},
       {none, none, none, 1}, {2, 3, 4}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PendingConnections pending(3);
    std::vector<std::optional<PendingConnections::Id>> gave_way;
    for (const auto& step : c.steps) {
      const auto id = static_cast<PendingConnections::Id>(std::stoul(step.substr(1)));
      if (step[0] == '+') gave_way.push_back(pending.admit(id));
      if (step[0] == 'h') pending.heard(id);
      if (step[0] == '-') pending.leave(id);
    }
    EXPECT_EQ(gave_way, c.gave_way);
    EXPECT_EQ(pending.silent(), c.silent);
    EXPECT_EQ(pending.size(), c.size);
    EXPECT_EQ(pending.full(), c.size == 3);
  }
}

}  // namespace
}  // namespace servers
