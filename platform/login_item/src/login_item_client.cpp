/*
 * Makes a helper program start at login by writing a desktop entry into the autostart folder, and
 * reads that file back to report its state. The file is the only record: status() parses it afresh
 * on each call. exec_value() and exec_program() undo each other, so the path that register_item()
 * writes is the path that status() later checks. unregister() first asks a running helper over the
 * bus to leave, waits a bounded time for its answer, and only then deletes the entry.
 */
#include "login_item/login_item_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/time.hpp"
#include "switch_signal/notification_stream.hpp"

namespace login_item {

namespace {

namespace fs = std::filesystem;
using diagnostics::Result;

diagnostics::Error io_error(int error_number, std::string_view what) {
  diagnostics::Error e(LoginItemErrc::Io);
  e.with_detail(std::string(what) + ": " + std::strerror(error_number));
  return e;
}

// The Exec value that runs `program` with no arguments: the path quoted as
// the desktop entry format asks, so that blanks, quotes and "$" in it stay
// part of the path and no shell or field code ever reads them.
std::string exec_value(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    // Inside double quotes these four need a backslash. For /a$b the first pass gives "/a\$b" and
    // the second pass below gives "/a\\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single percent sign would start a field code, so 100% is written as 100%%.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The value itself is an escaped string: every backslash is written twice.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// The program an Exec value runs (its first argument); nothing when it does not parse.
std::optional<std::string> exec_program(std::string_view value) {
  std::string text;
  // Undoes the string escapes first, the reverse of the order in exec_value(): \\$ becomes \$
  // here, and the quoting pass below turns that into $. A lone backslash at the very end is kept
  // as it is.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    char e = value[++i];
    text += e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
  }
  std::string program;
  if (!text.empty() && text[0] == '"') {
    std::size_t i = 1;
    // Stops at the first quote without a backslash before it; arguments after the closing quote
    // are ignored.
    for (; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      program += text[i];
    }
    // The text ended before a closing quote was found.
    if (i == text.size()) return std::nullopt;
  } else {
    // Without a blank, find() gives npos and substr() takes the whole text.
    program = text.substr(0, text.find(' '));
  }
  std::string unescaped;
  for (std::size_t i = 0; i < program.size(); ++i) {
    unescaped += program[i];
    if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
  }
  if (unescaped.empty()) return std::nullopt;
  return unescaped;
}

bool is_executable(const fs::path& program) {
  std::error_code ec;
  // The file type is checked as well because access() with X_OK also succeeds on a directory that
  // may be searched.
  return program.is_absolute() && fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0;
}

// An empty program means that Exec was absent or did not parse; status() treats both alike.
struct Entry {
  std::optional<std::string> program;
  bool hidden = false;
};

// Reads the [Desktop Entry] group's Exec and Hidden keys.
std::optional<Entry> read_entry(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Entry entry;
  std::string line;
  bool in_group = false;
  // Bounded by the file; an autostart entry is a few lines.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header switches reading off again, so an Exec in a later group cannot
      // replace this one.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, line.find_last_not_of(' ', eq - 1) + 1);
    // A value of nothing but blanks starts at line.size(), which gives an empty string; passing
    // npos to substr() would throw.
    auto value = line.substr(line.find_first_not_of(' ', eq + 1) == std::string::npos
                                 ? line.size()
                                 : line.find_first_not_of(' ', eq + 1));
    // The last Exec line wins, even when it does not parse and so clears an earlier program.
    if (key == "Exec") entry.program = exec_program(value);
    if (key == "Hidden") entry.hidden = value == "true";
  }
  return entry;
}

// Writes a temporary file in the target's own folder and renames it over the target. Staying in
// one folder lets rename() replace the entry in a single step, so a reader finds the old text or
// the new one, not half of it. On failure the temporary file is removed.
Result<void> write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return io_error(ec.value(), "create " + path.parent_path().string());
  // Appended piece by piece (docs/compiler-notes.md, "-Wrestrict on a string literal plus a temporary std::string").
  std::string temp = path.parent_path().string();
  temp += "/.";
  temp += path.filename().string();
  temp += ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return io_error(errno, "create " + temp);
  // mkstemp() creates the file readable by its owner only; the entry gets the usual mode for a
  // plain file.
  bool ok = ::fchmod(fd, 0644) == 0;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, otherwise the loop could spin without progress.
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  int saved = errno;
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // empty file.
  ok = ok && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return {};
  saved = errno ? errno : saved;
  ::unlink(temp.c_str());
  return io_error(saved, "write " + path.string());
}

}  // namespace

AmbrelLoginItemClient::AmbrelLoginItemClient(fs::path helper, dbus::BusAddress bus, runtime::Executor ex,
                                             fs::path autostart_dir)
    : helper_(std::move(helper)),
      bus_(std::move(bus)),
      ex_(std::move(ex)),
      dir_(autostart_dir.empty() ? default_autostart_dir() : std::move(autostart_dir)) {}

fs::path AmbrelLoginItemClient::default_autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is passed over in favour of the folder under HOME.
  if (config && fs::path(config).is_absolute()) return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".config" / "autostart";
}

fs::path AmbrelLoginItemClient::entry_path() const { return dir_ / (std::string(kHelperIdentifier) + ".desktop"); }

LoginItemStatus AmbrelLoginItemClient::status() const {
  auto entry = read_entry(entry_path());
  // A hidden entry counts as deleted, so this test comes before the program is looked at.
  if (!entry || entry->hidden) return LoginItemStatus::NotRegistered;
  if (!entry->program || !is_executable(*entry->program)) return LoginItemStatus::NotFound;
  return LoginItemStatus::Enabled;
}

Result<void> AmbrelLoginItemClient::register_item() const {
  const std::string program = helper_.string();
  // exec_value() leaves line breaks alone, and one in the path would end the Exec line early and
  // start a new line in the entry.
  if (!helper_.is_absolute() || program.find_first_of("\r\n") != std::string::npos) {
    return diagnostics::Error(LoginItemErrc::InvalidHelperPath).with_detail(program);
  }
  if (!is_executable(helper_)) return diagnostics::Error(LoginItemErrc::HelperMissing).with_detail(program);
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Kestrune Ambrel\n"
        << "Exec=" << exec_value(program) << "\n"
        << "NoDisplay=true\n"
        << "X-GNOME-Autostart-enabled=true\n";
  return write_atomically(entry_path(), entry.str());
}

// The coroutine reaches bus_, ex_ and dir_ through this, so the client must stay alive until the
// call has finished.
runtime::Awaitable<Result<void>> AmbrelLoginItemClient::unregister() const {
  // Listen before asking, so that a helper that answers at once is heard.
  auto left = co_await switch_signal::notification_stream(bus_, ex_, switch_signal::Notification::Left);
  co_await switch_signal::post_notification(bus_, ex_, switch_signal::Notification::Leave);
  // A stream that never registered has ended already: nothing to wait for.
  if (left.registered()) {
    try {
      co_await runtime::timeout(kLeaveWait, left.next());
    } catch (const runtime::SystemError& e) {
      // A timeout only means that nobody answered, and the removal goes on. Any other error leaves
      // here with the entry still in place.
      if (e.code() != runtime::RuntimeErrc::TimedOut) throw;
    }
  }
  left = {};
  auto path = entry_path();
  // An entry that is already gone counts as removed, so calling this twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) co_return io_error(errno, "remove " + path.string());
  co_return Result<void>{};
}

}  // namespace login_item
