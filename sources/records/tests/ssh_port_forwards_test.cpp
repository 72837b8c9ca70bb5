// The port-forward column: forwards read, everything else kept and written
// back after them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "connection_samples.hpp"
#include "records/ssh_connection_record.hpp"
#include "records/ssh_port_forward.hpp"
#include "test_support.hpp"

namespace {

using namespace records;
using namespace records_test;

// Both constants are in the exact form the encoder writes: this key order, no spaces and the id in
// capitals. The tests compare text character by character, so any change here must match the
// encoder.
const std::string kA = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"local","port":8080,"destinationHost":"db","destinationPort":5432})";
// An empty host and a destination port of 0 still make a recognized forward.
const std::string kB = R"({"id":"1F8FAD5B-D9CB-469F-A165-70867728950E","kind":"dynamic","port":1080,"destinationHost":"","destinationPort":0})";

// Only for text that is known to decode; the failing texts below call decode_json directly.
SSHPortForwardList read_column(const std::string& text) { return decode_json<SSHPortForwardList>(text).value(); }
std::string written(const SSHPortForwardList& list) { return encode_json(list).value(); }

TEST(SSHPortForwards, ForwardsFirstThenTheKeptElements) {
  // Each case gives the stored text, how many elements become forwards, how many are kept, and the
  // text written back. Kept objects come back with sorted keys and fractions in exponent form, 1.5
  // as 1.5E0, while forwards use the key order of kA. In the second case the string between kA and
  // kB moves behind both.
  struct Case {
    std::string stored;
    std::size_t forwards;
    std::size_t kept;
    std::string rewritten;
  } cases[] = {
      {"[]", 0, 0, "[]"},
      {"[" + kA + ",\"a string\"," + kB + "]", 2, 1, "[" + kA + "," + kB + ",\"a string\"]"},
      // No "destinationPort": kept, and written after the forwards.
      {R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"local","port":1,"destinationHost":"h"},)" + kB + "]",
       1, 1,
       "[" + kB + R"(,{"destinationHost":"h","id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"local","port":1}])"},
      // "kind" in capitals, a port as a string, a port with a fraction.
      {R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"LOCAL","port":1,"destinationHost":"h","destinationPort":2}])",
       0, 1,
       R"([{"destinationHost":"h","destinationPort":2,"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"LOCAL","port":1}])"},
      {R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"local","port":"1","destinationHost":"h","destinationPort":2}])",
       0, 1,
       R"([{"destinationHost":"h","destinationPort":2,"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"local","port":"1"}])"},
      {R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"local","port":1.5,"destinationHost":"h","destinationPort":2}])",
       0, 1,
       R"([{"destinationHost":"h","destinationPort":2,"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"local","port":1.5E0}])"},
      // A further key is dropped; an id in small letters comes back in capitals.
      {R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"local","port":8080,"destinationHost":"db","destinationPort":5432,"note":"x"}])",
       1, 0, "[" + kA + "]"},
      // Scalars, nulls and nested arrays are kept as values.
      {R"([null,true,7,-2.25,[1,[2]],{}])", 0, 6, R"([null,true,7,-2.25E0,[1,[2]],{}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto list = read_column(c.stored);
    EXPECT_EQ(list.forwards.size(), c.forwards);
    EXPECT_EQ(list.unrecognized.size(), c.kept);
    EXPECT_EQ(written(list), c.rewritten);
    // Rewriting may change the text, but reading it again has to give an equal list, so repeated
    // saves lose nothing further.
    EXPECT_EQ(read_column(written(list)), list);
  }
}

TEST(SSHPortForwards, TextThatIsNoArrayFailsTheColumn) {
  // An odd element inside an array is kept, but these texts fail as a whole: wrong outer type,
  // empty or cut-off text, a number too large for a double, and an object that repeats a key.
  for (std::string text : {"{}", "\"[]\"", "", "[1,", "[1e400]", "[{\"a\":1,\"a\":2}]", "null"}) {
    auto list = decode_json<SSHPortForwardList>(text);
    EXPECT_FALSE(list) << text;
  }
}

TEST(SSHPortForwards, EqualityAndHashing) {
  auto ab = read_column("[" + kA + "," + kB + "]");
  auto ba = read_column("[" + kB + "," + kA + "]");
  // The order of the forwards is part of equality.
  EXPECT_FALSE(ab == ba);
  auto one = read_column("[1]");
  auto one_point_five = read_column("[1.5]");
  EXPECT_EQ(one.unrecognized[0].kind(), PreservedJSON::Kind::Integer);
  // The integer 1 and the number 1.0 differ although their values match, because the kind is
  // compared as well.
  EXPECT_FALSE(PreservedJSON::integer(1) == PreservedJSON::number(1.0));
  EXPECT_FALSE(one == one_point_five);
  Hasher h1, h2, h3;
  ab.hash(h1);
  // Parses the text a second time, so equal hashes come from equal content and not from hashing
  // the same object.
  read_column("[" + kA + "," + kB + "]").hash(h2);
  ba.hash(h3);
  EXPECT_EQ(h1.value(), h2.value());
  EXPECT_NE(h1.value(), h3.value());
}

class SSHPortForwardColumnTest : public DatabaseFixture {};

TEST_F(SSHPortForwardColumnTest, StoredAndReadBackWhole) {
  auto row = sample_ssh();
  // Recognized and kept elements are mixed on purpose, to show both groups separated in the stored
  // text.
  row.portForwardList = read_column("[" + kA + ",{\"future\":true},\"x\"," + kB + "]");
  ASSERT_TRUE(write([&](DatabaseConnection& c) { return insert(c, row); }));
  auto text = read_now<std::string>([](DatabaseConnection& c) -> diagnostics::Result<std::string> {
    auto s = c.prepare("SELECT \"portForwards\" FROM \"sshConnectionRecords\"");
    if (!s) return std::move(s).error();
    (void)(*s)->step();
    auto t = (*s)->column_text(0);
    (*s)->reset();
    return t;
  });
  // Both forwards come first, then the kept elements in their original order relative to each
  // other.
  EXPECT_EQ(text.value(), "[" + kA + "," + kB + ",{\"future\":true},\"x\"]");
  auto back = read_now<std::vector<SSHConnectionRecord>>(
      [](DatabaseConnection& c) { return fetchAll<SSHConnectionRecord>(c); });
  ASSERT_TRUE(back);
  // The list in row was already split into its two groups when it was read, so the reordered text
  // decodes to an equal row.
  EXPECT_EQ(back->at(0), row);

  // A number JSON cannot hold fails the statement that binds it; nothing is written.
  auto bad = row;
  // A new id rules out a key conflict as the reason for the refusal.
  bad.id = "c2";
  // JSON has no form for NaN, so encoding the column fails while the value is being bound.
  bad.portForwardList.unrecognized.push_back(PreservedJSON::number(std::numeric_limits<double>::quiet_NaN()));
  auto refused = write([&](DatabaseConnection& c) { return insert(c, bad); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(DatabaseErrc::InvalidValue)) << refused.error().report();
  // The count is still 1, the row inserted at the start.
  EXPECT_EQ(read_now<std::int64_t>([](DatabaseConnection& c) {
              return countWhere<SSHConnectionRecord>(c);
            }).value(),
            1);
}

}  // namespace
