/*
 * Filters log entries by level and delivers them to the systemd journal or to standard error, with
 * captures able to take them first. Logger::write builds an entry and passes it to emit, which
 * offers it to the top LogCapture, then applies the minimum level, then tries the chosen sink and
 * falls back to standard error when the journal send fails. Level and sink are process-wide
 * atomics that can be changed at run time; KR_LOG_LEVEL and the presence of the journal's socket
 * are read only when they are first used.
 */
#include "diagnostics/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "capture_stack.hpp"
#include "journal.hpp"

namespace diagnostics {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

Level level_from_env() {
  const char* v = std::getenv("KR_LOG_LEVEL");
  if (v == nullptr) return Level::Info;
  // Names match exactly, so "warning" sets that level, while "warn" or "Warning" gives Info, as an
  // unset variable does.
  return level_named(v).value_or(Level::Info);
}

std::atomic<Level>& minimum() {
  static std::atomic<Level> level{level_from_env()};
  return level;
}

// Syslog numbers, where smaller is more urgent: from 7 for debug down to 2, critical, for Fault.
int journal_priority(Level l) {
  switch (l) {
    case Level::Debug:
      return 7;
    case Level::Info:
      return 6;
    case Level::Notice:
      return 5;
    case Level::Warning:
      return 4;
    case Level::Error:
      return 3;
    case Level::Fault:
      return 2;
  }
  return 6;
}

CaptureStack<LogCapture>& captures() {
  static CaptureStack<LogCapture> stack;
  return stack;
}

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

void write_stderr(const LogEntry& e) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The part of the second that strftime cannot print: 1234567 ms since the epoch leaves 567.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = fmt::format("{}.{:03} {:<7} [{}:{}] {}", stamp, ms, to_string(e.level), e.subsystem,
                                 e.category, e.message);
  if (!e.file.empty()) line += fmt::format(" ({}:{})", e.file, e.line);
  line += '\n';
  // The line is complete by now, so the lock covers just the write, and lines from several threads
  // do not mix.
  std::lock_guard lock(stderr_mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool write_journal(const LogEntry& e) {
  const std::string priority = std::to_string(journal_priority(e.level));
  const std::string line = std::to_string(e.line);
  // Fields hold views, so the two numbers live in named strings that last until the send is done.
  const journal::Field fields[] = {{"MESSAGE", e.message},      {"PRIORITY", priority}, {"KR_SUBSYSTEM", e.subsystem},
                                   {"KR_CATEGORY", e.category}, {"CODE_FILE", e.file},  {"CODE_LINE", line}};
  // The two CODE_ fields come last, so an entry without a file drops them by sending the first
  // four.
  return journal::send(std::span(fields).first(e.file.empty() ? 4u : 6u), kJournalSocket);
}

}  // namespace

std::string_view to_string(Level level) noexcept {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Notice:
      return "notice";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fault:
      return "fault";
  }
  return "info";
}

void set_minimum_level(Level level) noexcept {
  minimum().store(level, std::memory_order_relaxed);
}
Level minimum_level() noexcept {
  return minimum().load(std::memory_order_relaxed);
}

std::optional<Level> level_named(std::string_view name) noexcept {
  for (Level l : {Level::Debug, Level::Info, Level::Notice, Level::Warning, Level::Error, Level::Fault})
    if (to_string(l) == name) return l;
  return std::nullopt;
}

namespace {

std::atomic<LogSink>& sink() {
  // Decided once, on first use: a socket that appears later changes nothing unless set_sink is
  // called.
  static std::atomic<LogSink> chosen{::access(kJournalSocket, W_OK) == 0 ? LogSink::Journal
                                                                           : LogSink::StandardError};
  return chosen;
}

}  // namespace

LogSink active_sink() noexcept {
  return sink().load(std::memory_order_relaxed);
}

void set_sink(LogSink to) noexcept {
  sink().store(to, std::memory_order_relaxed);
}

bool standard_error_is_journal() noexcept {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  // The trailing %c catches leftovers: "8:1234" converts two items and passes, while "8:1234x"
  // converts three and "8" one, and both are refused.
  if (std::sscanf(named, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // Child processes inherit the variable even when their standard error was redirected, so it
  // counts only if the open file is the one it names.
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

void Logger::write(Level level, std::string message) const {
  emit(LogEntry{level, subsystem_, category_, std::move(message), {}, 0});
}

struct LogCapture::State {
  std::mutex mutex;
  std::vector<LogEntry> entries;
  bool pass_through = false;
};

void emit(LogEntry entry) {
  bool pass_through = true;
  captures().with_top([&](LogCapture::State* s) {
    if (s == nullptr) return;
    std::lock_guard lock(s->mutex);
    pass_through = s->pass_through;
    // Copied when the sinks below still need it, moved when the capture keeps it. Recording comes
    // before the level check, so a capture also sees entries below the minimum.
    s->entries.push_back(pass_through ? entry : std::move(entry));
  });
  if (!pass_through) return;
  if (entry.level < minimum_level()) return;
  if (active_sink() == LogSink::Journal && write_journal(entry)) return;
  write_stderr(entry);
}

LogCapture::LogCapture(bool pass_through) : state_(new State) {
  // Set before the push, after which other threads can reach the state.
  state_->pass_through = pass_through;
  captures().push(state_);
}

LogCapture::~LogCapture() {
  captures().remove(state_);
  delete state_;
}

std::vector<LogEntry> LogCapture::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  out.reserve(state_->entries.size());
  for (const auto& e : state_->entries) out.push_back(e.message);
  return out;
}

// Matches any part of the message, so an empty text finds every entry of that level.
bool LogCapture::contains(Level level, std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& e : state_->entries)
    if (e.level == level && e.message.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->entries.clear();
}

}  // namespace diagnostics

fmt::format_context::iterator fmt::formatter<diagnostics::Error>::format(const diagnostics::Error& e,
                                                                         fmt::format_context& ctx) const {
  const std::string text = report ? e.report() : e.to_string();
  return std::copy(text.begin(), text.end(), ctx.out());
}
