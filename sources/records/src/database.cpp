/*
 * Opens an SQLite database with one writing connection and a pool of read-only ones, brings its
 * schema up to date and announces commits by raising a counter. start() does the work in a fixed
 * order: file, check, migrations, WAL mode, hook, abandoned sessions, readers, watcher. Commits on
 * the writer reach committed() through the WAL hook; those of other processes are noticed through
 * inotify on the -wal file and confirmed with data_version. close() takes it all down again and
 * also runs from the destructor.
 */
#include "records/database.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sqlite3.h>

#include "migration.hpp"
#include "records/session_history_store.hpp"
#include "runtime/executor.hpp"
#include "runtime/time.hpp"

namespace records {

namespace asio = boost::asio;
using diagnostics::Error;
using diagnostics::Result;

// Takes the last migration as the newest, so the list must be in ascending order of version.
int schemaVersion() {
  const auto& all = migrations::all();
  return all.empty() ? 0 : all.back().version;
}

namespace detail {
namespace {
// fn is taken by value so that it lives in the coroutine's frame until it has run.
runtime::Awaitable<void> invoke(std::function<void()> fn) {
  fn();
  co_return;
}
}  // namespace

// Runs fn on ex and resumes the caller on its own executor afterwards. An exception from fn is
// rethrown to the caller.
runtime::Awaitable<void> run_on(runtime::Executor ex, std::function<void()> fn) {
  co_await asio::co_spawn(ex, invoke(std::move(fn)), asio::use_awaitable);
}
}  // namespace detail

namespace {

// Creates the file (0600) when missing; refuses a link in its place.
Result<void> ensure_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  struct stat st {};
  // lstat looks at a link itself, not its target, so even a dangling link is found and refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Error(DatabaseErrc::CannotOpen).with_detail(path.string() + ": not a plain file");
    return {};
  }
  // O_EXCL does not follow a link that appears after the lstat. EEXIST is accepted: another
  // process may have created the file in between. The file must exist by now because
  // DatabaseConnection::open does not create one.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST)
    return Error(DatabaseErrc::CannotOpen).with_detail(path.string() + ": " + std::strerror(errno));
  if (fd >= 0) ::close(fd);
  return {};
}

// Reads the schema version after checking the file, writing nothing.
Result<std::int64_t> check_file(DatabaseConnection& c) {
  // The argument 1 stops the check at the first problem, so one row tells the outcome.
  auto s = c.prepare("PRAGMA quick_check(1)");
  if (!s) return std::move(s).error();
  auto row = (*s)->step();
  if (!row) return std::move(row).error();
  std::string verdict = *row ? (*s)->column_text(0) : "ok";
  (*s)->reset();
  if (verdict != "ok") return Error(DatabaseErrc::Corrupt).with_detail(verdict);
  return c.pragma_int("user_version");
}

// Each migration commits on its own. From version 2 with 3 and 4 pending, a failure in 4 leaves
// the file at 3, and the next start goes on from there.
Result<void> migrate(DatabaseConnection& c, std::int64_t from) {
  for (const auto& m : migrations::all()) {
    if (m.version <= from) continue;
    auto r = c.transaction<std::monostate>([&](DatabaseConnection& tx) -> Result<std::monostate> {
      if (auto applied = m.apply(tx); !applied) return std::move(applied).error();
      if (auto v = tx.execute(std::string("PRAGMA user_version = ").append(std::to_string(m.version))); !v)
        return std::move(v).error();
      return std::monostate{};
    });
    if (!r) {
      return Error(DatabaseErrc::MigrationFailed)
          .with_field("version", std::to_string(m.version))
          .with_source(std::move(r).error());
    }
  }
  return {};
}

