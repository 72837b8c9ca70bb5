#pragma once
// The logger. Every message has a level and a category (subsystem + category)
// and is formatted with fmt: arguments are printed as they are ("public"),
// except those wrapped in diagnostics::Private, which print "<private>".
//
//   static const diagnostics::Logger log{"com.brevanolt.kestrune", "Ambrel"};
//   log.error("Ambrel could not host: {}", err);          // err: an Error, printed by its text
//   log.info("Signed in as {}", diagnostics::Private{account});
//
// Messages go to the systemd journal when it is there (with the subsystem and
// category as the fields KR_SUBSYSTEM and KR_CATEGORY), to standard error
// otherwise. A LogCapture records them for tests. Every function here is
// thread-safe.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/error.hpp"

namespace diagnostics {

enum class Level : std::uint8_t { Debug, Info, Notice, Warning, Error, Fault };

std::string_view to_string(Level level) noexcept;  // "debug" ... "fault"
// The level a text names ("debug" ... "fault"); none for any other text.
std::optional<Level> level_named(std::string_view name) noexcept;

// A value that must not appear in logs; it formats as "<private>".
template <class T>
struct Private {
  const T& value;
};
template <class T>
Private(const T&) -> Private<T>;

struct LogEntry {
  Level level = Level::Info;
  std::string subsystem;
  std::string category;
  std::string message;
  // Set for reported issues (see issue.hpp); empty otherwise.
  std::string file;
  unsigned line = 0;
};

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

  template <class... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    write(level, fmt::vformat(format, fmt::make_format_args(args...)));
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Debug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Info, format, std::forward<Args>(args)...);
  }
  // The default level for ordinary events.
  template <class... Args>
  void notice(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Notice, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warning(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Warning, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Error, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void fault(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Fault, format, std::forward<Args>(args)...);
  }

  // An already formatted message.
  void write(Level level, std::string message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

// Messages below this level are dropped before they reach the journal or
// standard error (captures still record them). Default: info; the
// environment variable KR_LOG_LEVEL ("debug" ... "fault") sets it at start.
void set_minimum_level(Level level) noexcept;
Level minimum_level() noexcept;

// Where messages go when no capture takes them: the journal whenever one runs, unless a program
// chose otherwise with set_sink.
enum class LogSink : std::uint8_t { Journal, StandardError };
LogSink active_sink() noexcept;
// Sends messages to `sink` from now on (a journal that refuses one still hands it to standard
// error).
void set_sink(LogSink sink) noexcept;
// Whether this process's standard error is a stream into the journal: what systemd tells a
// service it started that way, with JOURNAL_STREAM naming the device and inode of that stream.
// False when standard error goes elsewhere (a file, a terminal), whatever the environment says.
bool standard_error_is_journal() noexcept;

// Hands one entry to the active capture or sink (what Logger::write does).
void emit(LogEntry entry);

// Records every message logged while it lives (from any thread), instead of
// writing it, or in addition when `pass_through` is true. Captures nest: the
// innermost one records. Destroy in the reverse order of creation.
class LogCapture {
 public:
  explicit LogCapture(bool pass_through = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> entries() const;
  std::vector<std::string> messages() const;  // the message texts only
  // Whether some entry at this level has a message containing `text`.
  bool contains(Level level, std::string_view text) const;
  void clear();

  struct State;  // internal

 private:
  friend void emit(LogEntry entry);
  State* state_;
};

}  // namespace diagnostics

template <class T, class Char>
struct fmt::formatter<diagnostics::Private<T>, Char> {
  constexpr auto parse(fmt::basic_format_parse_context<Char>& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;  // the value's own spec is ignored
    return it;
  }
  template <class Ctx>
  auto format(const diagnostics::Private<T>&, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "<private>");
  }
};

// An Error prints as its display text; "{:r}" prints its report (with causes).
template <>
struct fmt::formatter<diagnostics::Error> {
  bool report = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == 'r') {
      report = true;
      ++it;
    }
    return it;
  }
  fmt::format_context::iterator format(const diagnostics::Error& e, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<diagnostics::Level> : fmt::formatter<std::string_view> {
  auto format(diagnostics::Level l, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(diagnostics::to_string(l), ctx);
  }
};
