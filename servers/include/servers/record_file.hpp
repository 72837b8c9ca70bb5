#pragma once
// The discovery relay's records on disk: one file, "records" in the store's folder, to which each
// record kept is appended and each one dropped is noted, so that a key costs the bytes of its
// record and not a block of the file system. One relay per folder: opening locks the folder (an
// exclusive flock(2) on it, held until the file is closed or its process ends) before it reads
// anything, and fails when another holds it. Opening only reads the file (the last entry of each
// key counts); its owner then writes it anew once with the records it keeps (rewrite), and
// appends to it from then on. It is written anew again whenever it has grown to more than twice
// what its live records need. Writing anew goes through a temporary file that is synced and
// renamed over the old one, so a crash leaves one or the other. An entry cut short at the end (a
// crash during an append) is left out when the file is read, and so is gone once it is written
// anew.
//
// Layout: "KRBEACON" and the format's version byte (1), then entries: the payload's length
// (2 bytes, big-endian; 0 for a dropped key), the key (32 bytes), when it was stored (seconds
// since 1970, 8 bytes, big-endian, signed) and the payload.
//
// Records of an older relay, one file per key named by its z-base-32 text, are taken in when
// there is no file yet (their time stored is the file's), and removed once the file has been
// written anew: until then a failed start takes them in again.
//
// One thread; blocking file I/O.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace servers {

class RecordFile {
 public:
  using Key = std::array<std::uint8_t, 32>;
  using Bytes = std::vector<std::uint8_t>;
  using Seconds = std::chrono::seconds;  // since 1970

  struct Record {
    Seconds stored_at{0};
    Bytes payload;
  };

  // Locks `folder` (made when missing) and reads its file, or, when there is no file yet, takes
  // in an older relay's records; writes nothing. Nothing is appended before the first rewrite.
  // Throws std::runtime_error naming the folder when another holds it or it cannot be made, and
  // naming the file when it cannot be read.
  explicit RecordFile(std::filesystem::path folder);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // The records found when the file was opened, by key (the payloads are as they were written:
  // the caller checks what it takes, and passes what it keeps to rewrite).
  [[nodiscard]] std::map<Key, Record> take_loaded() { return std::move(loaded_); }

  // Notes that `key` now holds `record`; false when the file cannot be written (the caller then
  // does not keep the record).
  bool append(const Key& key, const Record& record);
  // Notes that `key` was dropped.
  bool append_dropped(const Key& key);
  // Writes the file anew with only `live` and appends to it from then on; the first time, the
  // older relay's files taken in are removed after. False when that failed, errno saying why (the
  // file is then the old one or the new one, whole either way, and the older relay's files are
  // kept).
  bool rewrite(const std::map<Key, Record>& live);
  // Writes the file anew from `live` (whose payloads hold `payload_bytes` together) when the
  // file has grown to more than twice what they need (and past a floor, so a small store is not
  // rewritten all the time); false when that failed (the old file is still good).
  bool compact_if_grown(const std::map<Key, Record>& live, std::uint64_t payload_bytes);

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // The records in `folder`'s file as they stand, read without changing anything (for a test
  // server that answers from another's store).
  [[nodiscard]] static std::map<Key, Record> read(const std::filesystem::path& folder);

 private:
  bool write_entry(const Key& key, Seconds stored_at, std::span<const std::uint8_t> payload);

  std::filesystem::path folder_;
  std::filesystem::path path_;
  int folder_fd_ = -1;  // holds the lock
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
  std::map<Key, Record> loaded_;
  std::vector<std::filesystem::path> older_;  // an older relay's files taken in, until a rewrite
};

}  // namespace servers
