// The discovery relay's HTTP side: what it refuses from the head alone, what it answers, and what
// it logs of each record (the key's short form and why it was refused, never the record), up to
// a budget of lines a period.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "beacon_test_records.hpp"
#include "diagnostics/log.hpp"
#include "encoding/text.hpp"
#include "runtime/clock.hpp"
#include "servers/beacon_service.hpp"

namespace servers {
namespace {

using test_records::Bytes;
using test_records::key_number;
using test_records::record_of;

// Header names go in as given, without the lower-casing the parser does, so tests must write them
// in lower case.
Request request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                Bytes body = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& [name, value] : headers) r.headers.emplace(name, value);
  r.body = std::move(body);
  return r;
}

class BeaconServiceTest : public ::testing::Test {
 protected:
  std::uint64_t now_us() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count());
  }
  // The target names `key`, but the payload may be signed by another one: the flood test uses that
  // to get refusals.
  Request put(const pellok_base::SecretKey& key, Bytes payload) const {
    return request("PUT", "/beacon/" + key.public_key().to_z32(),
                   {{"content-length", std::to_string(payload.size())}}, std::move(payload));
  }

  // The order matters, as members are built from the top down: the clock is put in place before
  // the store reads its time and the service takes the store.
  runtime::ManualClock clock;
  runtime::ScopedClock scoped{clock};
  BeaconStore store{std::nullopt, {}, clock.wall_now()};
  BeaconService service{"/beacon", store};
};

// Each row is judged by its head alone; no body is ever given. A length of 72 passes and 71 does
// not, 72 bytes being the least a record can have. DELETE without a length gets 405 and not 411,
// so the method counts before the length. A key in capitals, or with one letter too many, is a
// path that does not exist.
TEST_F(BeaconServiceTest, TheHeadRefusesWhatNeedsNoReading) {
  const auto z32 = key_number(1).public_key().to_z32();
  std::string not_z32 = z32;
  not_z32.front() = '0';  // no letter of the alphabet
  std::string capitals = z32;
  for (auto& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    Request head;
    std::optional<unsigned> refused;
  } cases[] = {
      {request("GET", "/beacon/" + z32), std::nullopt},
      {request("PUT", "/beacon/" + z32, {{"content-length", "500"}}), std::nullopt},
      {request("PUT", "/beacon/" + z32, {{"content-length", "72"}}), std::nullopt},
      {request("PUT", "/beacon/" + z32), 411},
      {request("PUT", "/beacon/" + z32, {{"content-length", "71"}}), 413},
      {request("POST", "/beacon/" + z32, {{"content-length", "500"}}), 405},
      {request("DELETE", "/beacon/" + z32), 405},
      {request("GET", "/beacon/" + not_z32), 404},
      {request("GET", "/beacon/" + capitals), 404},
      {request("GET", "/beacon/" + z32 + "x"), 404},
      {request("GET", "/beacon"), 404},
      {request("GET", "/beacons/" + z32), 404},
      {request("GET", "/other/" + z32), 404},
  };
  for (const auto& c : cases) {
    // Names the row in a failure's message, since all rows share one expectation.
    SCOPED_TRACE(c.head.method + " " + c.head.target);
    EXPECT_EQ(service.check_head(c.head), c.refused);
  }
}

