#include "servers/record_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "diagnostics/log.hpp"
#include "encoding/binary.hpp"
#include "encoding/text.hpp"
#include "runtime/executor.hpp"
#include "servers/server_log.hpp"

namespace servers {

namespace {

// Below this the file is never written anew for its growth alone.
constexpr std::uint64_t kCompactFloor = 1 << 20;
constexpr std::size_t kKeyLetters = 52;
constexpr std::size_t kKeyBytes = std::tuple_size_v<RecordFile::Key>;
// How many names "records.damaged-N" are tried for a file kept aside.
constexpr int kAsideNames = 1000;
// What a compaction gathers before each write.
constexpr std::size_t kWriteBatch = 1 << 20;

std::string error_text(int error) {
  return std::strerror(error);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The bytes of the file at `path`, at most its first `limit`; none, errno saying why, when it
// cannot be read.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path,
                                                   std::uint64_t limit = UINT64_MAX) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0)
    out.reserve(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size)));
  std::uint8_t buffer[1 << 16];
  while (out.size() < limit) {
    const auto n = ::read(fd, buffer, std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int why = errno;
      ::close(fd);
      errno = why;
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

// The records of an older relay: one file per key, named by its z-base-32 text.
std::map<RecordFile::Key, RecordFile::Record> older_records(const std::filesystem::path& folder,
                                                            std::vector<std::filesystem::path>& found) {
  std::map<RecordFile::Key, RecordFile::Record> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto name = entry.path().filename().string();
    if (name.size() != kKeyLetters || !entry.is_regular_file(ec)) continue;
    const auto key = encoding::zbase32_decode(name);
    if (!key || key->size() != kKeyBytes) continue;
    found.push_back(entry.path());
    auto payload = read_file(entry.path()).value_or(std::vector<std::uint8_t>{});
    if (payload.empty() || payload.size() > record_layout::kMaxPayload) continue;
    // When it was stored: when its file was written.
    const auto modified = std::filesystem::last_write_time(entry.path(), ec);
    const auto when = std::chrono::duration_cast<RecordFile::Seconds>(
        ec ? std::chrono::system_clock::now().time_since_epoch()
           : std::chrono::file_clock::to_sys(modified).time_since_epoch());
    RecordFile::Key k{};
    std::copy(key->begin(), key->end(), k.begin());
    out[k] = {when, std::move(payload)};
  }
  return out;
}

// The whole file of `live`, its entries not sealed yet.
std::vector<std::uint8_t> file_of(const std::map<RecordFile::Key, RecordFile::Record>& live) {
  std::size_t size = record_layout::kHeadBytes;
  for (const auto& [key, record] : live) size += record_layout::kEntryOverhead + record.payload.size();
  std::vector<std::uint8_t> reserved;
  reserved.reserve(size);
  encoding::Writer out(std::move(reserved));
  out.write_bytes(record_layout::head());
  for (const auto& [key, record] : live) {
    const auto n = record.payload.size();
    if (n < record_layout::kMinPayload || n > record_layout::kMaxPayload) continue;
    record_layout::put_entry(out, key, record.stored_at, record.payload);
  }
  return out.take();
}

}  // namespace

RecordFile::RecordFile(std::filesystem::path folder)
    : folder_(std::move(folder)), path_(folder_ / "records"), temporary_(folder_ / "records.new") {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) throw std::runtime_error("cannot make " + folder_.string() + ": " + ec.message());
  folder_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) throw std::runtime_error("cannot open " + folder_.string() + ": " + error_text(errno));
  if (::flock(folder_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    ::close(folder_fd_);
    throw std::runtime_error(why == EWOULDBLOCK
                                 ? folder_.string() +
                                       " is in use by another discovery relay: its records are "
                                       "kept by one relay at a time"
                                 : "cannot lock " + folder_.string() + ": " + error_text(why));
  }
  try {
    const auto bytes = read_file(path_);
    if (!bytes && errno != ENOENT)
      throw std::runtime_error("cannot read " + path_.string() + ": " + error_text(errno));
    if (bytes) {
      auto reading = record_layout::read(*bytes);
      if (!reading) {
        throw std::runtime_error("cannot take the records back from " + path_.string() + ": " +
                                 reading.error() +
                                 "; it is left as it is (move it away to start without them)");
      }
      entries_read_ = reading->entries;
      if (!reading->whole()) {
        unread_ = std::to_string(reading->skipped_bytes) + " bytes in " +
                  std::to_string(reading->skipped_places) +
                  (reading->skipped_places == 1 ? " place" : " places") + ", the first at byte " +
                  std::to_string(reading->first_skipped) + ", are no entries and were left out";
      }
      if (reading->cut_bytes > 0) {
        discovery_log().notice(
            "{}: its last entry, cut short ({} bytes; a crash while it was written), is left out",
            path_.string(), reading->cut_bytes);
      }
      loaded_ = std::move(reading->records);
    } else {
      // A relay of an older version kept a file per key: taken in until the file is first written.
      loaded_ = older_records(folder_, older_);
    }
  } catch (...) {
    ::close(folder_fd_);
    throw;
  }
}

