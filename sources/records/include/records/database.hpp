#pragma once
// The product database: one file, its schema kept current by migrations, one
// writer and a few readers, and a change signal for observed fetches.
//
// Opening: a missing file is created (mode 0600); the file is checked
// (quick_check) and its schema version read before anything is written. A file
// that is damaged, not a database, or of a newer schema version is refused with
// a DatabaseError and left byte for byte as it was; so is a file whose
// migration fails (each migration is one transaction). Then the journal is a
// write-ahead log with synchronous=FULL, so a committed write is on disk before
// the call returns. Sessions that a crash left connecting or connected are
// marked interrupted (session_history_store.hpp).
//
// Threads: write() runs its body in one transaction on the writer strand,
// one write at a time; read() runs its body on one of the pooled readers (a
// consistent snapshot). Both run off the caller's thread, on the executor given
// at opening (the application pool by default): never on the UI or engine
// thread. The *_now variants run on the calling thread, for set-up code, tools
// and benchmarks.
//
// Changes: changes() moves on after every commit of this process (the commit
// hook) and, when watching is on, after commits of other processes (inotify on
// the "-wal" file, confirmed by PRAGMA data_version).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "diagnostics/result.hpp"
#include "records/database_connection.hpp"
#include "runtime/errors.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace records {

struct DatabaseOptions {
  std::filesystem::path path;
  std::size_t readers = 2;
  std::chrono::milliseconds busy_timeout{5000};
  /// Where blocking work runs; the application pool when empty.
  std::optional<runtime::Executor> executor;
  /// Follow commits of other processes.
  bool watch_other_processes = true;
};

/// The schema version this build writes.
int schemaVersion();

namespace detail {
/// Runs `fn` on `ex` and waits for it from the caller's executor.
runtime::Awaitable<void> run_on(runtime::Executor ex, std::function<void()> fn);
}  // namespace detail

class Database : public std::enable_shared_from_this<Database> {
 public:
  static diagnostics::Result<std::shared_ptr<Database>> open(DatabaseOptions options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  template <class T>
  runtime::Awaitable<diagnostics::Result<T>> write(
      std::function<diagnostics::Result<T>(DatabaseConnection&)> body);
  template <class T>
  runtime::Awaitable<diagnostics::Result<T>> read(
      std::function<diagnostics::Result<T>(DatabaseConnection&)> body);

  template <class T>
  diagnostics::Result<T> write_now(const std::function<diagnostics::Result<T>(DatabaseConnection&)>& body);
  template <class T>
  diagnostics::Result<T> read_now(const std::function<diagnostics::Result<T>(DatabaseConnection&)>& body);

  /// A counter that moves on after every commit seen.
  runtime::WatchReceiver<std::uint64_t> changes() const { return changes_rx_; }
  const std::filesystem::path& path() const noexcept { return options_.path; }
  const runtime::Executor& executor() const noexcept { return executor_; }

  /// Stops watching and refuses further work (closed). Idempotent.
  void close();

  /// Called by the commit hook.
  void committed();

 private:
  explicit Database(DatabaseOptions options);
  diagnostics::Result<void> start();
  void watch_files();
  std::unique_ptr<DatabaseConnection> take_reader();
  void give_back(std::unique_ptr<DatabaseConnection> c);

  DatabaseOptions options_;
  runtime::Executor executor_;
  runtime::Executor writer_strand_;
  std::mutex writer_mutex_;
  std::unique_ptr<DatabaseConnection> writer_;
  std::mutex readers_mutex_;
  std::condition_variable readers_free_;
  std::vector<std::unique_ptr<DatabaseConnection>> readers_;
  runtime::Semaphore reader_permits_;
  runtime::WatchSender<std::uint64_t> changes_tx_;
  runtime::WatchReceiver<std::uint64_t> changes_rx_;
  std::mutex watch_mutex_;
  std::unique_ptr<DatabaseConnection> watch_connection_;
  std::int64_t seen_data_version_ = 0;
  int inotify_fd_ = -1;
  std::shared_ptr<void> watcher_;  // the inotify descriptor, owned while watching
  bool closed_ = false;
};

template <class T>
diagnostics::Result<T> Database::write_now(
    const std::function<diagnostics::Result<T>(DatabaseConnection&)>& body) {
  std::lock_guard lock(writer_mutex_);
  if (!writer_) return diagnostics::Error(DatabaseErrc::Closed);
  return writer_->transaction<T>(body);
}

template <class T>
diagnostics::Result<T> Database::read_now(
    const std::function<diagnostics::Result<T>(DatabaseConnection&)>& body) {
  auto c = take_reader();
  if (!c) return diagnostics::Error(DatabaseErrc::Closed);
  struct Return {
    Database* db;
    std::unique_ptr<DatabaseConnection>& c;
    ~Return() { db->give_back(std::move(c)); }
  } give_back_later{this, c};
  if (auto b = c->execute("BEGIN"); !b) return std::move(b).error();
  auto r = body(*c);
  (void)c->execute("COMMIT");
  return r;
}

template <class T>
runtime::Awaitable<diagnostics::Result<T>> Database::write(
    std::function<diagnostics::Result<T>(DatabaseConnection&)> body) {
  auto self = shared_from_this();
  std::optional<diagnostics::Result<T>> out;
  // A named job, not a temporary
  // (docs/compiler-notes.md, "A temporary in a co_await expression is destroyed twice when the coroutine throws later").
  std::function<void()> job = [&] { out.emplace(self->write_now<T>(body)); };
  co_await detail::run_on(writer_strand_, std::move(job));
  co_return std::move(*out);
}

template <class T>
runtime::Awaitable<diagnostics::Result<T>> Database::read(
    std::function<diagnostics::Result<T>(DatabaseConnection&)> body) {
  auto self = shared_from_this();
  runtime::SemaphorePermit permit;
  try {
    permit = co_await reader_permits_.acquire();
  } catch (const runtime::SystemError& e) {
    if (e.code() != runtime::RuntimeErrc::Closed) throw;
    co_return diagnostics::Error(DatabaseErrc::Closed);
  }
  std::optional<diagnostics::Result<T>> out;
  std::function<void()> job = [&] { out.emplace(self->read_now<T>(body)); };
  co_await detail::run_on(runtime::serialised(executor_), std::move(job));
  co_return std::move(*out);
}

}  // namespace records
