/*
 * Keeps directory entries as files, one per key, in a single folder that other processes may
 * change too. A write goes to a temporary file, which is renamed over the key's file; a read lists
 * the folder and decodes the names back into keys. An inotify watch runs as a coroutine and
 * notifies the observers of changes from outside, while the client's callbacks notify for the
 * store's own. OwnWrites links the two, so that an own change is not announced again when its
 * event arrives.
 */
#include "ambrel_directory_store/disk_directory_store.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dependencies/observer_list.hpp"
#include "diagnostics/issue.hpp"
#include "encoding/hex_digit.hpp"
#include "encoding/text.hpp"
#include "own_writes.hpp"

namespace ambrel_directory_store {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Characters that stand for themselves in a file name. A dot in first place is not among them, so
// no key's file can be ".", ".." or look like a temporary file, which the watch skips.
bool plain(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         (c == '.' && !first);
}

void report_errno(std::string_view what, const fs::path& path) {
  diagnostics::report_issue(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Loops because write may take fewer bytes than asked; an interrupted call is tried again. False
// may leave part of the bytes written, so the caller discards the file.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, which then counts as unreadable.
  const Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  // The type is asked of the open descriptor, not the path, so it is that of the very file read
  // below, even if the name is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 8192> chunk{};
  for (;;) {
    const auto n = ::read(f.fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
}

// The events of one read: mask and file name.
std::vector<std::pair<std::uint32_t, std::string>> events(std::span<const char> bytes) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (std::size_t off = 0; off + sizeof(inotify_event) <= bytes.size();) {
    inotify_event ev{};
    std::memcpy(&ev, bytes.data() + off, sizeof ev);
    // The name's length is cut to what the buffer still holds, so a record that runs past the end
    // is not read beyond it.
    const std::size_t len = std::min<std::size_t>(ev.len, bytes.size() - off - sizeof ev);
    // The kernel pads names with zero bytes, and strnlen stops at the first. An event without a
    // name has length 0 and gives an empty string.
    out.emplace_back(ev.mask, std::string(bytes.data() + off + sizeof ev, strnlen(bytes.data() + off + sizeof ev, len)));
    // The step counts the padding as well: a 16-byte header with a len of 16 moves on by 32,
    // however short the name is.
    off += sizeof ev + ev.len;
  }
  return out;
}

constexpr std::string_view kTemporaryPrefix = ".tmp-";

// The store's state, shared by every copy of the client value.
class DiskStore {
 public:
  DiskStore(fs::path dir, const runtime::Executor& ex) : dir_(std::move(dir)), ex_(runtime::serialised(ex)) {}
  ~DiskStore() {
    // Closed where the watch runs, which ends its wait.
    if (watch_) asio::post(ex_, [w = watch_] {
        boost::system::error_code ignored;
        w->close(ignored);
      });
  }

  // Separate from the constructor because the coroutine needs a weak pointer to the store, which
  // exists only once a shared pointer owns it. If the watch cannot be set up, the store still
  // reads and writes, but changes from outside go unannounced.
  void open(const std::shared_ptr<DiskStore>& self) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) diagnostics::report_issue("cannot create the directory store " + dir_.string() + ": " + ec.message());
    ::chmod(dir_.c_str(), 0700);
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      report_errno("cannot watch", dir_);
      return;
    }
    if (::inotify_add_watch(fd, dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
      report_errno("cannot watch", dir_);
      ::close(fd);
      return;
    }
    // From here the stream descriptor owns fd and closes it; the error paths above close it by
    // hand.
    watch_ = std::make_shared<asio::posix::stream_descriptor>(ex_, fd);
    asio::co_spawn(ex_, watch(watch_, self), asio::detached);
    remove_abandoned_temporaries();
  }

  // Reads the folder afresh on each call, with no cache. Files whose names are not the encoding of
  // a directory key are passed over, temporary ones among them, and so is a file that cannot be
  // read, for instance one removed since it was listed. The count bounds the loop.
  StoreValues values() const {
    StoreValues out;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) return out;
    for (int n = 0; it != fs::directory_iterator() && n < 1'000'000; it.increment(ec), ++n) {
      if (ec) break;
      const auto name = it->path().filename().string();
      const auto key = key_of_file_name(name);
      if (!key || !is_directory_key(*key)) continue;
      if (auto bytes = read_file(it->path())) out.emplace(*key, std::move(*bytes));
    }
    return out;
  }

  // Replaces the file whole: a reader finds the old bytes or the new ones, never a part. The
  // temporary file lies in the same folder because rename cannot cross file systems. Failures are
  // reported and leave the key's old file as it was.
  void set(const std::string& key, const std::vector<std::uint8_t>& value) {
    const auto name = file_name_of_key(key);
    auto tmp = (dir_ / (std::string(kTemporaryPrefix) + "XXXXXX")).string();
    {
      // Closed before the rename, so that no event names the key's file but the arrival.
      const Fd f(::mkostemp(tmp.data(), O_CLOEXEC));
      if (f.fd < 0) {
        report_errno("cannot write into", dir_);
        return;
      }
      // The data is synced before the rename; otherwise a crash could leave the new name pointing
      // at a file whose contents never reached the disk.
      if (!write_all(f.fd, value) || ::fsync(f.fd) != 0) {
        report_errno("cannot write", tmp);
        ::unlink(tmp.c_str());
        return;
      }
    }
    // Registered before the rename, since the watch may run on another thread and see the event
    // before rename returns here.
    expect_own(name);
    if (::rename(tmp.c_str(), (dir_ / name).c_str()) != 0) {
      report_errno("cannot write", dir_ / name);
      forget_own(name);
      ::unlink(tmp.c_str());
      return;
    }
    sync_directory();
  }

