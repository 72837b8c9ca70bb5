#pragma once
// What a discovery relay keeps: for each endpoint key, the latest signed packet its owner
// published, in the relay form (64-byte signature, 8-byte big-endian timestamp in microseconds,
// DNS message), checked as every client checks one it fetches (pellok_dns::SignedPacket).
//
// Bounds, so that a relay people leave running does not grow with every key a client makes up:
// - at most `Limits::max_keys` keys. While that many are kept, a record for one more key is
//   refused (507) and no kept record gives way to it: records are signed by whoever made their
//   key, so the relay cannot tell a host's from a flood's, and a host must not lose its record
//   without a word. Records of keys already kept are taken as ever.
// - a record nobody has stored anew for `Limits::keep` is dropped (drop_unrefreshed, called
//   now and then; also before a new key is refused). Hosts store theirs every five minutes and
//   their invite notes every hour, and again as soon as they are back online: a record a week
//   old belongs to a host that is gone.
//
// With a folder, the records are kept in its file too (servers/record_file.hpp) and taken back
// when the store is made, so a restart loses nothing but what it would have dropped; a record is
// kept only once it is written. One store at a time keeps a folder: it is locked while the store
// lives.
//
// One thread calls everything; with a folder, the file is written anew on a thread of its own
// from time to time (servers/record_file.hpp), and the destructor waits for that.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pellok_base/key.hpp"
#include "runtime/clock.hpp"
#include "servers/record_file.hpp"

namespace servers {

class BeaconStore {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // A payload holds 72 to 1072 bytes.
  static constexpr std::size_t kMinPayload = 72;
  static constexpr std::size_t kMaxPayload = 1072;

  struct Limits {
    std::size_t max_keys = 100'000;
    std::chrono::seconds keep = std::chrono::hours(24 * 7);
  };

  // What became of a record offered.
  struct Put {
    unsigned status = 204;  // 204 kept; else the HTTP status that refuses it
    std::string why;        // why it was refused, in words; empty when kept
    bool new_key = false;   // kept for a key that had none
    // Kept in place of a record stored this long before.
    std::optional<std::chrono::seconds> replaced_after;
  };

  // A store in memory, or kept in `folder` (made when missing, and locked): its records are
  // taken back without being verified again (each was checked when it was stored, and the file
  // is the relay's own, 0600). Those whose size no record has, those not refreshed for
  // `limits.keep` before `now` and, past `limits.max_keys`, those refreshed longest ago are left
  // out; the file is then written anew once with what is kept. Throws std::runtime_error naming
  // the folder when another store keeps it, and the file when it cannot be made, read or written,
  // is of another kind, or is damaged and cannot be kept aside (servers/record_file.hpp).
  BeaconStore(std::optional<std::filesystem::path> folder, Limits limits, runtime::WallTime now);
  ~BeaconStore();
  BeaconStore(const BeaconStore&) = delete;
  BeaconStore& operator=(const BeaconStore&) = delete;

  // Takes `payload` for `key` at wall time `now`: 204 when kept; 413 for a size outside 72 to
  // 1072 bytes; 400 for a record that does not verify under `key` or whose timestamp is more
  // than an hour ahead of `now`; 409 for one not newer than the kept record's; 507 for a new key
  // when the store is full; 500 when the folder's file cannot be written.
  Put put(const pellok_base::PublicKey& key, std::span<const std::uint8_t> payload, runtime::WallTime now);
  // The kept record of `key`.
  [[nodiscard]] std::optional<Bytes> get(const pellok_base::PublicKey& key) const;
  // Drops the records not stored anew for `Limits::keep` before `now`; how many. Those whose drop
  // cannot be noted in the folder's file are dropped all the same, and that is logged.
  std::size_t drop_unrefreshed(runtime::WallTime now);
  // Waits for the folder's file to be written anew, when it is being written, and takes it in.
  void finish_compaction();

  [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
  // The folder's file, when there is one.
  [[nodiscard]] const RecordFile* file() const noexcept { return file_.get(); }

 private:
  Limits limits_;
  std::unique_ptr<RecordFile> file_;
  std::map<RecordFile::Key, RecordFile::Record> records_;
  std::uint64_t payload_bytes_ = 0;  // of every record kept
  runtime::WallTime last_sweep_{};
};

}  // namespace servers
