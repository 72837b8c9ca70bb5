/*
 * Checks how resolver settings and host tables are read, from text in memory through parse() and
 * from disk through load(). Malformed input is expected to be skipped or replaced by a default, so
 * the tests look at the resulting values and never at an error. Table-driven tests parse each row
 * afresh, so no state passes from one row to the next.
 */
#include <gtest/gtest.h>

#include "pellok_dns/system_config.hpp"
#include "test_ca/test_ca.hpp"

namespace pellok_dns {
namespace {

using boost::asio::ip::make_address;

TEST(ResolvConfTest, ReadsServersSearchAndOptions) {
  const auto conf = ResolvConf::parse(
      "# generated\n"
      "nameserver 127.0.0.53\n"
      "nameserver ::1   # a comment after the value\n"
      "; another comment\n"
      "nameserver fe80::1%1\n"
      "nameserver 10.0.0.4\n"  // a fourth server: the C library reads three
      "nameserver not-an-address\n"
      "search Example.COM. corp.example\n"
      "options ndots:2 timeout:1 attempts:3 rotate edns0\n");
  // Fatal on purpose: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(conf.nameservers.size(), 3U);
  EXPECT_EQ(conf.nameservers[0], make_address("127.0.0.53"));
  EXPECT_EQ(conf.nameservers[1], make_address("::1"));
  EXPECT_EQ(conf.nameservers[2].to_v6().scope_id(), 1U);
  // Names come out in lower case and without the trailing dot: "Example.COM." becomes
  // "example.com".
  EXPECT_EQ(conf.search, (std::vector<std::string>{"example.com", "corp.example"}));
  EXPECT_EQ(conf.ndots, 2U);
  EXPECT_EQ(conf.timeout, std::chrono::seconds(1));
  EXPECT_EQ(conf.attempts, 3U);
  EXPECT_TRUE(conf.rotate);
}

TEST(ResolvConfTest, OptionsAreClampedAndTheLastSearchLineWins) {
  struct Case {
    const char* text;
    unsigned ndots;
    long timeout;
    unsigned attempts;
    std::vector<std::string> search;
  };
  // Out-of-range numbers move to the nearest bound (ndots:99 gives 15, timeout:0 gives 1,
  // timeout:100 gives 30), while an unreadable one, ndots:x, keeps the default 1. "domain" and
  // "search" replace each other's list.
  const Case cases[] = {
      {"", 1, 5, 2, {}},
      {"options ndots:99 timeout:0 attempts:40", 15, 1, 5, {}},
      {"options timeout:100 attempts:0 ndots:x", 1, 30, 1, {}},
      {"search a.example b.example\ndomain c.example", 1, 5, 2, {"c.example"}},
      {"domain c.example\nsearch a.example b.example", 1, 5, 2, {"a.example", "b.example"}},
      {"search\n", 1, 5, 2, {}},
      {"\x01\xff garbage\nnameserver", 1, 5, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto conf = ResolvConf::parse(c.text);
    EXPECT_EQ(conf.ndots, c.ndots);
    EXPECT_EQ(conf.timeout.count(), c.timeout);
    EXPECT_EQ(conf.attempts, c.attempts);
    EXPECT_EQ(conf.search, c.search);
    EXPECT_TRUE(conf.nameservers.empty());
  }
}

TEST(ResolvConfTest, MissingFileIsAnEmptyConfiguration) {
  EXPECT_EQ(ResolvConf::load("/nonexistent/resolv.conf"), ResolvConf{});
}

// A file is read to its end, or to its first MiB: what lies beyond is not read.
TEST(SystemFilesTest, LoadReadsTheFileUpToItsFirstMebibyte) {
  const test_ca::TempDir dir;
  // A comment line of exactly 8192 bytes (1 + 8190 + 1), which adds no entry but pushes what
  // follows to a later offset.
  const std::string filler = "#" + std::string(8190, 'x') + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t servers;
  };
  // In "last line inside", 20 + 1048536 + 1 + 19 bytes end the second address exactly at 1048576,
  // leaving only its newline outside the limit. In "beyond", the filler alone carries the second
  // server past it.
  const Case cases[] = {
      {"short", "nameserver 10.0.0.1\nnameserver 10.0.0.2\n", 2},
      {"across pieces", filler + "nameserver 10.0.0.1\n" + filler + "nameserver 10.0.0.2", 2},
      {"last line inside", "nameserver 10.0.0.1\n" + std::string((1 << 20) - 40, '#') + "\nnameserver 10.0.0.2\n", 2},
      {"beyond", "nameserver 10.0.0.1\n" + std::string(1 << 20, '#') + "\nnameserver 10.0.0.2\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolvConf::load(dir.write(c.name, c.text)).nameservers.size(), c.servers);
  }
  const auto hosts = HostsFile::load(dir.write("hosts", filler + "192.0.2.7 relay.example\n"));
  EXPECT_EQ(hosts.v4("relay.example"), (std::vector{make_address("192.0.2.7").to_v4()}));
}

TEST(HostsFileTest, NamesAndAliasesByFamilyInFileOrder) {
  const auto hosts = HostsFile::parse(
      "127.0.0.1\tlocalhost\n"
      "::1 localhost ip6-localhost  # loopback\n"
      "192.0.2.7 relay.example Relay-Alias.\n"
      "192.0.2.8 relay.example\n"
      "192.0.2.7 relay.example\n"  // repeated: kept once
      "2001:db8::7 relay.example\n"
      "# 192.0.2.9 commented.example\n"
      "bogus line.example\n"
      "192.0.2.10\n");
  // Lookups ignore case and a trailing dot.
  EXPECT_EQ(hosts.v4("RELAY.example."),
            (std::vector{make_address("192.0.2.7").to_v4(), make_address("192.0.2.8").to_v4()}));
  EXPECT_EQ(hosts.v6("relay.example"), (std::vector{make_address("2001:db8::7").to_v6()}));
  EXPECT_EQ(hosts.v4("relay-alias"), (std::vector{make_address("192.0.2.7").to_v4()}));
  // A name known only in the other family gives an empty list.
  EXPECT_TRUE(hosts.v6("relay-alias").empty());
  EXPECT_FALSE(hosts.contains("commented.example"));
  // A line whose first word is no address is dropped whole, names included.
  EXPECT_FALSE(hosts.contains("line.example"));
  EXPECT_EQ(hosts.v6("ip6-localhost"), (std::vector{make_address("::1").to_v6()}));
}

}  // namespace
}  // namespace pellok_dns
