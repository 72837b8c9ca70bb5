// The seven tables of saved connections: columns, fragments, round trips,
// drafts, decoding of NULLs column by column, equality.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "connection_samples.hpp"
#include "records/connection_record.hpp"
#include "records/rdp_connection_record.hpp"
#include "records/rdp_defaults_record.hpp"
#include "records/sftp_connection_record.hpp"
#include "records/ssh_connection_record.hpp"
#include "records/vnc_connection_record.hpp"
#include "records/vnc_defaults_record.hpp"
#include "test_support.hpp"

namespace {

using namespace records;
using namespace records_test;
using diagnostics::Result;

// Adds a typed read of a whole table to the fixture, so a test can write rows through the base
// class and compare what comes back with the structs it started from.
class ConnectionTablesTest : public DatabaseFixture {
 protected:
  // R appears only in the return type, so it cannot be deduced and callers name it, as in
  // all<ConnectionRecord>().
  template <class R>
  std::vector<R> all() {
    return read_now<std::vector<R>>([](DatabaseConnection& c) { return fetchAll<R>(c); }).value();
  }
};

// Table-driven check of the column lists. A record and its Draft must agree on column count and
// SQL fragment and differ in the primary key, which the Draft lacks. A failed ASSERT leaves the
// whole test, so the tables after it go unchecked.
TEST_F(ConnectionTablesTest, ColumnsCountsAndFragments) {
  struct Case {
    TableColumns cols;
    TableColumns draft;
    std::size_t count;
    std::string_view last;
    // Spot checks that pin the order as well as the names. For SSH, position 11 must be
    // "portForwards", the index the decoding test below overwrites in its literal list.
    std::vector<std::pair<std::size_t, std::string_view>> at;  // zero-based position, column
  } cases[] = {
      {tableColumns<ConnectionRecord>(), tableColumns<ConnectionRecord::Draft>(), 11, "jumpHostID", {{3, "kind"}}},
      {tableColumns<SSHConnectionRecord>(), tableColumns<SSHConnectionRecord::Draft>(), 19, "username",
       {{11, "portForwards"}, {13, "timeoutSeconds"}}},
      {tableColumns<SFTPConnectionRecord>(), tableColumns<SFTPConnectionRecord::Draft>(), 13, "username",
       {{4, "credentialID"}, {5, "createdAt"}}},
      {tableColumns<RDPConnectionRecord>(), tableColumns<RDPConnectionRecord::Draft>(), 23, "usesWindowsTouch",
       {{3, "usesSharedClipboard"}, {17, "textSize"}, {20, "updatedAt"}}},
      {tableColumns<RDPDefaultsRecord>(), tableColumns<RDPDefaultsRecord::Draft>(), 10, "updatedAt", {{8, "textSize"}}},
      {tableColumns<VNCConnectionRecord>(), tableColumns<VNCConnectionRecord::Draft>(), 28, "syncsKeyboardLanguage",
       {{4, "usesSharedClipboard"}, {10, "textSize"}, {15, "host"}, {22, "quality"}}},
      {tableColumns<VNCDefaultsRecord>(), tableColumns<VNCDefaultsRecord::Draft>(), 13, "updatedAt", {{9, "quality"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cols.allColumns.front().table));
    EXPECT_EQ(c.cols.count(), c.count);
    EXPECT_EQ(c.draft.count(), c.count);
    // No column is read-only: what a row reads is also what an insert may write, the key included.
    EXPECT_EQ(c.cols.writableColumns, c.cols.allColumns);
    EXPECT_EQ(c.draft.writableColumns, c.draft.allColumns);
    EXPECT_EQ(c.cols.allColumns.front().name, "id");
    EXPECT_EQ(c.cols.allColumns.back().name, c.last);
    // Asserted rather than expected because the next line dereferences it.
    ASSERT_TRUE(c.cols.primaryKey);
    EXPECT_EQ(c.cols.primaryKey->name, "id");
    // The draft still lists "id" as a column but does not claim it as its key, which fits a draft
    // whose id may be absent.
    EXPECT_FALSE(c.draft.primaryKey);
    // With equal fragments, one select list can be decoded as either the record or its draft;
    // null_in_each_column depends on that.
    EXPECT_EQ(c.cols.queryFragment, c.draft.queryFragment);
    for (const auto& [i, name] : c.at) EXPECT_EQ(c.cols.allColumns.at(i).name, name) << i;
    for (const auto& col : c.cols.allColumns) EXPECT_FALSE(col.defaultValue);
  }
  // One fragment spelled out in full fixes the format: quoted table, dot, quoted column, joined by
  // a comma and a space in column order. Its ten names match the count of 10 above.
  EXPECT_EQ(tableColumns<RDPDefaultsRecord>().queryFragment,
            "\"rdpDefaultsRecords\".\"id\", \"rdpDefaultsRecords\".\"certificatePolicy\", "
            "\"rdpDefaultsRecords\".\"usesSharedClipboard\", \"rdpDefaultsRecords\".\"colorDepth\", "
            "\"rdpDefaultsRecords\".\"connectTimeoutSeconds\", \"rdpDefaultsRecords\".\"keyboardMode\", "
            "\"rdpDefaultsRecords\".\"port\", \"rdpDefaultsRecords\".\"resolution\", "
            "\"rdpDefaultsRecords\".\"textSize\", \"rdpDefaultsRecords\".\"updatedAt\"");
  // Three neighbours are enough here. With "portForwards" at position 11, "port" has to be at 10
  // and "startupCommand" at 12, just before "timeoutSeconds" at 13.
  auto ssh = tableColumns<SSHConnectionRecord>().queryFragment;
  EXPECT_NE(ssh.find("\"sshConnectionRecords\".\"port\", \"sshConnectionRecords\".\"portForwards\", "
                     "\"sshConnectionRecords\".\"startupCommand\""),
            std::string::npos);
  // The SQL must use the column names "portForwards" and "quality"; these other spellings may not
  // appear anywhere in the fragments.
  EXPECT_EQ(ssh.find("portForwardList"), std::string::npos);
  EXPECT_EQ(tableColumns<VNCDefaultsRecord>().queryFragment.find("qualityPreset"), std::string::npos);
  // The column count a Selection reports must agree with the table's own, for a record and for a
  // draft.
  EXPECT_EQ(Selection<VNCConnectionRecord>::columns().columnCount(), 28u);
  EXPECT_EQ(Selection<SSHConnectionRecord::Draft>::columns().columnCount(), 19u);
}

TEST_F(ConnectionTablesTest, EveryTableRoundTripsAndDraftsWriteTheSameRow) {
  auto common = sample_common();
  // The bare copies empty the optional fields and keep the rest, so NULL is written and read back
  // beside a filled row. They need an id of their own because both rows go into the same table.
  auto bare_common = common;
  bare_common.id = "c2";
  bare_common.lastOpenedAt.reset();
  bare_common.seedSource.reset();
  bare_common.jumpHostID.reset();
  auto ssh = sample_ssh();
  auto bare_ssh = ssh;
  // Same id as bare_common, so the two bare rows belong together. The six resets that follow are
  // the six optional SSH columns listed in the NULL test.
  bare_ssh.id = "c2";
  bare_ssh.compatibilityUpdatedAt.reset();
  bare_ssh.credentialID.reset();
  bare_ssh.moshServerPath.reset();
  bare_ssh.moshUDPPortRange.reset();
  bare_ssh.startupCommand.reset();
  bare_ssh.transcriptRetentionDays.reset();
  auto sftp = sample_sftp();
  auto rdp = sample_rdp();
  auto rdp_defaults = sample_rdp_defaults();
  auto vnc = sample_vnc();
  auto vnc_defaults = sample_vnc_defaults();
  ASSERT_TRUE(write([&](DatabaseConnection& c) -> Result<void> {
    // The braced list is built before the loop starts, so the inserts all run, left to right, and
    // only then are their results looked at. The first failure in that order is what the write
    // returns.
    for (auto r : {insert(c, common), insert(c, bare_common), insert(c, ssh), insert(c, bare_ssh), insert(c, sftp),
                   insert(c, rdp), insert(c, rdp_defaults), insert(c, vnc), insert(c, vnc_defaults)})
      if (!r) return r;
    return {};
  }));
  // Vectors compare element by element, so the order counts too: the full row first, then the bare
  // one.
  EXPECT_EQ(all<ConnectionRecord>(), (std::vector{common, bare_common}));
  EXPECT_EQ(all<SSHConnectionRecord>(), (std::vector{ssh, bare_ssh}));
  EXPECT_EQ(all<SFTPConnectionRecord>(), std::vector{sftp});
  EXPECT_EQ(all<RDPConnectionRecord>(), std::vector{rdp});
  EXPECT_EQ(all<RDPDefaultsRecord>(), std::vector{rdp_defaults});
  EXPECT_EQ(all<VNCConnectionRecord>(), std::vector{vnc});
  EXPECT_EQ(all<VNCDefaultsRecord>(), std::vector{vnc_defaults});

  // A draft made from a row, written in place of the row, is the same row.
  ASSERT_TRUE(write([&](DatabaseConnection& c) -> Result<void> {
    // The tables are emptied so the drafts can reuse the same ids. Here each statement runs inside
    // the loop, so the first failing DELETE stops the rest, unlike the insert lists.
    for (auto table : {"connectionRecords", "sshConnectionRecords", "sftpConnectionRecords", "rdpConnectionRecords",
                       "rdpDefaultsRecords", "vncConnectionRecords", "vncDefaultsRecords"})
      if (auto r = c.execute(std::string("DELETE FROM \"").append(table).append("\"")); !r) return r;
    // Just the full samples return as drafts; the bare rows stay deleted, which is why one row per
    // table is expected below.
    for (auto r : {insert(c, ConnectionRecord::Draft(common)), insert(c, SSHConnectionRecord::Draft(ssh)),
                   insert(c, SFTPConnectionRecord::Draft(sftp)), insert(c, RDPConnectionRecord::Draft(rdp)),
                   insert(c, RDPDefaultsRecord::Draft(rdp_defaults)), insert(c, VNCConnectionRecord::Draft(vnc)),
                   insert(c, VNCDefaultsRecord::Draft(vnc_defaults))})
      if (!r) return r;
    return {};
  }));
  EXPECT_EQ(all<ConnectionRecord>(), std::vector{common});
  EXPECT_EQ(all<SSHConnectionRecord>(), std::vector{ssh});
  EXPECT_EQ(all<SFTPConnectionRecord>(), std::vector{sftp});
  EXPECT_EQ(all<RDPConnectionRecord>(), std::vector{rdp});
  EXPECT_EQ(all<RDPDefaultsRecord>(), std::vector{rdp_defaults});
  EXPECT_EQ(all<VNCConnectionRecord>(), std::vector{vnc});
  EXPECT_EQ(all<VNCDefaultsRecord>(), std::vector{vnc_defaults});

  // A draft without a key gets a new lower-case UUID.
  VNCDefaultsRecord::Draft keyless(vnc_defaults);
  // Only the key is dropped. The other fields stay equal to the row already stored, so the new id
  // is what tells the two rows apart.
  keyless.id.reset();
  ASSERT_TRUE(write([&](DatabaseConnection& c) { return insert(c, keyless); }));
  auto rows = all<VNCDefaultsRecord>();
  ASSERT_EQ(rows.size(), 2u);
  // The read order is not relied on: whichever row does not carry the known id is the new one. The
  // reference points into rows, which must outlive it.
  const auto& made = rows[0].id == vnc_defaults.id ? rows[1].id : rows[0].id;
  EXPECT_TRUE(parse_uuid(made));
  // Parsing alone would not settle the spelling. Writing the parsed value back out and comparing
  // texts does.
  EXPECT_EQ(made, uuid_text(*parse_uuid(made)));
}

// Every column of every table in turn set to NULL: an optional column reads as
// absent, a required one fails the row (and the draft, except for "id").
template <class R>
void null_in_each_column(DatabaseFixture& f, const std::vector<std::string>& literal) {
  auto cols = tableColumns<R>();
  // The literals are matched to columns by position, and the loop below indexes both lists with
  // the same i, so their lengths must agree.
  ASSERT_EQ(literal.size(), cols.count());
  // Joins the literals into a select list with the one at null_at replaced by NULL: three literals
  // a, b, c with null_at 1 give "a, NULL, c". An index past the end, such as literal.size(),
  // replaces nothing.
  auto select = [&](std::size_t null_at) {
    std::string out;
    for (std::size_t i = 0; i < literal.size(); ++i) out.append(i ? ", " : "").append(i == null_at ? "NULL" : literal[i]);
    return out;
  };
  // The control case: the untouched list has to decode, or the failures expected below would prove
  // nothing about NULL.
  auto whole = f.decode<R>(select(literal.size()));
  // An ASSERT in this helper returns from the helper alone, so the calling test still goes on to
  // the next table.
  ASSERT_TRUE(whole) << whole.error().report();
  for (std::size_t i = 0; i < cols.count(); ++i) {
    SCOPED_TRACE(std::string(cols.allColumns[i].name));
    auto row = f.decode<R>(select(i));
    auto draft = f.decode<typename R::Draft>(select(i));
    if (cols.allColumns[i].optional) {
      EXPECT_TRUE(row) << row.error().report();
      EXPECT_TRUE(draft);
    } else {
      ASSERT_FALSE(row);
      EXPECT_TRUE(row.error().is(DecodingErrc::MissingRequiredColumn)) << row.error().report();
      // Position 0 is "id", as the first test checks. A row cannot do without it, but a draft can
      // and reads it as absent.
      if (i == 0) {
        ASSERT_TRUE(draft) << draft.error().report();
        EXPECT_FALSE(draft->id);
      } else {
        ASSERT_FALSE(draft);
        EXPECT_TRUE(draft.error().is(DecodingErrc::MissingRequiredColumn));
      }
    }
  }
}

TEST_F(ConnectionTablesTest, ANullIsAbsentInOptionalColumnsAndFailsTheRowInRequiredOnes) {
  null_in_each_column<ConnectionRecord>(*this, common_literal());
  null_in_each_column<SSHConnectionRecord>(*this, ssh_literal());
  null_in_each_column<SFTPConnectionRecord>(*this, sftp_literal());
  null_in_each_column<RDPConnectionRecord>(*this, rdp_literal());
  null_in_each_column<RDPDefaultsRecord>(*this, rdp_defaults_literal());
  null_in_each_column<VNCConnectionRecord>(*this, vnc_literal());
  null_in_each_column<VNCDefaultsRecord>(*this, vnc_defaults_literal());
  // Exactly the optional columns the tables declare.
  auto optional = [](const TableColumns& t) {
    std::vector<std::string_view> out;
    // Names are collected in column order, so the expected lists below fix the order as well as
    // the set.
    for (const auto& c : t.allColumns)
      if (c.optional) out.push_back(c.name);
    return out;
  };
  using V = std::vector<std::string_view>;
  EXPECT_EQ(optional(tableColumns<ConnectionRecord>()), (V{"lastOpenedAt", "seedSource", "jumpHostID"}));
  EXPECT_EQ(optional(tableColumns<SSHConnectionRecord>()),
            (V{"compatibilityUpdatedAt", "credentialID", "moshServerPath", "moshUDPPortRange", "startupCommand",
               "transcriptRetentionDays"}));
  EXPECT_EQ(optional(tableColumns<SFTPConnectionRecord>()), (V{"credentialID"}));
  EXPECT_EQ(optional(tableColumns<RDPConnectionRecord>()), (V{"credentialID", "pinnedCertificateFingerprint"}));
  // An empty list means that a NULL in any of these columns fails the row.
  EXPECT_EQ(optional(tableColumns<RDPDefaultsRecord>()), V{});
  EXPECT_EQ(optional(tableColumns<VNCConnectionRecord>()), (V{"fullAccessCredentialID", "viewOnlyCredentialID"}));
  EXPECT_EQ(optional(tableColumns<VNCDefaultsRecord>()), V{});
}

TEST_F(ConnectionTablesTest, DecodingStopsAtTheFirstBadColumnBeforeLookingForMissingOnes) {
  // "createdAt" (4th) is no date and "updatedAt" is NULL: the date error wins.
  auto literal = ssh_literal();
  // Position 3 comes long before position 17, and the NULL on its own would give
  // MissingRequiredColumn, so the error code shows which problem was reported.
  literal[3] = "'yesterday'";
  literal[17] = "NULL";
  std::string select;
  for (std::size_t i = 0; i < literal.size(); ++i) select.append(i ? ", " : "").append(literal[i]);
  auto row = decode<SSHConnectionRecord>(select);
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().is(DecodingErrc::DataCorrupted)) << row.error().report();

  // A "portForwards" text that is no JSON array fails the row; an empty
  // "displayRegionsJSON" is just text to the row.
  for (const char* bad : {"'not json'", "'{}'", "'[1,'", "'[{\"a\":1,\"a\":2}]'"}) {
    // Starts from fresh literals on each pass, which also undoes the broken dates from above;
    // otherwise the date would fail first and "portForwards" would not be tested.
    literal = ssh_literal();
    // The single quotes are SQL's. '{}' is valid JSON but an object, and the last text is an array
    // whose object repeats a key; both are refused like broken JSON.
    literal[11] = bad;
    select.clear();
    for (std::size_t i = 0; i < literal.size(); ++i) select.append(i ? ", " : "").append(literal[i]);
    auto r = decode<SSHConnectionRecord>(select);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(DecodingErrc::DataCorrupted)) << bad;
  }
  auto vnc = vnc_literal();
  // Position 9 is "displayRegionsJSON", just before "textSize" at 10. The literal is an empty
  // string, not NULL, so the required column counts as present.
  vnc[9] = "''";
  select.clear();
  for (std::size_t i = 0; i < vnc.size(); ++i) select.append(i ? ", " : "").append(vnc[i]);
  auto v = decode<VNCConnectionRecord>(select);
  ASSERT_TRUE(v) << v.error().report();
  EXPECT_EQ(v->displayRegionsJSON, "");
}

