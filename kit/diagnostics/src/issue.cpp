/*
 * Routes a reported issue to the top capture or, when none is active, to the log as a fault, after
 * which the caller carries on. Both report_issue overloads build an Issue and hand it to
 * record_issue, which asks the process-wide capture stack for its top state. An IssueCapture keeps
 * its state on that stack for its own lifetime, and its readers take the same mutex that
 * record_issue holds while it appends.
 */
#include "diagnostics/issue.hpp"

#include <mutex>

#include "capture_stack.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/log.hpp"

namespace diagnostics {

namespace {
CaptureStack<IssueCapture>& captures() {
  static CaptureStack<IssueCapture> stack;
  return stack;
}
}  // namespace

struct IssueCapture::State {
  std::mutex mutex;
  std::vector<Issue> issues;
};

void record_issue(Issue issue) {
  // Set only where the issue is moved into a capture, so past the early return the issue is still
  // whole.
  bool captured = false;
  captures().with_top([&](IssueCapture::State* s) {
    if (s == nullptr) return;
    std::lock_guard lock(s->mutex);
    s->issues.push_back(std::move(issue));
    captured = true;
  });
  if (captured) return;
  // The source line only when asked for: it names a file of the machine that built the program.
  LogEntry entry{Level::Fault, "com.brevanolt.kestrune", "Issues", std::move(issue.message), {}, 0};
  if (location_capture()) {
    entry.file = issue.location.file_name();
    entry.line = static_cast<unsigned>(issue.location.line());
  }
  emit(std::move(entry));
}

void report_issue(std::string_view message, std::source_location loc) {
  record_issue(Issue{std::string(message), loc, std::nullopt});
}

void report_issue(const Error& error, std::source_location loc) {
  record_issue(Issue{error.to_string(), loc, error});
}

IssueCapture::IssueCapture() : state_(new State) {
  captures().push(state_);
}

IssueCapture::~IssueCapture() {
  // Taken off the stack before the delete, so that a later report is not handed freed state.
  captures().remove(state_);
  delete state_;
}

std::vector<Issue> IssueCapture::issues() const {
  std::lock_guard lock(state_->mutex);
  return state_->issues;
}

std::vector<std::string> IssueCapture::messages() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& i : state_->issues) out.push_back(i.message);
  return out;
}

std::size_t IssueCapture::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->issues.size();
}

bool IssueCapture::contains(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& i : state_->issues)
    if (i.message == message) return true;
  return false;
}

void IssueCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->issues.clear();
}

}  // namespace diagnostics
