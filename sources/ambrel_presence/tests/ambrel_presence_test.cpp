/*
 * Checks that every operation of the presence client's test value both gives its default answer
 * and reports its own name as unimplemented.
 */
#include "ambrel_presence/ambrel_presence.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "coroutine_harness/coroutine_harness.hpp"
#include "dependencies/dependencies.hpp"
#include "diagnostics/issue.hpp"

namespace ambrel_presence {
namespace {

TEST(AmbrelPresenceTest, TheTestValueReportsAndAnswersTheDefaults) {
  dependencies::TestScope scope;
  diagnostics::IssueCapture issues;
  boost::asio::io_context io;
  const auto client = dependencies::get<AmbrelPresenceClient>();
  // Any well-formed address will do, as the test value ignores it; this one comes from 32 bytes of
  // 1.
  const auto host = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 1));
  EXPECT_FALSE(coroutine_harness::drive(io, client->isOnline(host)));
  EXPECT_FALSE(client->thisHost());
  auto paths = client->paths(host);
  // An empty next() is the end of the stream, not a "no path" element, which would arrive as a
  // filled outer optional.
  EXPECT_FALSE(coroutine_harness::drive(io, paths.next()));
  for (const char* op : {"isOnline", "thisHost", "paths"})
    EXPECT_TRUE(issues.contains(std::string("Unimplemented: 'AmbrelPresenceClient.") + op + "'")) << op;
}

}  // namespace
}  // namespace ambrel_presence
