/*
 * Checks where a log message ends up and what text it carries: held in memory by a LogCapture, or
 * written to standard error. A capture records for as long as it is in scope, and the tests then
 * compare its entries with the expected text. The minimum level, the sink and JOURNAL_STREAM
 * outlive a single test, so a test that changes one saves the old value first and puts it back at
 * the end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"

namespace {

using diagnostics::Level;
using diagnostics::LogCapture;
using diagnostics::Logger;

const Logger kLog{"com.brevanolt.kestrune", "Ambrel"};

TEST(DiagnosticsLog, CaptureRecordsLevelCategoryAndFormattedMessage) {
  LogCapture capture;
  kLog.error("Ambrel could not host: {}", "address in use");
  kLog.notice("Session to port {} opened by group {}", 8080, "00112233aabbccdd");
  kLog.debug("debug {}", 1);  // recorded even below the minimum level

  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, Level::Error);
  EXPECT_EQ(entries[0].subsystem, "com.brevanolt.kestrune");
  EXPECT_EQ(entries[0].category, "Ambrel");
  EXPECT_EQ(entries[0].message, "Ambrel could not host: address in use");
  EXPECT_EQ(entries[1].level, Level::Notice);
  EXPECT_EQ(entries[1].message, "Session to port 8080 opened by group 00112233aabbccdd");
  EXPECT_EQ(entries[2].level, Level::Debug);
  EXPECT_TRUE(capture.contains(Level::Error, "could not host"));
  EXPECT_FALSE(capture.contains(Level::Warning, "could not host"));
  capture.clear();
  EXPECT_TRUE(capture.entries().empty());
}

TEST(DiagnosticsLog, PrivateArgumentsAreNeverPrinted) {
  LogCapture capture;
  const std::string secret = "hunter2";
  kLog.info("signed in as {} with {}", "alice", diagnostics::Private{secret});
  // The format spec is accepted but has no effect: a width of 20 would pad ordinary text, yet the
  // result is the bare nine-character "<private>".
  kLog.info("{:>20}", diagnostics::Private{12345});
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "signed in as alice with <private>");
  EXPECT_EQ(messages[1], "<private>");
  EXPECT_EQ(fmt::format("{}", diagnostics::Private{secret}), "<private>");
}

TEST(DiagnosticsLog, CapturesNestAndTheInnermostRecords) {
  LogCapture outer;
  kLog.info("one");
  {
    LogCapture inner;
    // Only the innermost live capture records this, so outer must not see it; once inner is
    // destroyed at the closing brace, "three" goes to outer again.
    kLog.info("two");
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"two"});
  }
  kLog.info("three");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"one", "three"}));
}

TEST(DiagnosticsLog, CaptureTakesMessagesFromEveryThread) {
  LogCapture capture;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each worker builds its own Logger while the capture lives on the main thread's stack, so
      // recording must not be tied to the thread that made the capture.
      const Logger log{"test", "thread"};
      for (int i = 0; i < kEach; ++i) log.info("thread {} message {}", t, i);
    });
  for (auto& th : threads) th.join();
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread's messages keep their order.
  std::vector<int> next(kThreads, 0);
  // next[t] is the message number expected from thread t: after "thread 2 message 0", next[2] is
  // 1. Threads may interleave freely, since only the order within one thread is compared.
  for (const auto& e : entries) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(e.message.c_str(), "thread %d message %d", &t, &i), 2);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
  }
}

TEST(DiagnosticsLog, StandardErrorCarriesLevelCategoryAndMessage) {
  if (diagnostics::active_sink() != diagnostics::LogSink::StandardError) GTEST_SKIP() << "journal in use";
  const Level was = diagnostics::minimum_level();
  diagnostics::set_minimum_level(Level::Info);
  // Standard error stays redirected until GetCapturedStderr, so the checks in between are EXPECTs:
  // an ASSERT would return early and leave both the redirection and the changed minimum level in
  // place.
  testing::internal::CaptureStderr();
  kLog.warning("disk {} full", "/var");
  kLog.debug("hidden below the minimum level");
  {
    LogCapture pass(/*pass_through=*/true);
    kLog.error("seen twice");
    EXPECT_EQ(pass.messages(), std::vector<std::string>{"seen twice"});
  }
  {
    LogCapture swallow;
    kLog.error("swallowed");
  }
  const std::string out = testing::internal::GetCapturedStderr();
  diagnostics::set_minimum_level(was);
  EXPECT_NE(out.find("warning [com.brevanolt.kestrune:Ambrel] disk /var full\n"), std::string::npos) << out;
  // The level name is padded to the seven characters of "warning", so "error" is followed by three
  // spaces before the bracket.
  EXPECT_NE(out.find("error   [com.brevanolt.kestrune:Ambrel] seen twice\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  EXPECT_EQ(out.find("swallowed"), std::string::npos) << out;
}

TEST(DiagnosticsLog, LevelNames) {
  const std::pair<Level, const char*> names[] = {{Level::Debug, "debug"},   {Level::Info, "info"},
                                                 {Level::Notice, "notice"}, {Level::Warning, "warning"},
                                                 {Level::Error, "error"},   {Level::Fault, "fault"}};
  for (const auto& [level, name] : names) {
    EXPECT_EQ(diagnostics::to_string(level), name);
    EXPECT_EQ(fmt::format("{}", level), name);
    EXPECT_EQ(diagnostics::level_named(name), level);
  }
  for (const char* other : {"", "Info", "warn", "info ", "verbose"}) EXPECT_EQ(diagnostics::level_named(other), std::nullopt);
}

// A service that systemd started with its standard error in the journal is told so by
// JOURNAL_STREAM, the device and inode of that stream; a program whose standard error was sent
// elsewhere (its log file) keeps the variable it inherited, which then names another stream.
TEST(DiagnosticsLog, StandardErrorIsTheJournalOnlyWhenJournalStreamNamesIt) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const char* was = std::getenv("JOURNAL_STREAM");
  // Copied, because setenv and unsetenv below may invalidate the pointer from getenv; afterwards
  // was is only compared with null, to tell an unset variable from an empty one.
  const std::string kept = was != nullptr ? was : "";
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false},
      {"", false},
      {"0:0", false},
      {"garbage", false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value == nullptr ? "(unset)" : value);
    if (value == nullptr) {
      ::unsetenv("JOURNAL_STREAM");
    } else {
      ::setenv("JOURNAL_STREAM", value, 1);
    }
    // The answer has to follow the variable as it changes within one process; a result cached from
    // the first call would fail the later check for true.
    EXPECT_EQ(diagnostics::standard_error_is_journal(), expected);
  }
  ::setenv("JOURNAL_STREAM", mine.c_str(), 1);
  EXPECT_TRUE(diagnostics::standard_error_is_journal());
  ::setenv("JOURNAL_STREAM", (mine + "x").c_str(), 1);
  EXPECT_FALSE(diagnostics::standard_error_is_journal());
  if (was != nullptr) {
    ::setenv("JOURNAL_STREAM", kept.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
}

TEST(DiagnosticsLog, AProgramChoosesWhereMessagesGo) {
  const auto was = diagnostics::active_sink();
  diagnostics::set_sink(diagnostics::LogSink::StandardError);
  EXPECT_EQ(diagnostics::active_sink(), diagnostics::LogSink::StandardError);
  testing::internal::CaptureStderr();
  kLog.warning("chosen sink");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[com.brevanolt.kestrune:Ambrel] chosen sink\n"), std::string::npos) << out;
  diagnostics::set_sink(diagnostics::LogSink::Journal);
  EXPECT_EQ(diagnostics::active_sink(), diagnostics::LogSink::Journal);
  // The sink is shared by the whole process, and the standard error test above decides from it
  // whether to skip.
  diagnostics::set_sink(was);
}

}  // namespace
