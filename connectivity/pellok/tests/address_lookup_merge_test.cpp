// One lookup across every address-lookup service: items as they come, errors only when nothing
// was found.

#include "address_lookup_merge.hpp"

#include <gtest/gtest.h>

#include "coroutine_harness/runtime_test.hpp"
#include "pellok/transport_addr.hpp"

namespace pellok {
namespace {

// Derives the id from a secret key whose first byte is n and whose other bytes are zero. The same
// n gives the same id each time, which lets the test below turn an id back into its number.
EndpointId id_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> s{};
  s[0] = n;
  return SecretKey::from_bytes(s).public_key();
}

// What one service does: yield these results, then end (or stay open), or decline to resolve.
struct Service {
  std::vector<std::variant<std::string, std::uint8_t>> results;  // an error's provenance, or an item's id
  bool ends = true;
  bool declines = false;
};

class Scripted final : public AddressLookup {
 public:
  explicit Scripted(Service s) : s_(std::move(s)) {}
  void publish(const EndpointData&) override {}
  std::optional<AddressLookupStream> resolve(const EndpointId&) override {
    // Declining gives no stream at all, which differs from a stream that ends without results; the
    // case where both services decline covers this path.
    if (s_.declines) return std::nullopt;
    // The buffer must be unbounded because every result is yielded here, before the caller has the
    // stream and can read from it.
    auto [producer, stream] = runtime::make_stream<AddressLookupResult>(runtime::StreamBuffering::unbounded());
    for (const auto& r : s_.results) {
      if (const auto* p = std::get_if<std::string>(&r)) {
        producer.yield(service_error(*p, diagnostics::Error(AddressLookupErrc::NoResults)));
      } else {
        producer.yield(AddressLookupItem{EndpointInfo{id_of(std::get<std::uint8_t>(r)), {}}, "beacon"});
      }
    }
    if (s_.ends) producer.finish();
    // Held as a member so that a producer outlives this call. With `ends` false nothing finishes
    // the stream, and the merge has to go on waiting after the last item.
    producer_ = producer;
    return std::move(stream);
  }

 private:
  Service s_;
  runtime::StreamProducer<AddressLookupResult> producer_;
};

class AddressLookupMergeTest : public coroutine_harness::RuntimeTest {};

TEST_F(AddressLookupMergeTest, Table) {
  struct Case {
    const char* what;
    std::vector<Service> services;
    std::vector<std::string> expected;  // "item N", "error: <text>", then "end" (or "pending")
  };
  const std::vector<Case> cases = {
      {"no service configured", {}, {"error: No address lookup configured", "end"}},
      {"an error, then another service's item: the item and a quiet end",
       {{{std::string("one")}}, {{std::uint8_t{4}}}},
       {"item 4", "end"}},
      {"both fail: one error with both, in arrival order",
       {{{std::string("one")}}, {{std::string("two")}}},
       {"error: All address lookup services failed or produced no results\n    \tService 'one' failed\n"
        "    \tService 'two' failed",
        "end"}},
      {"every service declines", {{{}, true, true}, {{}, true, true}},
       {"error: All address lookup services failed or produced no results", "end"}},
      {"items of a service that stays open", {{{std::uint8_t{1}, std::uint8_t{2}}, false}}, {"item 1", "item 2", "pending"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::shared_ptr<AddressLookup>> services;
    for (const auto& s : c.services) services.push_back(std::make_shared<Scripted>(s));
    auto merge = AddressLookupMerge::start(services, id_of(1));
    std::vector<std::string> got;
    // The longest expected list has three entries, so ten rounds are ample, and a merge that never
    // ended would fail the comparison instead of looping forever.
    for (int i = 0; i < 10; ++i) {
      auto next = runtime::spawn<std::optional<AddressLookupMerge::Next>>(ex(), merge.next());
      run();
      // The scripted services yielded everything up front, so a call still unfinished after run()
      // has nothing left to wake it. It is recorded as "pending" and the loop stops, since joining
      // it would block.
      if (!next.is_finished()) {
        got.push_back("pending");
        break;
      }
      auto r = runtime::block_on(io_, next.join());
      if (!r) {
        got.push_back("end");
        break;
      }
      if (const auto* item = std::get_if<AddressLookupItem>(&*r)) {
        int n = 0;
        // Searches ids 1 to 7 for the one received. An unknown id leaves n at 0 and gives "item
        // 0", which no case expects.
        for (std::uint8_t k = 1; k < 8; ++k) {
          if (item->endpoint_info.endpoint_id == id_of(k)) n = k;
        }
        got.push_back("item " + std::to_string(n));
      } else {
        got.push_back("error: " + std::get<AddressLookupError>(*r).to_string());
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace pellok
