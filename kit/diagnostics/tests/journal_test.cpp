// The log's journal sink against a real systemd-journald of the test's own: each case runs in a
// process of its own (see CMakeLists.txt), which moves into a private mount namespace with an
// empty /run, where the journal daemon it starts listens at the usual socket and keeps its files.
// Needs root and systemd-journald; skipped without them.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"

extern char** environ;

namespace {

using diagnostics::Level;
using diagnostics::LogEntry;

constexpr const char* kJournald = "/lib/systemd/systemd-journald";
constexpr const char* kSocket = "/run/systemd/journal/socket";

using Entry = std::map<std::string, std::string>;

// Entries in journalctl's export form: fields as KEY=value lines, or the key, a newline, the
// value's length as 64-bit little-endian and the value; a blank line after each entry.
std::vector<Entry> parse_export(const std::string& text) {
  std::vector<Entry> entries;
  Entry current;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      if (!current.empty()) entries.push_back(std::move(current));
      current.clear();
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      current[line.substr(0, equals)] = line.substr(equals + 1);
      continue;
    }
    if (at + 8 > text.size()) break;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= std::uint64_t{static_cast<unsigned char>(text[at + i])} << (8 * i);
    at += 8;
    if (at + length + 1 > text.size()) break;
    current[line] = text.substr(at, length);
    at += length + 1;
  }
  if (!current.empty()) entries.push_back(std::move(current));
  return entries;
}

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class DiagnosticsJournal : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (::access(kJournald, X_OK) != 0) GTEST_SKIP() << "systemd-journald is not installed";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "cannot make a mount namespace";
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    // The daemon would keep its files in /var/log/journal where that exists: the machine's own.
    struct stat st{};
    if (::stat("/var/log/journal", &st) == 0) {
      ASSERT_EQ(::mount("tmpfs", "/var/log/journal", "tmpfs", 0, "mode=0755"), 0);
    }
    ASSERT_EQ(::mkdir("/run/systemd", 0755), 0);
    ASSERT_EQ(::mkdir("/run/systemd/journal", 0755), 0);
    char* const argv[] = {const_cast<char*>(kJournald), nullptr};
    ASSERT_EQ(::posix_spawn(&journald_, kJournald, nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < 600 && ::access(kSocket, W_OK) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::access(kSocket, W_OK), 0) << "the journal daemon made no socket";
  }
  void TearDown() override {
    if (journald_ > 0) {
      ::kill(journald_, SIGTERM);
      ::waitpid(journald_, nullptr, 0);
    }
  }

  // The entries of this process's subsystem once there are `count` of them (the daemon writes
  // its files a moment after it receives).
  std::vector<Entry> entries(std::size_t count) const {
    std::vector<Entry> found;
    for (int i = 0; i < 600; ++i) {
      found = parse_export(run_output("journalctl -D /run/log/journal -o export KR_SUBSYSTEM=" + subsystem_ + " 2>/dev/null"));
      if (found.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }

  const std::string subsystem_ = "kr-journal-test-" + std::to_string(::getpid());
  pid_t journald_ = -1;
};

TEST_F(DiagnosticsJournal, EntriesArriveWithTheirFieldsWhateverTheirSize) {
  ASSERT_EQ(diagnostics::active_sink(), diagnostics::LogSink::Journal);
  const std::string large(400 * 1024, 'x');  // more than a datagram of the socket can hold
  struct Case {
    Level level;
    std::string message;
    std::string file;
    unsigned line;
    std::string priority;
  };
  const std::vector<Case> cases = {
      {Level::Warning, "disk /var full", "", 0u, "4"},
      {Level::Error, "first line\nsecond line\n", "host_session.cpp", 42, "3"},  // a value with newlines
      {Level::Notice, "big " + large, "", 0, "5"},
      {Level::Fault, "", "", 0, "2"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    diagnostics::emit(LogEntry{c.level, subsystem_, "case" + std::to_string(i), c.message, c.file, c.line});
  }

  const auto found = entries(cases.size());
  ASSERT_EQ(found.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    const auto& e = found[i];
    EXPECT_EQ(e.at("KR_CATEGORY"), "case" + std::to_string(i));
    EXPECT_EQ(e.count("MESSAGE") ? e.at("MESSAGE") : "<none>", c.message);
    EXPECT_EQ(e.at("PRIORITY"), c.priority);
    EXPECT_EQ(e.at("_PID"), std::to_string(::getpid()));
    if (c.file.empty()) {
      EXPECT_EQ(e.count("CODE_FILE"), 0u);
    } else {
      EXPECT_EQ(e.at("CODE_FILE"), c.file);
      EXPECT_EQ(e.at("CODE_LINE"), std::to_string(c.line));
    }
  }
}

TEST_F(DiagnosticsJournal, BelowTheMinimumLevelNothingIsSent) {
  const Level was = diagnostics::minimum_level();
  diagnostics::set_minimum_level(Level::Notice);
  diagnostics::emit(LogEntry{Level::Info, subsystem_, "quiet", "not sent", "", 0});
  diagnostics::emit(LogEntry{Level::Notice, subsystem_, "loud", "sent", "", 0});
  diagnostics::set_minimum_level(was);
  const auto found = entries(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("MESSAGE"), "sent");
}

}  // namespace
