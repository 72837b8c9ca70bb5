/*
 * Checks that reports reach the innermost live IssueCapture, or the log at Fault level when there
 * is none. Captures are scoped objects on a process-wide stack, so a case creates one before it
 * reports and reads it back afterwards. The uncaptured case holds a LogCapture instead, which
 * makes the logged entries readable.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "diagnostics/issue.hpp"
#include "diagnostics/log.hpp"

namespace {

enum class CodecErrc { Encode = 1 };
const diagnostics::ErrorDomain& error_domain(CodecErrc) noexcept {
  static const diagnostics::ErrorDomain domain{"CodecError",
                                               {{CodecErrc::Encode, "Encode", "could not encode"}}};
  return domain;
}

using diagnostics::IssueCapture;

TEST(DiagnosticsIssue, CaptureRecordsMessageAndLocation) {
  IssueCapture issues;
  // The report must stay on the very next line, as its location defaults to the place of the call.
  const unsigned line = __LINE__ + 1;
  diagnostics::report_issue("The Ambrel group has no defaults");
  const auto all = issues.issues();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].message, "The Ambrel group has no defaults");
  EXPECT_EQ(all[0].location.line(), line);
  EXPECT_NE(std::string(all[0].location.file_name()).find("issue_test.cpp"), std::string::npos);
  EXPECT_FALSE(all[0].error.has_value());
  EXPECT_TRUE(issues.contains("The Ambrel group has no defaults"));
  EXPECT_FALSE(issues.contains("The Ambrel group"));  // whole messages only
}

TEST(DiagnosticsIssue, AnErrorIsReportedByItsText) {
  IssueCapture issues;
  // The message is the text from the table, while the error itself is kept beside it so that its
  // identity can still be tested.
  diagnostics::report_issue(diagnostics::Error(CodecErrc::Encode));
  const auto all = issues.issues();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].message, "could not encode");
  ASSERT_TRUE(all[0].error.has_value());
  EXPECT_TRUE(all[0].error->is(CodecErrc::Encode));
}

TEST(DiagnosticsIssue, CapturesNestAndRestore) {
  IssueCapture outer;
  diagnostics::report_issue("a");
  {
    // While inner lives it takes "b" alone and outer does not see it; once inner is gone, "c" goes
    // to outer again.
    IssueCapture inner;
    diagnostics::report_issue("b");
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"b"});
  }
  diagnostics::report_issue("c");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"a", "c"}));
  outer.clear();
  EXPECT_EQ(outer.count(), 0u);
}

TEST(DiagnosticsIssue, WithoutCaptureItIsLoggedAtFaultLevelAndTheProgramGoesOn) {
  const bool before = diagnostics::location_capture();
  for (const bool locations : {false, true}) {
    SCOPED_TRACE(locations ? "with locations" : "without locations");
    diagnostics::set_location_capture(locations);
    // Made anew in each pass, so the size check counts just that pass's two entries.
    diagnostics::LogCapture log;
    const unsigned line = __LINE__ + 1;
    diagnostics::report_issue("Unimplemented: 'ThisMachineClient.name'");
    diagnostics::report_issue("second");  // still running
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, diagnostics::Level::Fault);
    EXPECT_EQ(entries[0].message, "Unimplemented: 'ThisMachineClient.name'");
    EXPECT_EQ(entries[0].category, "Issues");
    // The build machine's paths appear only when asked for.
    if (locations) {
      EXPECT_EQ(entries[0].line, line);
      EXPECT_NE(entries[0].file.find("issue_test.cpp"), std::string::npos);
    } else {
      EXPECT_EQ(entries[0].line, 0u);
      EXPECT_EQ(entries[0].file, "");
    }
  }
  diagnostics::set_location_capture(before);
}

TEST(DiagnosticsIssue, ReportsFromOtherThreadsAreCaptured) {
  // Also receives what the workers report, since the capture stack is shared by the whole process
  // and not kept per thread.
  IssueCapture issues;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) diagnostics::report_issue("from a worker");
    });
  // Joined before counting, so that all 4 x 100 reports are in.
  for (auto& th : threads) th.join();
  EXPECT_EQ(issues.count(), 400u);
}

}  // namespace
