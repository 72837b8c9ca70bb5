#include "servers/beacon_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "encoding/binary.hpp"
#include "pellok_dns/beacon.hpp"
#include "servers/server_log.hpp"

namespace servers {
namespace {

constexpr std::uint64_t kHourUs = 3'600'000'000ULL;
// How often, at most, a full store looks for unrefreshed records before it refuses a new key.
constexpr std::chrono::minutes kSweepWhenFull{1};

static_assert(BeaconStore::kMinPayload == record_layout::kMinPayload &&
              BeaconStore::kMaxPayload == record_layout::kMaxPayload);

// The timestamp of a kept payload (every one holds at least kMinPayload bytes).
std::uint64_t timestamp_of(std::span<const std::uint8_t> payload) {
  return *encoding::Reader(payload.subspan(64)).read_u64();
}

RecordFile::Seconds seconds_of(runtime::WallTime t) {
  return std::chrono::duration_cast<RecordFile::Seconds>(t.time_since_epoch());
}

BeaconStore::Put refused(unsigned status, std::string why) {
  BeaconStore::Put out;
  out.status = status;
  out.why = std::move(why);
  return out;
}

}  // namespace

BeaconStore::BeaconStore(std::optional<std::filesystem::path> folder, Limits limits, runtime::WallTime now)
    : limits_(limits) {
  if (!folder) return;
  auto file = std::make_unique<RecordFile>(*folder);
  // The file's entries were checked when they were stored: what has no record's size is left
  // out, and so is what nobody refreshed in time.
  for (auto& [key, record] : file->take_loaded()) {
    if (record.payload.size() < kMinPayload || record.payload.size() > kMaxPayload) continue;
    payload_bytes_ += record.payload.size();
    records_.emplace(key, std::move(record));
  }
  // The file is not attached yet: what goes here is not noted in it, the rewrite below leaves it out.
  drop_unrefreshed(now);
  if (records_.size() > limits_.max_keys) {
    // A store made smaller than it was: the records refreshed longest ago go.
    std::vector<std::pair<RecordFile::Seconds, RecordFile::Key>> by_age;
    for (const auto& [key, record] : records_) by_age.emplace_back(record.stored_at, key);
    std::sort(by_age.begin(), by_age.end());
    for (std::size_t i = 0; i < by_age.size() - limits_.max_keys; ++i) {
      payload_bytes_ -= records_.at(by_age[i].second).payload.size();
      records_.erase(by_age[i].second);
    }
  }
  file_ = std::move(file);
  // One write at start: the file then holds just the records kept.
  if (!file_->rewrite(records_)) {
    throw std::runtime_error("cannot write " + file_->path().string() + ": " + std::strerror(errno));
  }
}

BeaconStore::~BeaconStore() = default;

BeaconStore::Put BeaconStore::put(const pellok_base::PublicKey& key, std::span<const std::uint8_t> payload,
                                  runtime::WallTime now) {
  if (payload.size() < kMinPayload || payload.size() > kMaxPayload) {
    return refused(413, "its " + std::to_string(payload.size()) + " bytes are not 72 to 1072");
  }
  const auto packet = pellok_dns::SignedPacket::from_relay_payload(key, payload);
  if (!packet) {
    const auto& error = packet.error();
    if (error.is(pellok_dns::SignedPacketErrc::DnsError)) return refused(400, "its DNS message does not read");
    return refused(400, "its signature does not verify");
  }
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
  const auto ts = packet->timestamp();
  if (ts > now_us + kHourUs) return refused(400, "its time is more than an hour ahead of this server's clock");
  const auto it = records_.find(key.bytes());
  if (it != records_.end() && ts <= timestamp_of(it->second.payload)) {
    return refused(409, "it is not newer than the record kept");
  }
  if (it == records_.end() && records_.size() >= limits_.max_keys) {
    if (now - last_sweep_ >= kSweepWhenFull) drop_unrefreshed(now);
    if (records_.size() >= limits_.max_keys) {
      return refused(507, "the store is full (" + std::to_string(limits_.max_keys) + " keys)");
    }
  }
  RecordFile::Record record{seconds_of(now), {payload.begin(), payload.end()}};
  if (file_ && !file_->append(key.bytes(), record)) {
    return refused(500, "the records cannot be written to " + file_->path().string() + ": " + std::strerror(errno));
  }
  Put out;
  payload_bytes_ += record.payload.size();
  if (it == records_.end()) {
    out.new_key = true;
    records_.emplace(key.bytes(), std::move(record));
  } else {
    out.replaced_after = std::max(RecordFile::Seconds(0), record.stored_at - it->second.stored_at);
    payload_bytes_ -= it->second.payload.size();
    it->second = std::move(record);
  }
  if (file_) file_->compact_if_grown(records_, payload_bytes_, now);
  return out;
}

std::optional<BeaconStore::Bytes> BeaconStore::get(const pellok_base::PublicKey& key) const {
  const auto it = records_.find(key.bytes());
  if (it == records_.end()) return std::nullopt;
  return it->second.payload;
}

std::size_t BeaconStore::drop_unrefreshed(runtime::WallTime now) {
  last_sweep_ = now;
  const auto oldest_kept = seconds_of(now) - limits_.keep;
  std::size_t dropped = 0;
  std::size_t unnoted = 0;
  int why = 0;
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.stored_at >= oldest_kept) {
      ++it;
      continue;
    }
    if (file_ && !file_->append_dropped(it->first)) {
      ++unnoted;
      why = errno;
    }
    payload_bytes_ -= it->second.payload.size();
    it = records_.erase(it);
    ++dropped;
  }
  // Dropped all the same: a start finds them as unrefreshed in the file, and drops them again.
  if (unnoted > 0) {
    discovery_log().warning("cannot note in {} that {} of the {} records nobody refreshed were dropped: {}",
                            file_->path().string(), unnoted, dropped, std::strerror(why));
  }
  // Also takes in a compaction written since the last record came.
  if (file_) file_->compact_if_grown(records_, payload_bytes_, now);
  return dropped;
}

void BeaconStore::finish_compaction() {
  if (file_) file_->finish_compaction();
}

}  // namespace servers
