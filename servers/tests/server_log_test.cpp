// The parts of a server's log: the level and destination its command line sets, failures said
// as counts, a budget of lines per period, the periodic report on the manual clock, and what the
// start-up line says of the certificate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "diagnostics/log.hpp"
#include "runtime/clock.hpp"
#include "servers/certificate_summary.hpp"
#include "servers/command_line.hpp"
#include "servers/server_log.hpp"
#include "test_ca/test_ca.hpp"

namespace servers {
namespace {

using namespace std::chrono_literals;

// The level and the sink belong to the whole process, so both are saved here and put back at the
// end; otherwise tests that run later would log at whatever the last case set.
TEST(ServerLog, TheLevelComesFromTheCommandLine) {
  const auto was = diagnostics::minimum_level();
  const auto sink = diagnostics::active_sink();
  const struct {
    std::vector<const char*> argv;
    bool starts;
    diagnostics::Level level;
  } cases[] = {
      {{"server", "--log-level", "debug"}, true, diagnostics::Level::Debug},
      {{"server", "--log-level=warning"}, true, diagnostics::Level::Warning},
      {{"server", "--log-level", "fault"}, true, diagnostics::Level::Fault},
      {{"server", "--log-level", "loud"}, false, diagnostics::Level::Info},
      {{"server", "--log-level", "INFO"}, false, diagnostics::Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    // Every case starts from Info, so no level carries over from the case before. It is also what
    // the two refused values are checked against: after "loud" or "INFO" the level must still be
    // this one.
    diagnostics::set_minimum_level(diagnostics::Level::Info);
    CommandLine line("server", "A server.", {log_level_option()});
    testing::internal::CaptureStderr();
    // Reading succeeds even for "loud": the value is judged only in start_log, which then returns
    // false, leaves exit status 2 and names the accepted levels on standard error.
    ASSERT_TRUE(line.read(static_cast<int>(c.argv.size()), c.argv.data()));
    EXPECT_EQ(start_log(line), c.starts);
    const auto said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(diagnostics::minimum_level(), c.level);
    EXPECT_EQ(line.exit_status(), c.starts ? 0 : 2);
    if (!c.starts) {
      EXPECT_NE(said.find("--log-level takes debug, info, notice, warning, error or fault"), std::string::npos) << said;
    }
  }
  // Without the option the level stays as it was (KR_LOG_LEVEL's, or info).
  diagnostics::set_minimum_level(diagnostics::Level::Notice);
  // Notice differs from the Info used in the loop, so a start_log that fell back to Info when the
  // option is absent would fail here.
  CommandLine line("server", "A server.", {log_level_option()});
  const char* none[] = {"server"};
  ASSERT_TRUE(line.read(1, none));
  EXPECT_TRUE(start_log(line));
  EXPECT_EQ(diagnostics::minimum_level(), diagnostics::Level::Notice);
  // Standard error is not the journal here (no JOURNAL_STREAM names it): messages go there.
  if (!diagnostics::standard_error_is_journal()) {
    EXPECT_EQ(diagnostics::active_sink(), diagnostics::LogSink::StandardError);
  }
  EXPECT_NE(line.usage().find("--log-level LEVEL"), std::string::npos);
  diagnostics::set_minimum_level(was);
  diagnostics::set_sink(sink);
}

TEST(ServerLog, FailuresAreSaidAsCountsByKind) {
  FailureCounts failures;
  EXPECT_EQ(failures.take(), "");
  for (int i = 0; i < 12; ++i) failures.count("TLS handshake failed");
  for (int i = 0; i < 3; ++i) failures.count("step deadline passed");
  EXPECT_EQ(failures.take(), "TLS handshake failed 12, step deadline passed 3");
  // The counts start again; the total does not.
  EXPECT_EQ(failures.take(), "");
  // Only one kind has failed since the last take, and the other is left out rather than said with
  // a zero. The total spans all the takes: 12 + 3 + 1 = 16.
  failures.count("step deadline passed");
  EXPECT_EQ(failures.take(), "step deadline passed 1");
  EXPECT_EQ(failures.total(), 16u);
}

TEST(ServerLog, ABudgetHoldsLinesBackForTheRestOfItsPeriod) {
  LineBudget budget(3);
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += budget.allow() ? 1 : 0;
  EXPECT_EQ(allowed, 3);
  // Ending a period returns how many lines it held back, here 10 asked - 3 allowed = 7, and makes
  // the full budget available again. The next period allows its single line, so it reports 0.
  EXPECT_EQ(budget.next_period(), 7u);
  EXPECT_TRUE(budget.allow());
  EXPECT_EQ(budget.next_period(), 0u);
}

TEST(ServerLog, DurationsAreSaidInTheirLargestUnitAndTheNext) {
  using namespace std::chrono;
  // Seconds are rounded to one decimal, but the unit is chosen from the unrounded span: 59,999 ms
  // is under a minute and so reads "60.0 s", not "1 min". From a minute up, a second unit of zero
  // is left out and anything smaller is cut off, as with the 59 s after 2 h 10 min. Days begin at
  // 48 hours; 220 hours are 9 days 4 h.
  const struct {
    runtime::Duration span;
    const char* said;
  } cases[] = {
      {milliseconds(0), "0.0 s"},
      {milliseconds(4'250), "4.2 s"},
      {milliseconds(59'999), "60.0 s"},
      {minutes(1), "1 min"},
      {minutes(5), "5 min"},
      {minutes(3) + seconds(5), "3 min 5 s"},
      {hours(2) + minutes(10) + seconds(59), "2 h 10 min"},
      {hours(47), "47 h"},
      {hours(48), "2 days"},
      {hours(24 * 9 + 4), "9 days 4 h"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_duration(c.span), c.said) << duration_cast<milliseconds>(c.span).count();
}

TEST(ServerLog, TheReportComesEveryPeriodOfTheClock) {
  runtime::ManualClock clock;
  runtime::ScopedClock scoped(clock);
  boost::asio::io_context io;
  int reports = 0;
  report_every(io, kReportPeriod, [&] { ++reports; });
  // Polling before the clock moves lets anything report_every has queued run at the starting time,
  // so the first period is measured from there.
  io.poll();
  clock.advance(kReportPeriod - 1s);
  io.poll();
  EXPECT_EQ(reports, 0);
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(reports, 1);
  // The clock moves one period at a time with a poll after each, so each report runs before the
  // next falls due: 1 + 1 + 1 = 3.
  clock.advance(kReportPeriod);
  io.poll();
  clock.advance(kReportPeriod);
  io.poll();
  EXPECT_EQ(reports, 3);
  EXPECT_GT(resident_kib(), 0u);
}

TEST(CertificateSummary, NamesAndExpiryOfTheFirstCertificate) {
  test_ca::TestCa ca;
  const auto issued = ca.issue({"localhost", "relay.example"}, {"127.0.0.1", "::1"});
  const auto summary = summarize_certificate(issued.chain_pem);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->names, (std::vector<std::string>{"localhost", "relay.example", "127.0.0.1", "::1"}));
  // The test authority's certificates are good for two days from an hour ago.
  const auto now = std::chrono::system_clock::now();
  // About 47 hours of validity remain, so the bounds of 24 and 72 hours leave wide room for a slow
  // run.
  EXPECT_GT(summary->expires, now + 24h);
  EXPECT_LT(summary->expires, now + 72h);
  EXPECT_FALSE(summary->expired(now));
  EXPECT_TRUE(summary->expired(now + 72h));
  const auto text = summary->text();
  // The names come in the order of the summary, DNS names before addresses; the check stops after
  // the first two digits of the year because the date changes with each run.
  EXPECT_EQ(text.rfind("for localhost, relay.example, 127.0.0.1, ::1, expires 20", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 4), " UTC") << text;
  // Nothing of the key, and nothing from what is no certificate.
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
  EXPECT_FALSE(summarize_certificate(issued.key_pem));
  EXPECT_FALSE(summarize_certificate("not a certificate"));
  EXPECT_FALSE(summarize_certificate_file("/nonexistent/chain.pem"));
}

}  // namespace
}  // namespace servers