TEST_F(BeaconServiceTest, RecordsStoredAndRefusedAreLoggedByTheKeysShortForm) {
  diagnostics::LogCapture log;
  const auto key = key_number(1);
  const auto record = record_of(key, now_us(), 20);
  EXPECT_EQ(service.handle(put(key, record)).status, 204u);
  // The very same record again is not newer than the one kept, hence the conflict.
  EXPECT_EQ(service.handle(put(key, record)).status, 409u);
  const auto found = service.handle(request("GET", "/beacon/" + key.public_key().to_z32()));
  EXPECT_EQ(found.status, 200u);
  EXPECT_EQ(found.body, record);
  EXPECT_EQ(service.handle(request("GET", "/beacon/" + key_number(2).public_key().to_z32())).status, 404u);
  // Moves the time of the next record past the first one's, so that it is accepted, and gives the
  // "5 min" its log line must state.
  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(service.handle(put(key, record_of(key, now_us()))).status, 204u);

  const auto short_form = key.public_key().fmt_short();
  EXPECT_TRUE(log.contains(diagnostics::Level::Info, "record stored for key " + short_form + " (" +
                                                           std::to_string(record.size()) + " bytes, a new key, 1 kept)"));
  EXPECT_TRUE(log.contains(diagnostics::Level::Info,
                           "record refused for key " + short_form + " (409): it is not newer than the record kept"));
  // The clock has not moved since the second record was stored, so building it again here gives
  // the same size.
  EXPECT_TRUE(log.contains(diagnostics::Level::Info, "record stored for key " + short_form + " (" +
                                                         std::to_string(record_of(key, now_us()).size()) +
                                                         " bytes, replacing one stored 5 min before)"));
  EXPECT_TRUE(log.contains(diagnostics::Level::Debug, "record of key " + short_form + " looked up: found"));
  // Neither the key's whole text nor anything of a record.
  for (const auto& message : log.messages()) {
    EXPECT_EQ(message.find(key.public_key().to_z32()), std::string::npos) << message;
    // A record begins with its signature, so its first 8 bytes in hex would show up if a line
    // quoted it.
    EXPECT_EQ(message.find(encoding::hex_encode(std::span(record).subspan(0, 8))), std::string::npos) << message;
  }
  const auto& counts = service.counts();
  // Three puts: stored, refused as not newer, stored. Two look-ups: one found, one for a key never
  // stored.
  EXPECT_EQ(counts.puts, 3u);
  EXPECT_EQ(counts.stored, 2u);
  EXPECT_EQ(counts.refused, 1u);
  EXPECT_EQ(counts.gets, 2u);
  EXPECT_EQ(counts.found, 1u);
}

TEST_F(BeaconServiceTest, AFloodWritesItsBudgetOfLinesAndCountsTheRest) {
  diagnostics::LogCapture log;
  const auto key = key_number(1);
  // 50 more than the budget, so the number of lines held back is known exactly.
  constexpr std::uint64_t kOffered = BeaconService::kRecordLinesPerPeriod + 50;
  for (std::uint64_t i = 0; i < kOffered; ++i) {
    // Records signed by another key: each one refused.
    EXPECT_EQ(service.handle(put(key, record_of(key_number(2), now_us() + i))).status, 400u);
  }
  EXPECT_EQ(log.messages().size(), BeaconService::kRecordLinesPerPeriod);
  // Look-ups have a budget of their own: they do not take the records' lines.
  for (int i = 0; i < 10; ++i) service.handle(request("GET", "/beacon/" + key.public_key().to_z32()));
  // Ten look-ups, each a miss, add one line each although the records' budget is used up.
  EXPECT_EQ(log.messages().size(), BeaconService::kRecordLinesPerPeriod + 10);
  const auto period = service.take_period();
  // Refusals are counted in full, with or without a line: the budget limits what is written, not
  // what is counted.
  EXPECT_EQ(period.counts.refused, kOffered);
  EXPECT_EQ(period.lines_held_back, 50u);
  // The next period has its budget again.
  EXPECT_EQ(service.handle(put(key, record_of(key, now_us()))).status, 204u);
  // The ten look-up lines and this one record stored make 11 beyond the first budget. Had
  // take_period() not renewed the budget, this line would have been held back.
  EXPECT_EQ(log.messages().size(), BeaconService::kRecordLinesPerPeriod + 11);
  // Taking a period also clears its counts, so only the record stored since then is in this one.
  EXPECT_EQ(service.take_period().counts.stored, 1u);
}

}  // namespace
}  // namespace servers