// Whether a buffer of inotify events names the file `name`. The events are
// copied out: the buffer need not be aligned.
bool mentions(const char* data, std::size_t n, std::string_view name) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
    inotify_event e{};
    std::memcpy(&e, data + at, sizeof e);
    const char* text = data + at + sizeof e;
    // The kernel pads the name with NULs up to len, so strnlen finds its real end. Events without
    // a name have len 0.
    if (e.len > 0 && at + sizeof e + e.len <= n && std::string_view(text, strnlen(text, e.len)) == name) return true;
    at += sizeof e + e.len;
  }
  return false;
}

// SQLite calls this after each commit on the writer, with the number of frames now in the log. A
// passive checkpoint does not wait for readers; what it cannot finish is left for a later commit.
int wal_hook(void* arg, sqlite3* db, const char*, int frames) {
  // Taking the hook takes over automatic checkpoints too.
  if (frames >= 1000) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  static_cast<Database*>(arg)->committed();
  return SQLITE_OK;
}

}  // namespace

Database::Database(DatabaseOptions options)
    : options_(std::move(options)),
      executor_(options_.executor ? *options_.executor : runtime::application_pool().executor()),
      writer_strand_(runtime::serialised(executor_)),
      reader_permits_(options_.readers == 0 ? 1 : options_.readers) {
  auto [tx, rx] = runtime::watch<std::uint64_t>(0);
  changes_tx_ = std::move(tx);
  changes_rx_ = std::move(rx);
}

Database::~Database() { close(); }

Result<std::shared_ptr<Database>> Database::open(DatabaseOptions options) {
  // A shared_ptr must own the object before start(), as watch_files() calls weak_from_this(). If
  // start() fails, the destructor closes what was opened so far.
  std::shared_ptr<Database> db(new Database(std::move(options)));
  if (auto r = db->start(); !r) return std::move(r).error();
  return db;
}

Result<void> Database::start() {
  if (auto f = ensure_file(options_.path); !f) return f;
  OpenOptions o;
  o.busy_timeout = options_.busy_timeout;
  auto writer = DatabaseConnection::open(options_.path, o);
  if (!writer) return std::move(writer).error();
  auto version = check_file(**writer);
  if (!version) return std::move(version).error();
  // A file from a newer program is turned away before migrations or the WAL switch write to it.
  if (*version > schemaVersion())
    return Error(DatabaseErrc::TooNew).with_field("version", std::to_string(*version));
  if (auto m = migrate(**writer, *version); !m) return m;
  // WAL lets readers go on while the writer commits; FULL syncs the log at every commit.
  if (auto w = (*writer)->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL"); !w) return w;
  // Installed after the migrations, so their commits do not raise the counter. The hook holds a
  // plain pointer to this object, which is why close() removes it.
  sqlite3_wal_hook((*writer)->native(), wal_hook, this);
  // Sessions a crash left open would block their deletion and replay for ever.
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto interrupted = (*writer)->transaction<std::int64_t>([&](DatabaseConnection& c) -> Result<std::int64_t> {
    auto n = interrupt_abandoned_sessions(c, now);
    if (!n) return std::get<Error>(std::move(n).error());
    return *n;
  });
  if (!interrupted) return std::move(interrupted).error();
  writer_ = std::move(*writer);

  OpenOptions ro = o;
  ro.read_only = true;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options_.readers); ++i) {
    auto r = DatabaseConnection::open(options_.path, ro);
    if (!r) return std::move(r).error();
    readers_.push_back(std::move(*r));
  }
  if (options_.watch_other_processes) watch_files();
  return {};
}

void Database::committed() {
  changes_tx_.modify([](std::uint64_t& v) { ++v; });
}

