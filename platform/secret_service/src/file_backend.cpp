// Items in private files, where no Secret Service runs: one file per item, in
// a folder of mode 0700, each file of mode 0600, as ssh keeps its keys. A folder
// or file that another user owns, that others may read or write, or that is a
// link is refused rather than used. A file that does not decode is left as it
// is: searches pass over it, and nothing overwrites it.
//
// File form: "KRSECRET" 0x01, then the attributes (u32 count, each name and
// value a u32 length and bytes), the label, created and modified (u64 seconds
// since 1970) and the secret (u32 length and bytes), all big-endian.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <fmt/core.h>

#include "backend.hpp"
#include "crypto/random.hpp"
#include "crypto/sha2.hpp"
#include "encoding/binary.hpp"
#include "encoding/text.hpp"

namespace secret_service::detail {

namespace {

using diagnostics::Error;
using diagnostics::Result;

// Nine bytes long. decode() compares all nine, so a file whose last byte differs from 0x01 is a
// CorruptItem.
constexpr std::string_view kMagic = "KRSECRET\x01";
constexpr std::size_t kMaxFile = 1 << 20;

// The default argument reads errno at the place of the call. Where another system call comes
// between the failure and the report, such as the unlinkat in write_file, the caller must save
// errno first and pass it in.
Error io_error(std::string_view what, const std::filesystem::path& p, int err = errno) {
  return Error(SecretErrc::Io).with_detail(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

Error insecure(const std::filesystem::path& p, std::string_view why) {
  return Error(SecretErrc::InsecureStore).with_detail(fmt::format("{}: {}", p.string(), why));
}

// Sole owner of a descriptor, with -1 meaning none. It cannot be copied, because two owners would
// close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Expects the result of fstat on an already opened descriptor, so the checks concern the very
// object that was opened. The mask 077 covers every permission of group and others: 0600 and 0700
// leave 0 and pass, while 0640 leaves 040 and is refused.
Result<void> check_private(const struct stat& st, const std::filesystem::path& p, mode_t kind) {
  if ((st.st_mode & S_IFMT) != kind) return insecure(p, "not a plain file or folder");
  if (st.st_uid != ::geteuid()) return insecure(p, "owned by another user");
  if ((st.st_mode & 077) != 0) return insecure(p, "readable or writable by others");
  return {};
}

void put_text(encoding::Writer& w, std::string_view s) {
  w.write_u32(static_cast<std::uint32_t>(s.size()));
  w.write_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

Result<std::string> get_text(encoding::Reader& r) {
  auto n = r.read_u32();
  if (!n) return Error(SecretErrc::CorruptItem);
  auto b = r.read_bytes(*n);
  if (!b) return Error(SecretErrc::CorruptItem);
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

// Zero stands for "no date"; decode() maps it back to an empty optional.
std::uint64_t seconds_of(const std::optional<Date>& d) {
  return d ? static_cast<std::uint64_t>(d->time_since_epoch().count()) : 0;
}

// The order of fields must stay the same as in decode(). An item with no attributes, an empty
// label and an empty secret takes 37 bytes: 9 + 4 + 4 + 8 + 8 + 4.
crypto::SecretBuffer encode(const Item& item) {
  encoding::Writer w;
  w.write_bytes({reinterpret_cast<const std::uint8_t*>(kMagic.data()), kMagic.size()});
  w.write_u32(static_cast<std::uint32_t>(item.attributes.size()));
  for (const auto& [k, v] : item.attributes) {
    put_text(w, k);
    put_text(w, v);
  }
  put_text(w, item.label);
  w.write_u64(seconds_of(item.created));
  w.write_u64(seconds_of(item.modified));
  w.write_u32(static_cast<std::uint32_t>(item.secret.size()));
  w.write_bytes(item.secret.span());
  auto bytes = w.take();
  crypto::SecretBuffer out(bytes);
  // The writer's buffer is ordinary memory that now contains the secret, so it is wiped once its
  // content has been copied.
  crypto::memzero(bytes);
  return out;
}

Result<Item> decode(std::span<const std::uint8_t> bytes) {
  encoding::Reader r(bytes);
  auto magic = r.read_bytes(kMagic.size());
  if (!magic || std::memcmp(magic->data(), kMagic.data(), kMagic.size()) != 0) return Error(SecretErrc::CorruptItem);
  Item item;
  auto count = r.read_u32();
  // Each attribute needs at least 8 bytes, for its two lengths. With 20 bytes left, a count of 3
  // is refused here (20 / 8 is 2), before the loop starts.
  if (!count || *count > r.remaining() / 8) return Error(SecretErrc::CorruptItem);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto k = get_text(r);
    if (!k) return std::move(k).error();
    auto v = get_text(r);
    if (!v) return std::move(v).error();
    // encode() writes from a map, so a repeated name cannot come from it and marks the file as
    // corrupt.
    if (!item.attributes.emplace(std::move(*k), std::move(*v)).second) return Error(SecretErrc::CorruptItem);
  }
  auto label = get_text(r);
  if (!label) return std::move(label).error();
  item.label = std::move(*label);
  auto created = r.read_u64();
  auto modified = r.read_u64();
  if (!created || !modified) return Error(SecretErrc::CorruptItem);
  auto as_date = [](std::uint64_t s) -> std::optional<Date> {
    // Seconds above 2^40 are treated as no date instead of failing the whole item, which also
    // keeps the cast to a signed number in range.
    if (s == 0 || s > (std::uint64_t{1} << 40)) return std::nullopt;
    return Date(std::chrono::seconds(static_cast<std::int64_t>(s)));
  };
  item.created = as_date(*created);
  item.modified = as_date(*modified);
  auto n = r.read_u32();
  if (!n) return Error(SecretErrc::CorruptItem);
  auto secret = r.read_bytes(*n);
  // Bytes left over after the secret make the file corrupt, so a file is accepted only if it is
  // exactly one item.
  if (!secret || !r.empty()) return Error(SecretErrc::CorruptItem);
  item.secret = crypto::SecretBuffer(*secret);
  return item;
}

// An empty match is met by any item; scan() then returns all items of the schema.
bool matches(const Attributes& attrs, const Attributes& match) {
  for (const auto& [k, v] : match) {
    auto it = attrs.find(k);
    if (it == attrs.end() || it->second != v) return false;
  }
  return true;
}

// Keeps no items in memory: search, store and remove each start with scan(), which reads the
// folder afresh. scan() also opens and checks the folder, leaving its descriptor in dir_fd_ for
// the later unlinkat. The "xdg:schema" attribute exists only in the files: store() adds it, and
// scan() filters by it and strips it from what it returns.
class FileItems final : public ItemBackend {
 public:
  explicit FileItems(StoreOptions options) : options_(std::move(options)) {}

  Result<std::vector<Item>> search(const Attributes& match, const Access& access, CancelToken&) override {
    auto found = scan(match);
    if (!found) return std::move(found).error();
    std::vector<Item> out;
    for (auto& [name, item] : *found) {
      // The secret is part of the file and has been read by now; it is cleared before the item
      // leaves the backend.
      if (!access.load_secrets) item.secret.clear();
      out.push_back(std::move(item));
    }
    return out;
  }

  Result<void> store(const Attributes& match, const Attributes& extra, const std::string& label,
                     const crypto::SecretBuffer& secret, const Access&, CancelToken&) override {
    if (auto ok = check_attributes(match); !ok) return ok;
    if (auto ok = check_attributes(extra); !ok) return ok;
    auto found = scan(match);
    if (!found) return std::move(found).error();
    if (found->size() > 1) return Error(SecretErrc::Duplicate);
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    Item item;
    std::string name;
    // An existing item keeps its file name, its creation date and the attributes that `extra` does
    // not replace. The name is not computed again, since this match may differ from the one the
    // item was created with.
    if (found->size() == 1) {
      name = found->front().first;
      item.created = found->front().second.created;
      item.attributes = found->front().second.attributes;
    } else {
      name = file_name(match);
      item.created = now;
      item.attributes = match;
      // A file of this name that does not decode is never replaced.
      auto existing = read_file(options_.fallback_directory / name);
      // A readable item already has this name although the scan did not match it. That happens
      // when `extra` replaced an attribute of the match at creation: stored with match a=1 and
      // extra a=2, the file is named after a=1 but holds a=2. Writing would destroy that item.
      if (existing && *existing) return Error(SecretErrc::Duplicate);
      if (!existing) return std::move(existing).error();
    }
    for (const auto& [k, v] : extra) item.attributes[k] = v;
    // Set after `extra` is merged, so a caller cannot give the item another schema. Without this
    // attribute scan() would never find the file again.
    item.attributes["xdg:schema"] = options_.schema;
    item.label = label;
    item.modified = now;
    item.secret = secret;
    return write_file(name, encode(item));
  }

  Result<std::size_t> remove(const Attributes& match, const Access&, CancelToken&) override {
    auto found = scan(match);
    if (!found) return std::move(found).error();
    for (const auto& [name, item] : *found) {
      // A file that has vanished since the scan is no failure and still counts in the result. Any
      // other failure stops the loop, and files removed before it stay removed.
      if (::unlinkat(dir_fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return io_error("remove", options_.fallback_directory / name);
    }
    if (!found->empty()) ::fsync(dir_fd_.get());
    return found->size();
  }

 private:
  Result<void> check_attributes(const Attributes& attrs) const {
    for (const auto& [k, v] : attrs) {
      if (std::find(options_.attribute_names.begin(), options_.attribute_names.end(), k) ==
          options_.attribute_names.end())
        return Error(SecretErrc::InvalidAttributes).with_detail(k);
    }
    return {};
  }

  // The folder, made 0700 when missing, refused when not private.
  Result<void> open_directory(bool create) {
    const auto& dir = options_.fallback_directory;
    if (dir.empty()) return Error(SecretErrc::Io).with_detail("no folder for secret files");
    if (create) {
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
      // A folder that already exists is accepted at this point, because its type, owner and mode
      // are checked below once it is open.
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_error("create", dir);
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // For a reader a missing folder is not an error. scan() then gets ENOENT from opendir as
      // well and returns an empty list, so searching creates nothing on disk.
      if (errno == ENOENT && !create) return {};
      if (errno == ELOOP || errno == ENOTDIR) return insecure(dir, "a link");
      return io_error("open", dir);
    }
    Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_error("stat", dir);
    if (auto ok = check_private(st, dir, S_IFDIR); !ok) return ok;
    dir_fd_.reset(::dup(fd));
    return {};
  }

  // Reads one item file: nothing when it does not exist; corruptItem when it
  // does not decode; insecureStore when it is not private.
  Result<std::optional<Item>> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<Item>();
      if (errno == ELOOP) return insecure(path, "a link");
      return io_error("open", path);
    }
    Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_error("stat", path);
    if (auto ok = check_private(st, path, S_IFREG); !ok) return std::move(ok).error();
    // The size is checked before the buffer is allocated. A file of exactly 1,048,576 bytes is
    // still read; one byte more makes it a CorruptItem, which scan() passes over.
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxFile)
      return Error(SecretErrc::CorruptItem).with_detail(path.string());
    crypto::SecretBuffer bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_error("read", path);
      // The file ended earlier than fstat said. Only the `done` bytes that were read are decoded,
      // so a shortened file fails there and not on unread buffer content.
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    auto item = decode(bytes.span().first(done));
    if (!item) return std::move(item).error().with_detail(path.string());
    return std::optional<Item>(std::move(*item));
  }

  // Returns each matching item with its file name, which store() and remove() need to reach the
  // same file again.
  Result<std::vector<std::pair<std::string, Item>>> scan(const Attributes& match) {
    if (auto ok = check_attributes(match); !ok) return std::move(ok).error();
    if (auto ok = open_directory(false); !ok) return std::move(ok).error();
    std::vector<std::pair<std::string, Item>> out;
    DIR* d = ::opendir(options_.fallback_directory.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return out;
      return io_error("list", options_.fallback_directory);
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n.empty() || n.front() == '.') continue;  // ., .., and unfinished writes
      names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& name : names) {
      auto item = read_file(options_.fallback_directory / name);
      if (!item) {
        // Only corrupt files are passed over. An insecure or unreadable one fails the whole scan,
        // and with it the search, store or remove that asked for it.
        if (item.error().is(SecretErrc::CorruptItem)) continue;
        return std::move(item).error();
      }
      // The optional is empty when the file disappeared between the listing and this read. The
      // match is tested while "xdg:schema" is still present, so a caller may name it in the match.
      if (*item && (**item).attributes.count("xdg:schema") &&
          (**item).attributes.at("xdg:schema") == options_.schema && matches((**item).attributes, match)) {
        (**item).attributes.erase("xdg:schema");
        out.emplace_back(name, std::move(**item));
      }
    }
    return out;
  }

  // The same schema and match always give the same name, as the map yields its keys in sorted
  // order. The zero bytes keep the pairs apart: ab=c and a=bc would otherwise both add "abc". The
  // result is 64 hex digits, so it never begins with the dot that scan() skips.
  std::string file_name(const Attributes& match) const {
    std::string canonical = options_.schema;
    for (const auto& [k, v] : match) {
      canonical.push_back('\0');
      canonical += k;
      canonical.push_back('\0');
      canonical += v;
    }
    auto digest = crypto::sha256(canonical);
    return encoding::hex_encode(digest);
  }

  // Writes a whole file under a temporary name, then renames it into place.
  Result<void> write_file(const std::string& name, crypto::SecretBuffer bytes) {
    if (auto ok = open_directory(true); !ok) return ok;
    int dir = dir_fd_.get();
    auto suffix = encoding::hex_encode(crypto::random_array<8>());
    // The leading dot hides an unfinished file from scan(), and the random suffix keeps two writes
    // of one item from sharing a temporary name. O_EXCL below makes the creation fail if the name
    // exists all the same.
    std::string temp = "." + name + ".tmp-" + suffix;
    int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return io_error("create", options_.fallback_directory / temp);
    {
      Fd owned(fd);
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress counts as a failure too, otherwise the loop could run
        // forever. The temporary file is removed, and the item's earlier file has not been
        // touched.
        if (n <= 0) {
          int err = errno;
          ::unlinkat(dir, temp.c_str(), 0);
          return io_error("write", options_.fallback_directory / temp, err);
        }
        done += static_cast<std::size_t>(n);
      }
      // The content has to reach the disk before the rename; otherwise a crash could leave the
      // final name on an incomplete file.
      if (::fsync(fd) != 0) {
        int err = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        return io_error("sync", options_.fallback_directory / temp, err);
      }
    }
    // Both names lie in the same folder, so the rename replaces an earlier file in one step and a
    // reader finds either the old item or the new one.
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      int err = errno;
      ::unlinkat(dir, temp.c_str(), 0);
      return io_error("rename", options_.fallback_directory / name, err);
    }
    ::fsync(dir);
    return {};
  }

  StoreOptions options_;
  Fd dir_fd_;
};

}  // namespace

std::unique_ptr<ItemBackend> make_file_backend(const StoreOptions& options) {
  StoreOptions o = options;
  // Added to a copy of the options, so that check_attributes() accepts a match naming the schema
  // even when the caller did not declare it.
  if (std::find(o.attribute_names.begin(), o.attribute_names.end(), "xdg:schema") == o.attribute_names.end())
    o.attribute_names.push_back("xdg:schema");
  return std::make_unique<FileItems>(std::move(o));
}

}  // namespace secret_service::detail
