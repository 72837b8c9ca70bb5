#pragma once
// The discovery relay's HTTP side: one record per key, under a path.
//
//   PUT <path>/<z-base-32 key>: a body of 72 to 1072 bytes, kept as BeaconStore::put says
//     (204, or the status that refuses it). Without a Content-Length: 411; with one outside
//     those sizes: 413, from the head, before the body is read.
//   GET <path>/<key>: 200 with the kept record, or 404.
//   Another target: 404; another method: 405 (both from the head).
//
// Each record stored or refused is logged at info, with the key's short form and why it was
// refused, up to a budget each period (servers/server_log.hpp); look-ups at debug. Nothing of a
// record but its size goes to the log.
//
// One thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellok_base/key.hpp"
#include "servers/beacon_store.hpp"
#include "servers/http_server.hpp"
#include "servers/server_log.hpp"

namespace servers {

class BeaconService {
 public:
  // What was asked and answered.
  struct Counts {
    std::uint64_t puts = 0;     // records offered (PUTs naming a key)
    std::uint64_t stored = 0;   // of them kept
    std::uint64_t refused = 0;  // of them refused
    std::uint64_t gets = 0;     // look-ups (GETs naming a key)
    std::uint64_t found = 0;    // of them answered with a record
  };

  // Record lines written at most each period; the rest are counted.
  static constexpr std::uint64_t kRecordLinesPerPeriod = 200;

  // Records under `path` ("/beacon": no "/" at its end), kept in `store`.
  BeaconService(std::string path, BeaconStore& store);

  // The key `target` names under the path, in its z-base-32 form.
  [[nodiscard]] std::optional<pellok_base::PublicKey> key_of(std::string_view target) const;
  // The key whose z-base-32 form is `text` (52 letters; the one form of that key).
  [[nodiscard]] static std::optional<pellok_base::PublicKey> key_named(std::string_view text);

  // From the head alone: the status that refuses the request, or none to read its body.
  std::optional<unsigned> check_head(const Request& head);
  Reply handle(const Request& request);

  // Since the start.
  [[nodiscard]] const Counts& counts() const noexcept { return total_; }
  // The counts of the period that ends now and the record lines held back in it; the next
  // period starts.
  struct Period {
    Counts counts;
    std::uint64_t lines_held_back = 0;
  };
  Period take_period();

  [[nodiscard]] BeaconStore& store() noexcept { return store_; }

 private:
  // One more of `count`, since the start and in the period.
  void add(std::uint64_t Counts::*count);
  void refused(const std::optional<pellok_base::PublicKey>& key, unsigned status, std::string_view why);

  std::string path_;
  BeaconStore& store_;
  Counts total_;
  Counts period_;
  LineBudget lines_{kRecordLinesPerPeriod};
  LineBudget lookup_lines_{kRecordLinesPerPeriod};  // apart, so look-ups never spend the records' budget
};

}  // namespace servers