TEST(ConnectionRowEquality, FieldByFieldWithFloatingPointAndUnicodeRules) {
  auto nan = std::numeric_limits<double>::quiet_NaN();
  auto ssh = sample_ssh();
  auto other = ssh;
  EXPECT_EQ(ssh, other);
  other.timeoutSeconds = nan;
  // An exact copy that still compares unequal, because the one NaN field decides the result.
  auto also_nan = other;
  EXPECT_FALSE(other == also_nan);  // NaN equals nothing, itself included
  auto rdp = sample_rdp();
  auto rdp2 = rdp;
  rdp.connectTimeoutSeconds = 0.0;
  // Zero and minus zero differ in their bits but are equal as doubles, so a bytewise comparison of
  // rows would fail here.
  rdp2.connectTimeoutSeconds = -0.0;
  EXPECT_EQ(rdp, rdp2);
  // The zeros were just shown to be equal, so this one millisecond is the sole cause of the
  // inequality.
  rdp2.updatedAt += std::chrono::milliseconds(1);
  EXPECT_FALSE(rdp == rdp2);
  auto vnc = sample_vnc_defaults();
  auto vnc2 = vnc;
  vnc.scrollWheelSensitivity = nan;
  vnc2.scrollWheelSensitivity = nan;
  EXPECT_FALSE(vnc == vnc2);
  auto common = sample_common();
  auto common2 = common;
  common2.wakesBeforeConnecting = !common.wakesBeforeConnecting;
  EXPECT_FALSE(common == common2);
  // Copying afresh before each change keeps a single field different at a time.
  common2 = common;
  common2.seedSource.reset();
  EXPECT_FALSE(common == common2);
  common2 = common;
  // The same word in two UTF-8 forms: a precomposed e-acute (5 bytes in all) and a plain e
  // followed by a combining accent (6 bytes). They are canonically equivalent, so the rows must be
  // equal although their bytes are not.
  common.name = "Caf\xc3\xa9";
  common2.name = "Cafe\xcc\x81";
  EXPECT_EQ(common, common2);
  auto sftp = sample_sftp();
  auto sftp2 = sftp;
  sftp2.updatedAt += std::chrono::seconds(1);
  EXPECT_FALSE(sftp == sftp2);
  auto ssh3 = sample_ssh();
  // A value against an absent one, this time in an optional date.
  ssh3.compatibilityUpdatedAt.reset();
  EXPECT_FALSE(ssh3 == sample_ssh());
}

}  // namespace
