#pragma once
// The discovery relay's records on disk: one file, "records" in the store's folder, laid out as
// servers/record_layout.hpp says, to which each record kept is appended and each one dropped is
// noted, so that a key costs the bytes of its record and not a block of the file system.
//
// One relay per folder: opening locks the folder (an exclusive flock(2) on it, held until the
// file is closed or its process ends) before it reads anything, and fails when another holds it.
// Opening only reads the file; its owner then writes it anew once with the records it keeps
// (rewrite), and appends to it from then on. Writing anew goes through a temporary file that is
// synced and renamed over the old one, and then the folder is synced, so a crash leaves one or
// the other, whole.
//
// A file that is no record file of a version read here is refused, and left as it is. One that
// does not read whole (bytes that are no entry, left out as the layout says) is kept, as it was,
// under a name of its own ("records.damaged-N", a hard link) when it is first written anew, with
// a warning that says what was left out; only a last entry cut short (a crash during an append)
// is left out with no more than a notice. When it cannot be kept so (every name taken, a file
// system without hard links), nothing is written and the start fails, saying what to do.
//
// The file is written anew again whenever it has grown to more than twice what its live records
// need (compact_if_grown), on a thread of the file's own (a runtime::SingleThreadRuntime, made at
// the first compaction): from the file itself, which holds what they do, its last entry of each
// key copied to a new file, synced. Entries appended meanwhile go to the old file and are kept
// aside too, and the first call that finds the new file written appends them to it before
// renaming it over the old one; the folder is synced, and the old file closed, on that thread.
// A compaction that fails (a full disk, say, or an exception on its thread, out of memory) is
// logged once, with why, and tried again only once the file has grown by kRetryGrowth more or
// kRetryAfter has passed; the first that succeeds after it is logged too. One that finds the
// file damaged since it was read (it no longer reads as it was written, or is shorter) does what
// a start does: the file is kept aside as "records.damaged-N", with a warning, and the next
// compaction writes the records the owner holds (compact_if_grown's `live`) instead of the
// file's, so the file is not read whole again. When it cannot be kept aside, that is logged as a
// failed compaction is, with what to do, and tried again as one; the file is appended to as ever.
//
// Records of an older relay, one file per key named by its z-base-32 text, are taken in when
// there is no file yet (their time stored is the file's), and removed once the file has been
// written anew: until then a failed start takes them in again.
//
// Threads: everything is called from one thread, the owner's, and does blocking file I/O there,
// but for a compaction's writing. The destructor waits for a compaction in progress.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/result.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "servers/record_layout.hpp"

namespace runtime {
class SingleThreadRuntime;
}

namespace servers {

class RecordFile {
 public:
  using Key = record_layout::Key;
  using Bytes = record_layout::Bytes;
  using Seconds = record_layout::Seconds;
  using Record = record_layout::Record;

  // After a compaction failed, the next waits until the file has grown by this much more, or
  // until this long after the failed one began.
  static constexpr std::uint64_t kRetryGrowth = 1 << 20;
  static constexpr std::chrono::minutes kRetryAfter{10};

  // Locks `folder` (made when missing) and reads its file, or, when there is no file yet, takes
  // in an older relay's records; writes nothing. Nothing is appended before the first rewrite.
  // Throws std::runtime_error naming the folder when another holds it or it cannot be made, and
  // naming the file when it cannot be read or is no record file of a version read here.
  explicit RecordFile(std::filesystem::path folder);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // The records found when the file was opened, by key (the payloads are as they were written:
  // the caller checks what it takes, and passes what it keeps to rewrite).
  [[nodiscard]] std::map<Key, Record> take_loaded() { return std::move(loaded_); }