// Best effort: if a step fails, the database still works but does not announce commits of other
// processes.
void Database::watch_files() {
  OpenOptions ro;
  ro.read_only = true;
  auto c = DatabaseConnection::open(options_.path, ro);
  if (!c) return;
  watch_connection_ = std::move(*c);
  // data_version changes when any other connection commits. This connection never writes, so it
  // also sees commits of our own writer, which may raise the counter a second time.
  seen_data_version_ = watch_connection_->pragma_int("data_version").value_or(0);

  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  auto dir = options_.path.has_parent_path() ? options_.path.parent_path() : std::filesystem::path(".");
  // Watches the directory because the -wal file may not exist yet or may be created anew.
  if (::inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    ::close(fd);
    return;
  }
  auto descriptor = std::make_shared<asio::posix::stream_descriptor>(executor_, fd);
  watcher_ = descriptor;
  std::string wal = options_.path.filename().string() + "-wal";
  // A weak pointer, so that the waiting loop does not keep the Database alive.
  std::weak_ptr<Database> weak = weak_from_this();
  asio::co_spawn(
      runtime::serialised(executor_),
      [descriptor, wal, weak]() -> runtime::Awaitable<void> {
        std::array<char, 4096> buf;
        for (;;) {
          std::size_t n = 0;
          try {
            n = co_await descriptor->async_read_some(asio::buffer(buf), asio::use_awaitable);
          } catch (...) {
            co_return;  // closed
          }
          bool touched = mentions(buf.data(), n, wal);
          if (!touched) continue;
          // The last write to the -wal file comes before the commit is published
          // in the shared index (which is mapped memory: no event). Look again a
          // few times until data_version shows the commit.
          for (auto pause : {0, 1, 4, 16, 64}) {
            // The pauses add up to at most 85 ms. The strong pointer is taken only after each one,
            // so none is held while sleeping.
            if (pause > 0) co_await runtime::sleep(std::chrono::milliseconds(pause));
            auto self = weak.lock();
            if (!self) co_return;
            std::lock_guard lock(self->watch_mutex_);
            // close() drops this connection under the same mutex, which ends the loop here.
            if (!self->watch_connection_) co_return;
            auto v = self->watch_connection_->pragma_int("data_version");
            if (v && *v != self->seen_data_version_) {
              self->seen_data_version_ = *v;
              self->committed();
              break;
            }
          }
        }
      },
      asio::detached);
}

// Blocks the calling thread until a reader is free. Null means closed, even if readers are still
// in the pool.
std::unique_ptr<DatabaseConnection> Database::take_reader() {
  std::unique_lock lock(readers_mutex_);
  readers_free_.wait(lock, [&] { return closed_ || !readers_.empty(); });
  if (closed_) return nullptr;
  auto c = std::move(readers_.back());
  readers_.pop_back();
  return c;
}

// Accepts the null that take_reader() gives after closing. The lock is released before the notify
// so that the woken thread can take it at once.
void Database::give_back(std::unique_ptr<DatabaseConnection> c) {
  if (!c) return;
  {
    std::lock_guard lock(readers_mutex_);
    readers_.push_back(std::move(c));
  }
  readers_free_.notify_one();
}

void Database::close() {
  {
    std::lock_guard lock(readers_mutex_);
    if (closed_) return;
    // Set under the lock, so only one caller does the rest; a second returns at once, perhaps
    // before the first has finished.
    closed_ = true;
  }
  readers_free_.notify_all();
  reader_permits_.close();
  // The descriptor belongs to the executor its reads wait on: close it there.
  if (auto d = std::static_pointer_cast<asio::posix::stream_descriptor>(watcher_)) {
    // The lambda keeps the descriptor alive until it is closed. Closing ends the pending read with
    // an error, on which the watching coroutine returns.
    asio::post(d->get_executor(), [d] {
      boost::system::error_code ignored;
      d->close(ignored);
    });
    watcher_.reset();
  }
  {
    std::lock_guard lock(watch_mutex_);
    watch_connection_.reset();
  }
  {
    std::lock_guard lock(writer_mutex_);
    if (writer_) sqlite3_wal_hook(writer_->native(), nullptr, nullptr);
    writer_.reset();
  }
  std::lock_guard lock(readers_mutex_);
  readers_.clear();
}

}  // namespace records
