#include "servers/beacon_store.hpp"

#include <sodium.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "encoding/text.hpp"

namespace servers {
namespace {

constexpr std::size_t kKeyLetters = 52;
constexpr std::uint64_t kHourUs = 3'600'000'000ULL;

std::uint64_t timestamp_of(const BeaconStore::Bytes& payload) {
  std::uint64_t ts = 0;
  for (std::size_t i = 0; i < 8; ++i) ts = (ts << 8) | payload[64 + i];
  return ts;
}

}  // namespace

BeaconStore::BeaconStore(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  if (!folder_) return;
  std::error_code ec;
  std::filesystem::create_directories(*folder_, ec);
  if (ec) throw std::runtime_error("cannot make " + folder_->string() + ": " + ec.message());
  std::filesystem::directory_iterator entries(*folder_, ec);
  if (ec) throw std::runtime_error("cannot read " + folder_->string() + ": " + ec.message());
  for (const auto& entry : entries) {
    const auto name = entry.path().filename().string();
    const auto key = key_text(name);
    if (!key || !entry.is_regular_file(ec)) continue;  // a packet being written, or not ours
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (verified_timestamp(*key, payload)) packets_[*key] = std::move(payload);
  }
}

std::optional<std::string> BeaconStore::key_text(const std::string& text) {
  if (text.size() != kKeyLetters) return std::nullopt;
  const auto decoded = encoding::zbase32_decode(text);
  if (!decoded || decoded->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> BeaconStore::verified_timestamp(const std::string& key, const Bytes& payload) {
  if (payload.size() < kMinPayload || payload.size() > kMaxPayload) return std::nullopt;
  const auto pk = encoding::zbase32_decode(key);
  if (!pk || pk->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  const std::uint64_t ts = timestamp_of(payload);
  const std::size_t n = payload.size() - kMinPayload;
  const std::string prefix = "3:seqi" + std::to_string(ts) + "e1:v" + std::to_string(n) + ":";
  Bytes message(prefix.begin(), prefix.end());
  message.insert(message.end(), payload.begin() + kMinPayload, payload.end());
  if (crypto_sign_verify_detached(payload.data(), message.data(), message.size(), pk->data()) != 0) {
    return std::nullopt;
  }
  return ts;
}

unsigned BeaconStore::put(const std::string& key, const Bytes& payload,
                          std::chrono::system_clock::time_point now) {
  if (payload.size() < kMinPayload || payload.size() > kMaxPayload) return 413;
  const auto ts = verified_timestamp(key, payload);
  if (!ts) return 400;
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
  if (*ts > now_us + kHourUs) return 400;
  if (const auto it = packets_.find(key); it != packets_.end() && *ts <= timestamp_of(it->second)) return 409;
  if (folder_) {
    const auto tmp = *folder_ / (key + ".tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
      if (!out.flush()) return 500;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, *folder_ / key, ec);
    if (ec) return 500;
  }
  packets_[key] = payload;
  return 204;
}

std::optional<BeaconStore::Bytes> BeaconStore::get(const std::string& key) const {
  const auto it = packets_.find(key);
  if (it == packets_.end()) return std::nullopt;
  return it->second;
}

}  // namespace servers
