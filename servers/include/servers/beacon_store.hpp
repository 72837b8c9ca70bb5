#pragma once
// What a discovery relay keeps: for each endpoint key (its 52-letter z-base-32 text), the latest
// signed packet its owner published, in the relay form (64-byte signature, 8-byte big-endian
// timestamp in microseconds, DNS packet). Signatures are checked with libsodium over the signed
// message ("3:seqi<ts>e1:v<n>:<dns>"), written here apart from the client's code that signs it.
//
// With a folder, each accepted packet is also written there (as <key>, replaced atomically),
// and the packets found there are taken back when the store is made, so a restart loses nothing.
//
// One thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace servers {

class BeaconStore {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // A payload holds 72 to 1072 bytes.
  static constexpr std::size_t kMinPayload = 72;
  static constexpr std::size_t kMaxPayload = 1072;

  // A store in memory, or kept in `folder` (made when missing; packets in it that do not verify
  // are left out). Throws std::runtime_error naming the folder when it cannot be made or read.
  explicit BeaconStore(std::optional<std::filesystem::path> folder = std::nullopt);

  // The key text of `text` when it is a z-base-32 endpoint key of 52 letters.
  [[nodiscard]] static std::optional<std::string> key_text(const std::string& text);

  // Takes `payload` for `key` (a key_text) at wall time `now`, answering as HTTP: 204 when kept;
  // 413 for a size outside 72 to 1072 bytes; 400 for a signature that does not verify or a
  // timestamp more than an hour ahead of `now`; 409 for one not newer than the kept packet's;
  // 500 when the folder cannot be written (the packet is then not kept).
  unsigned put(const std::string& key, const Bytes& payload, std::chrono::system_clock::time_point now);
  // The kept packet of `key`.
  [[nodiscard]] std::optional<Bytes> get(const std::string& key) const;
  [[nodiscard]] std::size_t size() const noexcept { return packets_.size(); }

 private:
  [[nodiscard]] static std::optional<std::uint64_t> verified_timestamp(const std::string& key,
                                                                       const Bytes& payload);

  std::optional<std::filesystem::path> folder_;
  std::map<std::string, Bytes> packets_;
};

}  // namespace servers