RecordFile::~RecordFile() {
  finish_compaction();
  worker_.reset();
  if (fd_ >= 0) ::close(fd_);
  ::close(folder_fd_);
}

bool RecordFile::write_entry(const Key& key, Seconds stored_at, std::span<const std::uint8_t> payload) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  encoding::Writer out;
  record_layout::put_entry(out, key, stored_at, payload);
  auto entry = out.take();
  record_layout::seal(entry);
  if (!write_all(fd_, entry.data(), entry.size())) {
    const int why = errno;
    // What was written of it, if anything, reads as a cut entry; the next ones must not follow it.
    if (::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    errno = why;
    return false;
  }
  bytes_ += entry.size();
  // The compaction under way has the records as they were when it began: this goes after them.
  if (compaction_) appended_.insert(appended_.end(), entry.begin(), entry.end());
  return true;
}

bool RecordFile::append(const Key& key, const Record& record) {
  if (record.payload.size() < record_layout::kMinPayload ||
      record.payload.size() > record_layout::kMaxPayload) {
    errno = EINVAL;
    return false;
  }
  return write_entry(key, record.stored_at, record.payload);
}

bool RecordFile::append_dropped(const Key& key) {
  return write_entry(key, Seconds(0), {});
}

diagnostics::Result<std::filesystem::path, RecordFile::NotAside> RecordFile::set_aside() const {
  for (int n = 1; n <= kAsideNames; ++n) {
    const auto aside = folder_ / ("records.damaged-" + std::to_string(n));
    if (::link(path_.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST) {
      return NotAside{"linking it as " + aside.string() + " failed: " + error_text(errno),
                      "keep the store on a file system with hard links, or move " + path_.string() +
                          " away to start without its records"};
    }
  }
  return NotAside{"records.damaged-1 to records.damaged-" + std::to_string(kAsideNames) + " are all taken",
                  "move those no longer needed out of " + folder_.string()};
}

RecordFile::Written RecordFile::write_new(const std::filesystem::path& temporary,
                                          std::span<const std::span<const std::uint8_t>> pieces) {
  Written out;
  const auto failed = [&out](int error) {
    out.error = error;
    out.why = error_text(error);
    return out;
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  // Nothing is left behind when the file is not written whole, an exception (out of memory) too.
  struct Unfinished {
    int fd;
    const std::filesystem::path& path;
    ~Unfinished() {
      if (fd < 0) return;
      ::close(fd);
      ::unlink(path.c_str());
    }
  } unfinished{fd, temporary};
  // Small pieces (a compaction's are its entries, thousands of them) are gathered for each write.
  std::vector<std::uint8_t> batch;
  const auto flush = [&] {
    const bool written = write_all(fd, batch.data(), batch.size());
    batch.clear();
    return written;
  };
  bool written = true;
  for (const auto& piece : pieces) {
    if (batch.size() + piece.size() > kWriteBatch) written = written && flush();
    if (piece.size() >= kWriteBatch) {
      written = written && write_all(fd, piece.data(), piece.size());
    } else {
      batch.insert(batch.end(), piece.begin(), piece.end());
    }
    out.bytes += piece.size();
  }
  written = written && flush();
  if (!written || ::fsync(fd) != 0) return failed(errno);
  out.fd = std::exchange(unfinished.fd, -1);
  return out;
}

RecordFile::Written RecordFile::write_compacted(const std::filesystem::path& from, std::uint64_t size,
                                                const std::filesystem::path& temporary) {
  Written out;
  // The first `size` bytes stay as they are (the file is only appended to meanwhile), unless
  // something other than the relay shortened it.
  const auto file = read_file(from, size);
  if (!file) {
    out.error = errno;
    out.why = error_text(out.error);
    return out;
  }
  const auto entries = file->size() == size ? record_layout::live_entries(*file)
                                            : diagnostics::failure(std::string("it is shorter than it was"));
  if (!entries) {
    out.error = EIO;
    out.damaged = true;
    out.why = entries.error();
    return out;
  }
  std::vector<std::span<const std::uint8_t>> pieces{record_layout::head()};
  pieces.insert(pieces.end(), entries->begin(), entries->end());
  return write_new(temporary, pieces);
}

bool RecordFile::rewrite(const std::map<Key, Record>& live) {
  finish_compaction();
  if (unread_) {
    const auto aside = set_aside();
    if (!aside) {
      throw std::runtime_error(path_.string() + " is damaged: " + *unread_ + "; " +
                               std::to_string(entries_read_) +
                               " entries were read. It could not be kept aside (" + aside.error().reason +
                               "), so it is left as it is and nothing was written: " + aside.error().advice +
                               ", then start the relay again");
    }
    discovery_log().warning(
        "{} did not read whole: {}; {} entries were read. The file as it was is kept as {}", path_.string(),
        *unread_, entries_read_, aside->string());
    unread_.reset();
  }
  auto bytes = file_of(live);
  record_layout::seal(std::span(bytes).subspan(record_layout::kHeadBytes));
  const std::span<const std::uint8_t> whole(bytes);
  const auto written = write_new(temporary_, std::span(&whole, 1));
  if (written.fd < 0) {
    errno = written.error;
    return false;
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int why = errno;
    ::close(written.fd);
    ::unlink(temporary_.c_str());
    errno = why;
    return false;
  }
  // The rename lasts once the folder is synced; the older relay's files go only after.
  ::fsync(folder_fd_);
  // The old descriptor names the file replaced: nothing more goes there.
  if (fd_ >= 0) ::close(fd_);
  fd_ = written.fd;
  bytes_ = written.bytes;
  std::error_code ec;
  for (const auto& file : older_) std::filesystem::remove(file, ec);
  older_.clear();
  return true;
}

void RecordFile::compact_if_grown(const std::map<Key, Record>& live, std::uint64_t payload_bytes,
                                  runtime::WallTime now) {
  take_compaction();
  if (compaction_) return;
  if (failing_ && bytes_ < failed_from_ + kRetryGrowth && now < failed_at_ + kRetryAfter) return;
  if (damaged_) return write_records(live, now);
  const std::uint64_t needed =
      record_layout::kHeadBytes + live.size() * record_layout::kEntryOverhead + payload_bytes;
  // A file that could not be appended to is written anew whatever its size.
  if (fd_ >= 0 && (bytes_ <= kCompactFloor || bytes_ <= 2 * needed)) return;
  // The entries kept are those of the file as it is now: it holds what `live` does.
  start_compaction(now, false, [from = path_, size = bytes_, temporary = temporary_] {
    return write_compacted(from, size, temporary);
  });
}

void RecordFile::write_records(const std::map<Key, Record>& live, runtime::WallTime now) {
  if (!damaged_kept_) {
    const auto aside = set_aside();
    if (!aside) {
      failed(
          bytes_, now,
          fmt::format("{} no longer reads as it was written ({}). It could not be kept aside ({}), so it is "
                      "appended to as ever and not written anew: {}; that is tried again once it has grown "
                      "by {} MiB more or after {} min",
                      path_.string(), *damaged_, aside.error().reason, aside.error().advice,
                      kRetryGrowth >> 20, kRetryAfter.count()));
      return;
    }
    damaged_kept_ = true;
    discovery_log().warning(
        "{} no longer reads as it was written ({}): the file as it was is kept as {}, and it is written anew "
        "from the {} records this relay holds",
        path_.string(), *damaged_, aside->string(), live.size());
  }
  // Sealed on the compactions' thread: the checksums of a large store take a while.
  start_compaction(now, true, [bytes = file_of(live), temporary = temporary_]() mutable {
    record_layout::seal(std::span(bytes).subspan(record_layout::kHeadBytes));
    const std::span<const std::uint8_t> whole(bytes);
    return write_new(temporary, std::span(&whole, 1));
  });
}

void RecordFile::start_compaction(runtime::WallTime now, bool from_records, std::function<Written()> write) {
  if (!worker_) worker_ = std::make_unique<runtime::SingleThreadRuntime>();
  auto [sender, receiver] = runtime::oneshot<Written>();
  compaction_.emplace(std::move(receiver));
  compaction_from_ = bytes_;
  compaction_at_ = now;
  from_records_ = from_records;
  auto compaction = [write = std::move(write), temporary = temporary_, sender = std::move(sender)]() mutable {
    auto written = caught(write);
    const int fd = written.fd;
    // Nobody to take it in: the owner is gone.
    if (!sender.send(std::move(written)) && fd >= 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
    }
  };
  boost::asio::post(worker_->executor(), std::move(compaction));
}

RecordFile::Written RecordFile::caught(const std::function<Written()>& write) {
  // Out of the compactions' thread's loop, an exception would end the process.
  try {
    return write();
  } catch (const std::bad_alloc&) {
    return Written{.error = ENOMEM, .why = "out of memory"};
  } catch (const std::exception& e) {
    return Written{.error = EIO, .why = e.what()};
  } catch (...) {
    return Written{.error = EIO, .why = "an exception"};
  }
}

void RecordFile::failed(std::uint64_t from, runtime::WallTime at, const std::string& sentence) {
  failed_from_ = from;
  failed_at_ = at;
  if (failing_) return;
  failing_ = true;
  discovery_log().warning("{}", sentence);
}

void RecordFile::take_compaction() {
  if (!compaction_) return;
  std::optional<Written> written;
  try {
    written = compaction_->try_recv();
  } catch (const std::exception&) {
    // The thread was stopped before it wrote: nothing was left behind.
    written = Written{.error = ECANCELED, .why = "its thread was stopped"};
  }
  if (!written) return;
  compaction_.reset();
  const auto appended = std::move(appended_);
  appended_.clear();
  if (written->damaged) {
    // Not read whole again at every retry: the next compaction writes the records held instead.
    damaged_ = written->why;
    return;
  }
  int why = written->error;
  if (why == 0 && !write_all(written->fd, appended.data(), appended.size())) why = errno;
  if (why == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) why = errno;
  if (why != 0) {
    if (written->fd >= 0) {
      ::close(written->fd);
      ::unlink(temporary_.c_str());
    }
    failed(compaction_from_, compaction_at_,
           fmt::format(
               "cannot write {} anew: {}. It is appended to as ever, and written anew once it has grown by "
               "{} MiB more or after {} min",
               path_.string(), why == written->error ? written->why : error_text(why), kRetryGrowth >> 20,
               kRetryAfter.count()));
    return;
  }
  const int replaced = fd_;
  fd_ = written->fd;
  bytes_ = written->bytes + appended.size();
  if (from_records_) {
    damaged_.reset();
    damaged_kept_ = false;
  }
  // Not on the owner's thread, whose requests wait: the rename lasts once the folder is synced,
  // and closing the last descriptor of the file replaced frees it, which takes a while.
  boost::asio::post(worker_->executor(), [replaced, folder = folder_fd_] {
    ::fsync(folder);
    if (replaced >= 0) ::close(replaced);
  });
  if (failing_) {
    failing_ = false;
    discovery_log().info("{} written anew again ({} bytes)", path_.string(), bytes_);
  }
}

void RecordFile::wait_for_worker() {
  worker_->block_on([]() -> runtime::Awaitable<void> { co_return; }());
}

void RecordFile::finish_compaction() {
  if (!worker_) return;
  wait_for_worker();
  take_compaction();
  wait_for_worker();
}

std::map<RecordFile::Key, RecordFile::Record> RecordFile::read(const std::filesystem::path& folder) {
  const auto bytes = read_file(folder / "records");
  if (!bytes) return {};
  auto reading = record_layout::read(*bytes);
  if (!reading) return {};
  return std::move(reading->records);
}

}  // namespace servers
