/*
 * Pins the JSON form of the directory records and the small conversions beside it. Records are
 * written, inspected as JSON and read back, so both the field set and the round trip are held
 * fixed. Other tests feed in hand-written JSON to show what is tolerated (null, repeats, extra
 * fields, far dates) and what fails the whole record.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <boost/json.hpp>

#include "ambrel_directory_store/records.hpp"

namespace ambrel_directory_store {
namespace {

namespace json = boost::json;

// Unwrapped without a check, since the tests rely on 32 bytes being accepted as a host key.
AmbrelAddress address(std::uint8_t fill) {
  return *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, fill));
}

// Throws when the text is not a JSON object, which fails the test that called it.
json::object parsed(const std::string& text) {
  return json::parse(text).as_object();
}

TEST(AmbrelServiceTest, PortsAndRawValues) {
  EXPECT_EQ(service_from_port(5900), AmbrelService::ScreenSharing);
  EXPECT_EQ(service_from_port(22), AmbrelService::Ssh);
  // Zero and the direct neighbours of the two known ports, to show that only exact matches count.
  for (std::uint16_t p : {0, 21, 23, 5901}) EXPECT_FALSE(service_from_port(p)) << p;
  EXPECT_EQ(service_from_raw_value("ssh"), AmbrelService::Ssh);
  EXPECT_EQ(service_from_raw_value("screenSharing"), AmbrelService::ScreenSharing);
  // Raw names are compared exactly, letter case included.
  for (const char* raw : {"SSH", "ScreenSharing", "screensharing", ""}) EXPECT_FALSE(service_from_raw_value(raw)) << raw;
  // Port 80 has no service and is dropped; the second 22 adds nothing to the set.
  const std::vector<std::uint16_t> ports{22, 80, 5900, 22};
  EXPECT_EQ(services_from_ports(ports), (std::set{AmbrelService::ScreenSharing, AmbrelService::Ssh}));
  // The ports come out as 5900, 22 although Ssh is named first: the order does not follow the
  // caller's.
  EXPECT_EQ(ports_of({AmbrelService::Ssh, AmbrelService::ScreenSharing}), (std::vector<std::uint16_t>{5900, 22}));
}

TEST(DirectoryRecordsTest, JsonFormsRoundTrip) {
  const AmbrelHostEntry host{"mac-1", address(1), "Office", std::nullopt, {AmbrelService::Ssh}};
  const auto host_json = to_json(host);
  EXPECT_FALSE(parsed(host_json).contains("model"));
  // Four keys: mac, address, name and services. A fifth would mean that the absent model had been
  // written after all.
  EXPECT_EQ(parsed(host_json).size(), 4u);
  EXPECT_EQ(*host_entry_from_json(host_json), host);
  auto with_null = parsed(host_json);
  // A null model must read the same as a missing one.
  with_null["model"] = nullptr;
  EXPECT_EQ(*host_entry_from_json(json::serialize(with_null)), host);
  auto with_model = host;
  with_model.model = "Mac14,2";
  EXPECT_EQ(*host_entry_from_json(to_json(with_model)), with_model);

  AmbrelGuestGrant grant{address(2), "Anna's", {AmbrelService::ScreenSharing}, std::nullopt};
  // Without an end date there are only the address, the name and the services.
  EXPECT_EQ(parsed(to_json(grant)).size(), 3u);
  EXPECT_EQ(*guest_grant_from_json(to_json(grant)), grant);
  // One day and half a second after the start of 2001. The half is exact in binary, so the date
  // survives the round trip unchanged and can be compared for equality.
  grant.access_until = date_from_seconds_since_2001(86400.5);
  const auto dated = parsed(to_json(grant));
  EXPECT_EQ(dated.size(), 4u);
  EXPECT_DOUBLE_EQ(dated.at("accessUntil").as_double(), 86400.5);
  EXPECT_EQ(*guest_grant_from_json(to_json(grant)), grant);

  const AmbrelPendingRemoval removal{address(3), std::vector<std::uint8_t>(32, 0)};
  const auto guest = parsed(to_json(removal)).at("guest").as_string();
  // Base64 turns 3 bytes into 4 characters. 32 bytes are ten full groups and 2 bytes over, so 11 *
  // 4 = 44 characters, the last of them a single "=".
  EXPECT_EQ(guest.size(), 44u);
  EXPECT_TRUE(guest.ends_with("=") && !guest.ends_with("=="));
  EXPECT_EQ(*pending_removal_from_json(to_json(removal)), removal);

  const AmbrelRetirement retirement{address(4), std::vector<std::uint8_t>(96, 7)};
  EXPECT_EQ(*retirement_from_json(to_json(retirement)), retirement);
}

TEST(DirectoryRecordsTest, AccessEndsBeyondTheLatestDateSaturate) {
  using namespace std::chrono;
  // The clock holds about 9.22e9 seconds either side of 1970.
  const double last = duration<double>(Date::duration::max()).count() - 978307200.0;
  struct Case {
    double seconds;
    Date date;
  } cases[] = {
      {0, Date(seconds(978307200))},
      {-978307200, Date{}},
      {1e10, Date::max()},
      {1e15, Date::max()},
      {last + 1, Date::max()},
      {-1e11, Date::min()},
      {-1e15, Date::min()},
      {std::nan(""), Date::min()},
  };
  // The second case cancels the offset and lands on 1970 itself. 1e10 plus the offset is about
  // 1.1e10 seconds, past the 9.22e9 that the clock holds, so it clamps to the latest date, and
  // -1e11 to the earliest.
  for (const auto& c : cases) EXPECT_EQ(date_from_seconds_since_2001(c.seconds), c.date) << c.seconds;
  // Just inside the range the date is exact to the second.
  EXPECT_EQ(round<seconds>(date_from_seconds_since_2001(8e9)), Date(seconds(8'978'307'200)));

  // A record from another device with a far access end reads as the latest date, and writes back as one.
  const auto host = address(1).host();
  // 5e12 is below the reader's limit of 1e15 but beyond the clock, so it is accepted and clamped,
  // not refused.
  const auto far = guest_grant_from_json(R"({"address":")" + host +
                                         R"(","name":"n","services":[],"accessUntil":5e12})");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->access_until, Date::max());
  // Writing the latest date and reading it again must give the latest date, not overflow into an
  // early one.
  const auto again = guest_grant_from_json(to_json(*far));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_until, Date::max());
}

TEST(DirectoryRecordsTest, ServicesReadAsASet) {
  const auto host = address(1).host();
  // Two leniencies in one record: the repeated service collapses, and the unknown key "extra" is
  // ignored.
  const auto twice = host_entry_from_json(R"({"mac":"m","address":")" + host +
                                          R"(","name":"n","services":["ssh","ssh"],"extra":1})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->services, std::set{AmbrelService::Ssh});
}

TEST(DirectoryRecordsTest, ARecordThatFailsAnywhereFailsWhole) {
  const auto host = address(1).host();
  // Each text after the first two is a valid host entry but for the one fault its label names, so
  // a pass can only come from that check.
  const std::vector<std::pair<const char*, std::string>> hosts = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"no mac", R"({"address":")" + host + R"(","name":"n","services":[]})"},
      {"mac a number", R"({"mac":1,"address":")" + host + R"(","name":"n","services":[]})"},
      {"no services", R"({"mac":"m","address":")" + host + R"(","name":"n"})"},
      {"unknown service", R"({"mac":"m","address":")" + host + R"(","name":"n","services":["ssh","vnc"]})"},
      {"address that is no address", R"({"mac":"m","address":"example.com","name":"n","services":[]})"},
      {"model not text", R"({"mac":"m","address":")" + host + R"(","name":"n","model":3,"services":[]})"},
  };
  for (const auto& [name, text] : hosts) EXPECT_FALSE(host_entry_from_json(text)) << name;
  // The field is a string, but its text is not Base64.
  EXPECT_FALSE(pending_removal_from_json(R"({"address":")" + host + R"(","guest":"not base64!"})"));
  EXPECT_FALSE(guest_grant_from_json(R"({"address":")" + host + R"(","name":"n","services":[],"accessUntil":"x"})"));
  // A number of the right type but beyond the limit of 1e15, so it fails instead of being clamped
  // like 5e12 above.
  EXPECT_FALSE(guest_grant_from_json(R"({"address":")" + host + R"(","name":"n","services":[],"accessUntil":1e300})"));
  // The printed error is the domain's general message, whatever field was at fault.
  EXPECT_EQ(host_entry_from_json("{").error().to_string(),
            "The data couldn't be read because it isn't in the correct format.");
}

TEST(DirectoryRecordsTest, OwnsHostLooksAtHostsOnly) {
  AmbrelDirectoryEntries entries;
  EXPECT_FALSE(entries.owns_host(address(1)));
  // Address 1 is added as a host and address 2 only as a guest grant, so owns_host must tell them
  // apart.
  entries.hosts.push_back({"another-mac", address(1), "n", std::nullopt, {}});
  entries.guest_grants.push_back({address(2), "g", {}, std::nullopt});
  EXPECT_TRUE(entries.owns_host(address(1)));
  EXPECT_FALSE(entries.owns_host(address(2)));

  AmbrelDirectoryEntries reordered;
  entries.hosts.push_back({"m2", address(3), "n", std::nullopt, {}});
  // The same two hosts the other way round, with equal grants: entries compare by order as well as
  // by content, so the two must differ.
  reordered.hosts = {entries.hosts[1], entries.hosts[0]};
  reordered.guest_grants = entries.guest_grants;
  EXPECT_NE(entries, reordered);
}

}  // namespace
}  // namespace ambrel_directory_store