  // Notes that `key` now holds `record` (a payload of 72 to 1072 bytes); false when the file
  // cannot be written, errno saying why (the caller then does not keep the record).
  bool append(const Key& key, const Record& record);
  // Notes that `key` was dropped.
  bool append_dropped(const Key& key);
  // Writes the file anew with only `live` and appends to it from then on; the first time, a file
  // that did not read whole is kept aside before, and the older relay's files taken in are
  // removed after. False when that failed, errno saying why (the file is then the old one or the
  // new one, whole either way, and the older relay's files are kept). Throws std::runtime_error,
  // saying that the file is damaged, why it could not be kept aside and what to do, when it could
  // not (nothing is written then).
  bool rewrite(const std::map<Key, Record>& live);
  // Takes in a compaction that has been written, then starts one when the file has grown to more
  // than twice what `live` (the records it holds, whose payloads hold `payload_bytes` together)
  // needs, and past a floor, so that a small store is not written anew all the time (a file that
  // could not be appended to, or one found damaged: whatever its size); unless one is under way,
  // or one that failed waits for its retry. `now` is when.
  void compact_if_grown(const std::map<Key, Record>& live, std::uint64_t payload_bytes,
                        runtime::WallTime now);
  // Waits for a compaction under way to be written, and takes it in.
  void finish_compaction();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // The records in `folder`'s file as they stand, read without locking or changing anything
  // (for a test server that answers from another's store): what reads of them, none of a file
  // of another kind.
  [[nodiscard]] static std::map<Key, Record> read(const std::filesystem::path& folder);

 private:
  // A new file written and synced, open for appending; or why not.
  struct Written {
    int fd = -1;
    int error = 0;         // errno, or 0
    std::string why;       // in words
    bool damaged = false;  // the file written from does not read as it was written
    std::uint64_t bytes = 0;
  };
  // Why a damaged file could not be kept aside, and what to do about it, in words.
  struct NotAside {
    std::string reason;
    std::string advice;
  };

  // Writes `pieces` one after another to `temporary` (made anew) and syncs it: the file left
  // open for appending, or why not (nothing is left behind then). Any thread.
  static Written write_new(const std::filesystem::path& temporary,
                           std::span<const std::span<const std::uint8_t>> pieces);
  // Writes to `temporary` the file that the first `size` bytes of the file `from` make written
  // anew (servers/record_layout.hpp: live_entries), as write_new does; it reads those bytes
  // whole first. Any thread.
  static Written write_compacted(const std::filesystem::path& from, std::uint64_t size,
                                 const std::filesystem::path& temporary);
  bool write_entry(const Key& key, Seconds stored_at, std::span<const std::uint8_t> payload);
  // Keeps the file as it is under a name of its own ("records.damaged-N", a hard link): that
  // name, or why not.
  [[nodiscard]] diagnostics::Result<std::filesystem::path, NotAside> set_aside() const;
  // Keeps the damaged file aside, unless it is already, and starts writing `live` anew.
  void write_records(const std::map<Key, Record>& live, runtime::WallTime now);
  // What `write` wrote, or, when it throws, a failure that says what it threw. Any thread.
  static Written caught(const std::function<Written()>& write);
  // Runs `write` on the compactions' thread (an exception it throws fails the compaction);
  // `from_records`: it writes the records held rather than the file's.
  void start_compaction(runtime::WallTime now, bool from_records, std::function<Written()> write);
  // Notes that a compaction, begun at `at` when the file held `from` bytes, failed, and says
  // `sentence` unless one failed before it and none has succeeded since.
  void failed(std::uint64_t from, runtime::WallTime at, const std::string& sentence);
  // Takes in a compaction that has ended, if one has.
  void take_compaction();
  // Runs on the compactions' thread what was posted to it before.
  void wait_for_worker();

  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int folder_fd_ = -1;  // holds the lock
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
  std::map<Key, Record> loaded_;
  std::vector<std::filesystem::path> older_;  // an older relay's files taken in, until a rewrite
  std::optional<std::string> unread_;         // what of the file did not read, until it is kept aside
  std::uint64_t entries_read_ = 0;
  // Why the file no longer reads as it was written, found by a compaction, until it has been
  // written anew from the records held; and whether it has been kept aside yet.
  std::optional<std::string> damaged_;
  bool damaged_kept_ = false;

  std::unique_ptr<runtime::SingleThreadRuntime> worker_;         // the compactions' thread
  std::optional<runtime::OneshotReceiver<Written>> compaction_;  // under way
  Bytes appended_;                     // entries appended while a compaction is under way, sealed
  std::uint64_t compaction_from_ = 0;  // the file's size when the compaction under way began
  runtime::WallTime compaction_at_{};  // and when
  bool from_records_ = false;          // and whether it writes the records held
  // After a compaction failed: the file's size and the time when that one began.
  bool failing_ = false;
  std::uint64_t failed_from_ = 0;
  runtime::WallTime failed_at_{};
};

}  // namespace servers
