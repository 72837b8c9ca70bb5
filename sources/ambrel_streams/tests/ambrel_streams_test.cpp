/*
 * Checks that both operations of the stock test value throw and leave an issue behind, and that
 * media sessions compare by the order of their flows.
 */
#include "ambrel_streams/ambrel_streams.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "coroutine_harness/coroutine_harness.hpp"
#include "dependencies/dependencies.hpp"
#include "dependencies/unimplemented.hpp"
#include "diagnostics/issue.hpp"

namespace ambrel_streams {
namespace {

TEST(AmbrelStreamsTest, TheTestValueReportsAndFails) {
  dependencies::TestScope scope;
  diagnostics::IssueCapture issues;
  boost::asio::io_context io;
  const auto client = dependencies::get<AmbrelStreamsClient>();
  const auto host = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 1));
  // A plain try and catch rather than EXPECT_THROW, since the operation's name is read from the
  // exception; ADD_FAILURE is reached only if nothing is thrown.
  try {
    coroutine_harness::drive(io, client->openMedia(host, 5900, 2));
    ADD_FAILURE();
  } catch (const dependencies::UnimplementedOperation& e) {
    EXPECT_EQ(e.operation(), "openMedia");
  }
  EXPECT_THROW(coroutine_harness::drive(io, client->open(host, 22)), dependencies::UnimplementedOperation);
  EXPECT_TRUE(issues.contains("Unimplemented: 'AmbrelStreamsClient.open'"));
  EXPECT_TRUE(issues.contains("Unimplemented: 'AmbrelStreamsClient.openMedia'"));
  // The same descriptors in another order make a different session.
  EXPECT_NE((AmbrelMediaStreams{3, {4, 5}}), (AmbrelMediaStreams{3, {5, 4}}));
}

}  // namespace
}  // namespace ambrel_streams
