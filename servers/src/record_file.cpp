#include "servers/record_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "encoding/binary.hpp"
#include "encoding/text.hpp"

namespace servers {

namespace {

constexpr std::uint8_t kMagic[] = {'K', 'R', 'B', 'E', 'A', 'C', 'O', 'N', 1};
constexpr std::size_t kKeyBytes = std::tuple_size_v<RecordFile::Key>;
constexpr std::size_t kEntryHead = 2 + kKeyBytes + 8;
constexpr std::size_t kMaxPayload = 0xffff;
// Below this the file is never written anew for its growth alone.
constexpr std::uint64_t kCompactFloor = 1 << 20;
constexpr std::size_t kKeyLetters = 52;

std::string error_text(int error) {
  return std::strerror(error);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void put_entry(encoding::Writer& out, const RecordFile::Key& key, RecordFile::Seconds stored_at,
               std::span<const std::uint8_t> payload) {
  out.write_u16(static_cast<std::uint16_t>(payload.size()));
  out.write_bytes(key);
  out.write_u64(static_cast<std::uint64_t>(stored_at.count()));
  out.write_bytes(payload);
}

// The entries of `bytes` (a whole file), the last of each key counting; an entry cut short, and
// whatever follows it, is left out.
std::map<RecordFile::Key, RecordFile::Record> parse(std::span<const std::uint8_t> bytes) {
  std::map<RecordFile::Key, RecordFile::Record> out;
  encoding::Reader in(bytes);
  const auto magic = in.read_bytes(sizeof kMagic);
  if (!magic || !std::equal(magic->begin(), magic->end(), std::begin(kMagic))) return out;
  while (true) {
    const auto size = in.read_u16();
    if (!size) break;
    const auto key_bytes = in.read_bytes(kKeyBytes);
    if (!key_bytes) break;
    const auto stored_at = in.read_u64();
    if (!stored_at) break;
    const auto payload = in.read_bytes(*size);
    if (!payload) break;
    RecordFile::Key key{};
    std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
    if (payload->empty()) {
      out.erase(key);
    } else {
      out[key] = RecordFile::Record{RecordFile::Seconds(static_cast<std::int64_t>(*stored_at)),
                                    {payload->begin(), payload->end()}};
    }
  }
  return out;
}

std::vector<std::uint8_t> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
    auto payload = read_whole(entry.path());
    if (payload.empty() || payload.size() > kMaxPayload) continue;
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

}  // namespace

RecordFile::RecordFile(std::filesystem::path folder) : folder_(std::move(folder)), path_(folder_ / "records") {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) throw std::runtime_error("cannot make " + folder_.string() + ": " + ec.message());
  folder_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) throw std::runtime_error("cannot open " + folder_.string() + ": " + error_text(errno));
  if (::flock(folder_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    ::close(folder_fd_);
    throw std::runtime_error(why == EWOULDBLOCK ? folder_.string() +
                                                      " is in use by another discovery relay: its records are "
                                                      "kept by one relay at a time"
                                                : "cannot lock " + folder_.string() + ": " + error_text(why));
  }
  if (std::filesystem::exists(path_, ec)) {
    std::ifstream probe(path_, std::ios::binary);
    if (!probe) {
      const int why = errno;
      ::close(folder_fd_);
      throw std::runtime_error("cannot read " + path_.string() + ": " + error_text(why));
    }
    loaded_ = parse(read_whole(path_));
  } else {
    // A relay of an older version kept a file per key: taken in until the file is first written.
    loaded_ = older_records(folder_, older_);
  }
}

RecordFile::~RecordFile() {
  if (fd_ >= 0) ::close(fd_);
  ::close(folder_fd_);
}

bool RecordFile::write_entry(const Key& key, Seconds stored_at, std::span<const std::uint8_t> payload) {
  if (fd_ < 0 || payload.size() > kMaxPayload) return false;
  encoding::Writer out;
  put_entry(out, key, stored_at, payload);
  const auto entry = out.take();
  if (!write_all(fd_, entry.data(), entry.size())) {
    // What was written of it, if anything, reads as a cut entry; the next ones must not follow it.
    if (::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return false;
  }
  bytes_ += entry.size();
  return true;
}

bool RecordFile::append(const Key& key, const Record& record) {
  if (record.payload.empty()) return false;
  return write_entry(key, record.stored_at, record.payload);
}

bool RecordFile::append_dropped(const Key& key) {
  return write_entry(key, Seconds(0), {});
}

bool RecordFile::compact_if_grown(const std::map<Key, Record>& live, std::uint64_t payload_bytes) {
  const std::uint64_t needed = sizeof kMagic + live.size() * kEntryHead + payload_bytes;
  if (bytes_ <= kCompactFloor || bytes_ <= 2 * needed) return true;
  return rewrite(live);
}

bool RecordFile::rewrite(const std::map<Key, Record>& live) {
  const auto temporary = folder_ / "records.new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  encoding::Writer writer;
  writer.write_bytes(kMagic);
  for (const auto& [key, record] : live) {
    if (record.payload.empty() || record.payload.size() > kMaxPayload) continue;
    put_entry(writer, key, record.stored_at, record.payload);
  }
  const auto out = writer.take();
  const bool written = write_all(fd, out.data(), out.size()) && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path_.c_str()) != 0) {
    const int why = written ? errno : saved;
    ::unlink(temporary.c_str());
    errno = why;
    return false;
  }
  // The old descriptor names the file replaced: nothing more goes there.
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return false;
  bytes_ = out.size();
  // The older relay's records are in the file now.
  std::error_code ec;
  for (const auto& file : older_) std::filesystem::remove(file, ec);
  older_.clear();
  return true;
}

std::map<RecordFile::Key, RecordFile::Record> RecordFile::read(const std::filesystem::path& folder) {
  return parse(read_whole(folder / "records"));
}

}  // namespace servers