  void remove(const std::string& key) {
    const auto name = file_name_of_key(key);
    expect_own(name);
    if (::unlink((dir_ / name).c_str()) != 0) {
      forget_own(name);
      // An absent file is the wanted outcome already, so ENOENT is not reported.
      if (errno != ENOENT) report_errno("cannot remove", dir_ / name);
      return;
    }
    sync_directory();
  }

  dependencies::ObserverList<>& observers() { return observers_; }

 private:
  // A write that was cut short (a crash between the temporary file and its
  // rename) leaves its temporary file behind. One untouched for
  // kAbandonedAfter is no write in progress, of this process or another.
  void remove_abandoned_temporaries() {
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) return;
    const auto now = fs::file_time_type::clock::now();
    for (int n = 0; it != fs::directory_iterator() && n < 1'000'000; it.increment(ec), ++n) {
      if (ec) break;
      const auto name = it->path().filename().string();
      if (!name.starts_with(kTemporaryPrefix)) continue;
      std::error_code time_ec;
      const auto written = fs::last_write_time(it->path(), time_ec);
      if (time_ec || now - written < kAbandonedAfter) continue;
      if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) report_errno("cannot remove", it->path());
    }
  }

  void sync_directory() {
    // Syncing the folder makes the rename or unlink itself last through a crash; syncing the file
    // covers only its contents.
    const Fd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) ::fsync(d.fd);
  }

  // The watch learns of this store's own writes, which have notified already.
  void expect_own(const std::string& name) { own_.expect(name); }
  void forget_own(const std::string& name) { own_.forget(name); }
  // True when an event on `name` is one of this store's own.
  bool take_own(const std::string& name) { return own_.take(name); }

  // Holds the descriptor strongly but the store weakly, so a waiting coroutine does not keep the
  // store alive. When the store goes, its destructor closes the descriptor, the wait ends with an
  // error and the coroutine returns.
  static runtime::Awaitable<void> watch(std::shared_ptr<asio::posix::stream_descriptor> fd,
                                        std::weak_ptr<DiskStore> weak) {
    std::array<char, 16384> buffer{};
    for (;;) {
      boost::system::error_code ec;
      co_await fd->async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto n = ::read(fd->native_handle(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) co_return;
      // Locked only while one batch is handled; the pointer is gone again before the next wait.
      auto self = weak.lock();
      if (!self) co_return;
      bool external = false;
      for (const auto& [mask, name] : events(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)))) {
        // The kernel's queue overflowed and events were lost, so some outside change has to be
        // assumed.
        if (mask & IN_Q_OVERFLOW) {
          external = true;
          continue;
        }
        if (name.empty() || name[0] == '.') continue;  // temporary files
        // A rename away is the first half of someone's replace; the arrival
        // tells. Own renames and removals were announced already.
        if ((mask & (IN_MOVED_TO | IN_DELETE)) && self->take_own(name)) continue;
        external = true;
      }
      // One notification covers the whole batch, however many files changed in it.
      if (external) self->observers_.notify();
    }
  }

  fs::path dir_;
  runtime::Executor ex_;
  dependencies::ObserverList<> observers_;
  std::shared_ptr<asio::posix::stream_descriptor> watch_;
  OwnWrites own_;
};

}  // namespace

// Percent-encodes each byte that is not plain: "a b" becomes "a%20b", and ".x" becomes "%2Ex",
// while the dot in "a.x" stays.
std::string file_name_of_key(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (plain(c, i == 0)) {
      out.push_back(c);
    } else {
      // Through unsigned char, because a byte from 0x80 up may be negative as a char and would
      // index outside kHex.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

std::optional<std::string> key_of_file_name(std::string_view name) {
  std::string key;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // Two digits must follow the sign: in "%4", i is 0 and the size 2, so the name is refused.
      if (i + 2 >= name.size()) return std::nullopt;
      // Either case reads here; the round trip below keeps the upper-case name the only one.
      const int hi = encoding::hex_digit_value(name[i + 1]);
      const int lo = encoding::hex_digit_value(name[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      key.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plain(c, i == 0)) {
      key.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // Encoding the key again must give the same name. "%41" decodes to "A", whose own name is "A",
  // so "%41" is refused; without this, two files could claim one key.
  if (key.empty() || file_name_of_key(key) != name) return std::nullopt;  // one name per key
  return key;
}

AmbrelDirectoryStoreClient on_disk(const std::filesystem::path& directory, runtime::Executor executor) {
  auto store = std::make_shared<DiskStore>(directory, std::move(executor));
  store->open(store);
  return {
      .values = [store] { return store->values(); },
      .set =
          [store](std::string key, std::vector<std::uint8_t> value) {
            // The notification follows the write, so an observer that reads the store finds the
            // new value. It is sent even when the write failed, as set returns nothing.
            store->set(key, value);
            store->observers().notify();
          },
      .remove =
          [store](std::string key) {
            store->remove(key);
            store->observers().notify();
          },
      .observe = [store](std::function<void()> on_change) {
        return store->observers().add(std::move(on_change));
      },
  };
}

}  // namespace ambrel_directory_store
