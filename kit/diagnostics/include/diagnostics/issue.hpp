#pragma once
// Run-time issues: programmer errors that are worth a diagnostic but must never
// stop the program (an operation of a test client that nobody implemented, a
// record that failed to encode, a state that should not happen).
//
//   diagnostics::report_issue("The Ambrel group has no defaults");
//   diagnostics::report_issue(decode_result.error());   // an Error, by its text
//
// Reported issues are logged at fault level (subsystem "com.brevanolt.kestrune",
// category "Issues"), with the file and line where they were reported while
// location capture is on (KR_ERROR_LOCATIONS=1, see error.hpp). While an
// IssueCapture lives they are recorded by it instead, with their location
// always, so tests can assert on them.

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error.hpp"

namespace diagnostics {

struct Issue {
  std::string message;
  std::source_location location;
  std::optional<Error> error;  // set when an Error was reported
};

void report_issue(std::string_view message, std::source_location loc = std::source_location::current());
// An error reported as an issue without a message of its own: the message is
// the error's display text.
void report_issue(const Error& error, std::source_location loc = std::source_location::current());

// Records the issues reported from any thread while it lives, instead of
// logging them. Captures nest: the innermost one records. Destroy in the
// reverse order of creation.
class IssueCapture {
 public:
  IssueCapture();
  ~IssueCapture();
  IssueCapture(const IssueCapture&) = delete;
  IssueCapture& operator=(const IssueCapture&) = delete;

  std::vector<Issue> issues() const;
  std::vector<std::string> messages() const;
  std::size_t count() const;
  bool contains(std::string_view message) const;  // an issue with exactly this message
  void clear();

  struct State;  // internal

 private:
  friend void record_issue(Issue issue);
  State* state_;
};

// Hands an issue to the innermost capture, or logs it (what report_issue does).
void record_issue(Issue issue);

}  // namespace diagnostics
