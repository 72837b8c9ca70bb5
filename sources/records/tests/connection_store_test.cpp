// Saved connections in the database: saves and their refusals, forms written
// back without losing what they do not carry, defaults and their edits, jump
// hosts and routes, the observed list, and a save under another connection's
// lock.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include "connection_samples.hpp"
#include "records/connection_defaults.hpp"
#include "records/connection_route.hpp"
#include "records/connection_store.hpp"
#include "records/credential_record.hpp"
#include "runtime/executor.hpp"
#include "test_support.hpp"

namespace {

using namespace records;
using namespace records_test;
using diagnostics::Result;
using Case = StorageDomainError::Case;

// A fixed time in whole milliseconds, passed to each save, makes the expected stamps independent
// of the clock.
const Date kNow = at_ms(1'700'000'000'000);

// Results come in two layers. The outer Result fails when the database itself fails; the inner
// Refusable fails when the store declines the request, for instance for a missing host. The
// helpers create, update and load expect the outer layer to succeed and return the inner one, so a
// test that checks a database error must call write_now itself.
class ConnectionStoreTest : public DatabaseFixture {
 public:
  // Runs a store call in one write transaction and hands back what it gave.
  template <class T>
  Result<T> in_write(std::function<Result<T>(DatabaseConnection&)> body) {
    return db->write_now<T>(body);
  }

  // The row type follows from the form through ConnectionFormTraits, so an SSH form gives back an
  // SSHConnectionRecord. Without an id the store makes one.
  template <class Form>
  Refusable<SavedConnection<typename ConnectionFormTraits<Form>::Row>> create(const ConnectionDetails& d, const Form& f,
                                                                        std::optional<std::string> id = std::nullopt,
                                                                        Date now = kNow) {
    using R = Refusable<SavedConnection<typename ConnectionFormTraits<Form>::Row>>;
    auto r = in_write<R>([&](DatabaseConnection& c) { return createConnection(c, d, f, now, id); });
    // The message is built only when the check fails, so error() is not called on a success.
    EXPECT_TRUE(r) << r.error().report();
    return std::move(*r);
  }

  // The date called read is the updatedAt of the row the edit started from, and now is the time of
  // the save. The store compares the first with the stored row to detect an edit made in between.
  template <class Form>
  Refusable<SavedConnection<typename ConnectionFormTraits<Form>::Row>> update(std::string_view id, Date read,
                                                                        const ConnectionDetails& d, const Form& f,
                                                                        Date now) {
    using R = Refusable<SavedConnection<typename ConnectionFormTraits<Form>::Row>>;
    auto r = in_write<R>([&](DatabaseConnection& c) { return updateConnection(c, id, read, d, f, now); });
    EXPECT_TRUE(r) << r.error().report();
    return std::move(*r);
  }

  // Row can't be deduced from the arguments and must be named by the caller. It also states which
  // protocol is expected; a connection of another kind is refused.
  template <class Row>
  Refusable<SavedConnection<Row>> load(std::string_view id) {
    auto r = read_now<Refusable<SavedConnection<Row>>>(
        [&](DatabaseConnection& c) { return loadConnection<Row>(c, id); });
    EXPECT_TRUE(r) << r.error().report();
    return std::move(*r);
  }

  std::int64_t rows(std::string_view table) {
    return read_now<std::int64_t>([&](DatabaseConnection& c) -> Result<std::int64_t> {
             auto s = c.prepare(std::string("SELECT count(*) FROM \"").append(table).append("\""));
             if (!s) return std::move(s).error();
             (void)(*s)->step();
             // The value is taken before reset, since resetting a statement ends access to its
             // current row.
             auto n = (*s)->column_int64(0);
             (*s)->reset();
             return n;
           })
        .value();
  }

  // Must run before a connection that names this credential is created, because the store refuses
  // ids that are not in the credential table. The id also serves as the account and the label.
  void save_credential(const std::string& id) {
    CredentialRecord r;
    r.id = id;
    r.keychainAccount = id;
    r.keychainService = "kestrune";
    r.label = id;
    ASSERT_TRUE(write([&](DatabaseConnection& c) { return insert(c, r); }));
  }
};

// Fields other than the name and the jump host keep the defaults of ConnectionDetails.
ConnectionDetails details(std::string name, std::optional<std::string> jump = std::nullopt) {
  ConnectionDetails d;
  d.name = std::move(name);
  d.jumpHostID = std::move(jump);
  return d;
}

// The smallest SSH form the store accepts. It names no credential, which SSH allows while the
// SFTP, RDP and VNC forms below are refused without one.
SSHConnectionForm ssh_to(std::string host) {
  auto f = newSSHConnectionForm();
  f.host = std::move(host);
  f.username = "alice";
  return f;
}

TEST_F(ConnectionStoreTest, AConnectionIsSavedAsTwoRowsAndReadTogether) {
  save_credential("k");
  auto sftp = newSFTPConnectionForm();
  sftp.credentialID = "k";
  sftp.host = "files";
  sftp.username = "bob";
  // 1500 microseconds lie halfway between one and two milliseconds. The expected stamp is one, so
  // the time is cut off and not rounded up.
  auto made = create(details("Files"), sftp, std::string("f1"), kNow + std::chrono::microseconds(1500));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->common.kind, ConnectionKind::Sftp);
  EXPECT_EQ(made->common.createdAt, kNow + std::chrono::milliseconds(1));  // whole milliseconds, as stored
  EXPECT_EQ(made->settings.updatedAt, made->common.updatedAt);
  EXPECT_EQ(browserPreferences(made->settings), newSFTPBrowserPreferences());
  auto loaded = load<SFTPConnectionRecord>("f1");
  ASSERT_TRUE(loaded);
  // The result of the save equals what a later load returns, including the shortened time, so
  // callers can use it without reading again.
  EXPECT_EQ(*loaded, *made);
  EXPECT_EQ(formOf(loaded->settings), sftp);
  EXPECT_EQ(detailsOf(loaded->common).name, "Files");

  // A connection without an id gets a new lower-case UUID.
  auto keyless = create(details("Other"), ssh_to("h"));
  ASSERT_TRUE(keyless);
  // Parsing the id and printing it again gives the same text only if it already was a UUID in the
  // spelling of uuid_text.
  EXPECT_EQ(keyless->common.id, uuid_text(*parse_uuid(keyless->common.id)));
  EXPECT_EQ(keyless->settings.id, keyless->common.id);

  // The id is taken: refused, nothing written.
  auto again = create(details("Files again"), ssh_to("h"), std::string("f1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Case::ConnectionAlreadyExists);
  // The two connections are "Files" and the one with the generated id, and only the latter has an
  // ssh row.
  EXPECT_EQ(rows("connectionRecords"), 2);
  EXPECT_EQ(rows("sshConnectionRecords"), 1);
}

TEST_F(ConnectionStoreTest, RefusedSavesWriteNothing) {
  auto bad_sftp = newSFTPConnectionForm();  // no host, user or credential
  auto refused = create(details("x"), bad_sftp);
  ASSERT_FALSE(refused);
  // The whole error is compared, so the order of the issues counts as well: credential, host, user
  // name, matching the three sentences of the text.
  EXPECT_EQ(refused.error(),
            StorageDomainError::invalidSFTPConnection(
                "Choose a saved credential. Enter a host name or address. Enter a user name.",
                {SFTPConnectionValidationIssue::MissingCredential, SFTPConnectionValidationIssue::MissingHost,
                 SFTPConnectionValidationIssue::MissingUsername}));
  auto rdp = newRDPConnectionForm(builtInRDPDefaults());
  rdp.host = "desk";
  rdp.username = "u";
  // The id is filled in but no such credential exists, which is reported in the same way as an
  // empty choice. After save_credential the unchanged form is accepted, so the check does look
  // into the database.
  rdp.credentialID = "not saved";
  auto no_credential = create(details("d"), rdp);
  ASSERT_FALSE(no_credential);
  EXPECT_EQ(no_credential.error().kind(), Case::InvalidRDPConnection);
  EXPECT_EQ(std::get<std::vector<RDPConnectionValidationIssue>>(no_credential.error().payload()),
            std::vector{RDPConnectionValidationIssue::MissingCredential});
  save_credential("not saved");
  EXPECT_TRUE(create(details("d"), rdp));

  auto wake = details("w");
  wake.wakeOnLANAddress = "not a MAC";
  auto bad_wake = create(wake, ssh_to("h"));
  ASSERT_FALSE(bad_wake);
  EXPECT_EQ(bad_wake.error().kind(), Case::InvalidConnectionSave);
  // A host that begins with a dash would be taken for an option on an ssh command line. It is
  // refused with the same words as a missing host.
  auto bad_ssh = create(details("s"), ssh_to("-oProxyCommand=sh"));
  ASSERT_FALSE(bad_ssh);
  EXPECT_EQ(bad_ssh.error(), StorageDomainError(Case::InvalidConnectionSave, "Enter a host name or address."));
  auto vnc = newVNCConnectionForm(builtInVNCDefaults());
  vnc.host = "mac";
  auto no_vnc_credential = create(details("v"), vnc);
  ASSERT_FALSE(no_vnc_credential);
  EXPECT_EQ(no_vnc_credential.error().kind(), Case::InvalidVNCConnection);
  // Only the RDP save after its credential was stored got through; the refused ones left no common
  // row behind.
  EXPECT_EQ(rows("connectionRecords"), 1);
  EXPECT_EQ(rows("rdpConnectionRecords"), 1);
}

TEST_F(ConnectionStoreTest, UpdatesCheckTheRowTheyStartedFrom) {
  auto made = create(details("Box"), ssh_to("box"), std::string("s1"));
  ASSERT_TRUE(made);
  auto form = formOf(made->settings);
  form.port = 2222;
  // The clock has not moved since the first save. The new stamp is still pushed one millisecond
  // past the old one, because updatedAt doubles as the version of the row: with equal stamps an
  // edit based on the old version could not be told from a current one.
  auto edited = update("s1", made->common.updatedAt, details("Box 2"), form, kNow);  // same millisecond
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_EQ(edited->common.updatedAt, made->common.updatedAt + std::chrono::milliseconds(1));
  EXPECT_EQ(edited->common.createdAt, made->common.createdAt);
  EXPECT_EQ(edited->settings.port, 2222);
  EXPECT_EQ(edited->common.name, "Box 2");
  EXPECT_EQ(*load<SSHConnectionRecord>("s1"), *edited);

  // An edit that started from the first version is stale now.
  auto stale = update("s1", made->common.updatedAt, details("Box 3"), form, kNow + std::chrono::seconds(5));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), Case::StaleConnection);
  EXPECT_EQ(load<SSHConnectionRecord>("s1")->common.name, "Box 2");

  auto missing = update("nope", kNow, details("x"), form, kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Case::MissingConnection);

  // Another protocol's form: the kinds do not match.
  auto sftp = newSFTPConnectionForm();
  // The stamp passed is the current one, so staleness can't be the reason for this refusal. The
  // payload names the kind of the form first and the stored kind second.
  auto wrong = update("s1", edited->common.updatedAt, details("x"), sftp, kNow);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Case::InvalidConnectionKind);
  EXPECT_EQ(std::get<StorageDomainError::KindMismatch>(wrong.error().payload()),
            (StorageDomainError::KindMismatch{ConnectionKind::Sftp, ConnectionKind::Ssh}));
  auto wrong_load = load<RDPConnectionRecord>("s1");
  ASSERT_FALSE(wrong_load);
  EXPECT_EQ(wrong_load.error().kind(), Case::InvalidConnectionKind);
}

TEST_F(ConnectionStoreTest, RowsThatDoNotPairAreNeverReadAsDefaults) {
  ASSERT_TRUE(create(details("A"), ssh_to("a"), std::string("a")));
  ASSERT_TRUE(create(details("B"), ssh_to("b"), std::string("b")));
  ASSERT_TRUE(create(details("C"), ssh_to("c"), std::string("c")));
  // Each connection is broken in its own way: "a" loses its ssh row, "b" gets an unknown kind, and
  // "c" gets a known kind for which it has no protocol row.
  ASSERT_TRUE(write([](DatabaseConnection& c) {
    return c.execute(
        "DELETE FROM \"sshConnectionRecords\" WHERE \"id\" = 'a';"
        "UPDATE \"connectionRecords\" SET \"kind\" = 'telnet' WHERE \"id\" = 'b';"
        "UPDATE \"connectionRecords\" SET \"kind\" = 'rdp' WHERE \"id\" = 'c';");
  }));
  auto a = load<SSHConnectionRecord>("a");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), Case::MissingConnection);
  auto b = load<SSHConnectionRecord>("b");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), Case::InvalidConnectionKind);
  // Asking for RDP agrees with the altered kind of "c", so the kind check passes and the absent
  // rdp row is what gets reported.
  auto c = load<RDPConnectionRecord>("c");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Case::MissingConnection);

  // One damaged connection must neither fail the whole list nor vanish from it. Each stays as an
  // entry that has a problem in place of settings.
  auto list = read_now<std::vector<SavedConnectionEntry>>(fetchSavedConnections);
  ASSERT_TRUE(list) << list.error().report();
  ASSERT_EQ(list->size(), 3u);
  for (const auto& e : *list) {
    EXPECT_FALSE(e.settings) << e.common.id;
    ASSERT_TRUE(e.problem) << e.common.id;
  }
  EXPECT_EQ((*list)[0].problem->kind(), Case::MissingConnection);
  EXPECT_EQ((*list)[1].problem->kind(), Case::InvalidConnectionKind);
  // The unknown kind appears in the message as stored, so the user can see what the row holds.
  EXPECT_NE((*list)[1].problem->text().find("telnet"), std::string::npos);
  EXPECT_EQ((*list)[2].problem->kind(), Case::MissingConnection);
  // Updating such a connection is refused too; the rows stay as they were.
  auto updated = update("c", kNow, details("C"), newRDPConnectionForm(builtInRDPDefaults()), kNow);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), Case::MissingConnection);
  // Three ssh rows were saved and the one of "a" was deleted; the refused update removed or added
  // none.
  EXPECT_EQ(rows("sshConnectionRecords"), 2);
}

TEST_F(ConnectionStoreTest, TheListHoldsEveryProtocolByName) {
  save_credential("k");
  auto vnc = newVNCConnectionForm(builtInVNCDefaults());
  vnc.host = "mac";
  vnc.fullAccessCredentialID = "k";
  auto rdp = newRDPConnectionForm(builtInRDPDefaults());
  rdp.host = "pc";
  rdp.username = "u";
  rdp.credentialID = "k";
  auto sftp = newSFTPConnectionForm();
  sftp.host = "files";
  sftp.username = "u";
  sftp.credentialID = "k";
  // The four are saved in the order Delta, Bravo, Charlie, Alpha, so a list in insertion order
  // would fail the checks below.
  auto v = create(details("Delta"), vnc);
  auto r = create(details("Bravo"), rdp);
  auto s = create(details("Charlie"), sftp);
  auto h = create(details("Alpha"), ssh_to("a"));
  ASSERT_TRUE(v && r && s && h);
  auto list = read_now<std::vector<SavedConnectionEntry>>(fetchSavedConnections);
  ASSERT_TRUE(list) << list.error().report();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0], (SavedConnectionEntry{h->common, ProtocolRow(h->settings), std::nullopt}));
  EXPECT_EQ((*list)[1], (SavedConnectionEntry{r->common, ProtocolRow(r->settings), std::nullopt}));
  EXPECT_EQ((*list)[2], (SavedConnectionEntry{s->common, ProtocolRow(s->settings), std::nullopt}));
  EXPECT_EQ((*list)[3], (SavedConnectionEntry{v->common, ProtocolRow(v->settings), std::nullopt}));
}

TEST_F(ConnectionStoreTest, FormsWriteBackWithoutLosingWhatTheyDoNotCarry) {
  // An ssh row another version wrote: forwards this one cannot read, an
  // environment, a compatibility date and a transport it does not know.
  ASSERT_TRUE(write([](DatabaseConnection& c) {
    // Raw SQL is needed because the store's forms can't produce such a row. Of the three forwards
    // only the first is complete; the second is a bare string and the third lacks most fields.
    return c.execute(R"SQL(
      INSERT INTO "connectionRecords" VALUES ('s1', NULL, 'Box', 'ssh', 'user', NULL, '2024-01-01 00:00:00.000',
        '2024-01-01 00:00:00.000', '', 0, NULL);
      INSERT INTO "sshConnectionRecords" VALUES ('s1', '2023-01-01 00:00:00', NULL, '2024-01-01 00:00:00.000', 'on',
        '{"TERM":"xterm"}', 0, 'box', NULL, NULL, 22,
        '[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"local","port":1,"destinationHost":"h","destinationPort":2},"later",{"kind":"socks"}]',
        NULL, 30.0, 'enabled', NULL, 'quic', '2024-01-01 00:00:00.000', 'alice');)SQL");
  }));
  auto loaded = load<SSHConnectionRecord>("s1");
  ASSERT_TRUE(loaded);
  auto form = formOf(loaded->settings);
  EXPECT_EQ(form.transportMode, SSHTransportMode::Ssh);
  EXPECT_EQ(form.moshServerPath, "");
  EXPECT_EQ(form.startupCommand, "");
  EXPECT_EQ(form.portForwards.size(), 1u);
  form.host = "box2";
  form.portForwards.append({*parse_uuid("1f8fad5b-d9cb-469f-a165-70867728950e"), SSHPortForward::Kind::Remote, 9, "x", 10});
  auto saved = update("s1", loaded->common.updatedAt, detailsOf(loaded->common), form, kNow);
  ASSERT_TRUE(saved) << saved.error().text();
  auto stored = read_now<std::string>([](DatabaseConnection& c) -> Result<std::string> {
    // In SQL a NULL operand makes the whole || chain NULL, so the two columns expected to be NULL
    // are turned into the word NULL first.
    auto s = c.prepare(
        "SELECT \"portForwards\" || '|' || \"forwardedEnvironmentJSON\" || '|' || \"compatibilityUpdatedAt\" || '|' || "
        "\"transportMode\" || '|' || \"host\" || '|' || ifnull(\"moshServerPath\", 'NULL') || '|' || "
        "ifnull(\"startupCommand\", 'NULL') FROM \"sshConnectionRecords\"");
    if (!s) return std::move(s).error();
    (void)(*s)->step();
    auto t = (*s)->column_text(0);
    (*s)->reset();
    return t;
  });
  // The forwards the form knows come first, with their ids now in upper case, followed by the two
  // unreadable entries in their old order. The compatibility date keeps its moment but gains
  // ".000", as dates are written with milliseconds.
  EXPECT_EQ(stored.value(),
            R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"local","port":1,"destinationHost":"h","destinationPort":2},)"
            R"({"id":"1F8FAD5B-D9CB-469F-A165-70867728950E","kind":"remote","port":9,"destinationHost":"x","destinationPort":10},)"
            R"("later",{"kind":"socks"}]|{"TERM":"xterm"}|2023-01-01 00:00:00.000|quic|box2|NULL|NULL)");

  // The form's "" texts are absent in the row, and the other way round.
  form.moshServerPath = "/opt/mosh-server";
  // Every save changes the stamp, so the next edit has to pass the one returned by the previous
  // save. Reusing the stamp from the first load would be refused as stale.
  auto again = update("s1", saved->common.updatedAt, detailsOf(saved->common), form, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->settings.moshServerPath, "/opt/mosh-server");
  EXPECT_FALSE(again->settings.startupCommand);

  // Remote desktop: the pinned fingerprint "" is no fingerprint.
  save_credential("k");
  auto rdp = newRDPConnectionForm(builtInRDPDefaults());
  rdp.host = "pc";
  rdp.username = "u";
  rdp.credentialID = "k";
  auto r = create(details("PC"), rdp);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->settings.pinnedCertificateFingerprint);
  // The form made from the row equals the one saved, so the absent fingerprint turns back into "".
  EXPECT_EQ(formOf(r->settings), rdp);

  // Screen sharing: regions text that does not read stays until regions are
  // added; the high-performance value is three columns.
  auto vnc = newVNCConnectionForm(builtInVNCDefaults());
  vnc.host = "mac";
  vnc.fullAccessCredentialID = "k";
  // The values are the desktop choice, HDR and audio; the checks below find each in a column of
  // its own.
  vnc.highPerformanceSettings = {VNCHighPerformanceSettings::Desktop::TwoDisplays, true, false};
  auto v = create(details("Mac"), vnc, std::string("v1"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->settings.displayRegionsJSON, "[]");
  EXPECT_EQ(v->settings.highPerformanceDesktop, VNCHighPerformanceSettings::Desktop::TwoDisplays);
  EXPECT_TRUE(v->settings.highPerformanceHDR);
  EXPECT_FALSE(v->settings.highPerformanceAudio);
  EXPECT_EQ(v->settings.resolution, VNCResolution::Standard);
  // Puts an object where the form expects a list of regions, and sets two columns that the VNC
  // form does not carry.
  ASSERT_TRUE(write([](DatabaseConnection& c) {
    return c.execute(
        "UPDATE \"vncConnectionRecords\" SET \"displayRegionsJSON\" = '{\"v\":2,\"regions\":[]}', "
        "\"deviceModel\" = 'Mac14,3', \"syncsKeyboardLanguage\" = 1");
  }));
  auto vl = load<VNCConnectionRecord>("v1");
  ASSERT_TRUE(vl);
  auto vform = formOf(vl->settings);
  EXPECT_TRUE(vform.displayRegions.empty());
  // Although three columns changed, the form is equal to the one first saved. Comparing forms
  // therefore can't reveal such changes, and the save has to take these columns from the stored
  // row.
  EXPECT_EQ(vform, vnc);
  vform.port = 5901;
  auto v2 = update("v1", vl->common.updatedAt, detailsOf(vl->common), vform, kNow);
  ASSERT_TRUE(v2);
  // An empty region list in the form means the stored text could not be read or had no regions, so
  // it is kept as it is instead of being replaced by "[]".
  EXPECT_EQ(v2->settings.displayRegionsJSON, "{\"v\":2,\"regions\":[]}");
  EXPECT_EQ(v2->settings.deviceModel, "Mac14,3");
  EXPECT_TRUE(v2->settings.syncsKeyboardLanguage);
  // The values are height, id, label, width, x and y. With a region in the form, the old text is
  // replaced as a whole.
  vform.displayRegions.push_back({10, "a", "A", 20, 1, 2});
  auto v3 = update("v1", v2->common.updatedAt, detailsOf(v2->common), vform, kNow);
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->settings.displayRegionsJSON, R"([{"height":10,"id":"a","label":"A","width":20,"x":1,"y":2}])");
  EXPECT_EQ(formOf(load<VNCConnectionRecord>("v1")->settings), vform);
}

TEST_F(ConnectionStoreTest, JumpHostsAreSshConnectionsWithoutCycles) {
  save_credential("jump-key");
  // The chain runs from mac through inner to outer. It has to be saved from the outer end, because
  // a jump host that is not saved yet is refused.
  auto outer_form = ssh_to("bastion.example.com");
  outer_form.credentialID = "jump-key";
  auto outer = create(details("Bastion"), outer_form, std::string("outer"));
  auto inner = create(details("Inner", "outer"), ssh_to("inner.internal"), std::string("inner"));
  ASSERT_TRUE(outer && inner);
  save_credential("k");
  auto vnc = newVNCConnectionForm(builtInVNCDefaults());
  vnc.host = "mac.internal";
  vnc.fullAccessCredentialID = "k";
  vnc.authenticationPolicy = VNCAuthenticationPolicy::MsLogonIIThroughLocalTunnel;  // allowed: a jump host
  auto target = create(details("Mac", "inner"), vnc, std::string("mac"));
  ASSERT_TRUE(target) << target.error().text();

  // Following the jump hosts from mac finds inner first and outer second, but the route lists them
  // the other way round, in the order the connections are opened.
  auto route = read_now<Refusable<ServerRoute<SSHJumpHost>>>(
      [&](DatabaseConnection& c) { return routeOf(c, target->common, target->settings.host); });
  ASSERT_TRUE(route);
  ASSERT_TRUE(*route);
  ASSERT_TRUE((*route)->hops());
  const auto& hops = *(*route)->hops();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].connection, outer->settings);  // connected to first
  ASSERT_TRUE(hops[0].credential);
  EXPECT_EQ(hops[0].credential->id, "jump-key");
  EXPECT_EQ(hops[1].connection, inner->settings);
  // A hop without a credential is valid and simply has none in the route.
  EXPECT_FALSE(hops[1].credential);

  // Each case points the jump host of "outer" somewhere else. The second closes a loop because
  // inner already goes through outer.
  struct Refusal {
    const char* name;
    std::string id;
    std::optional<std::string> jump;
    Case expected;
    std::string text;
  } refusals[] = {
      {"itself", "outer", "outer", Case::InvalidConnectionSave, "A connection cannot be its own jump host."},
      {"a cycle", "outer", "inner", Case::InvalidConnectionSave, "The jump hosts of this connection form a cycle."},
      {"not saved", "outer", "nowhere", Case::MissingConnection, "There is no saved connection \"nowhere\"."},
      {"not ssh", "outer", "mac", Case::InvalidConnectionKind, "The connection \"mac\" is of kind vnc, not ssh."},
  };
  for (const auto& r : refusals) {
    // A refused update leaves the row as it was, so every case starts from the same stamp and
    // form, and only the jump host can cause the refusal.
    auto current = load<SSHConnectionRecord>(r.id);
    ASSERT_TRUE(current);
    auto refused = update(r.id, current->common.updatedAt, details("x", r.jump), formOf(current->settings), kNow);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().kind(), r.expected) << r.name;
    EXPECT_EQ(refused.error().text(), r.text) << r.name;
  }
  // A new connection naming an id of its own as its jump host.
  auto self = create(details("Self", "self"), ssh_to("s"), std::string("self"));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().kind(), Case::InvalidConnectionSave);

  // Eight hops are allowed, nine are not.
  std::string previous = "outer";
  // Connection hop1 passes through outer alone, which is one hop, and each further one adds a hop,
  // so hop7 passes through seven.
  for (int i = 1; i <= 7; ++i) {
    std::string id = "hop" + std::to_string(i);
    ASSERT_TRUE(create(details(id, previous), ssh_to(id), id)) << id;
    previous = id;
  }
  // Going through hop7 means hop7 down to hop1 plus outer, which is eight hops and still allowed.
  // The same holds for hop8 below, so a connection through hop8 would need nine.
  EXPECT_TRUE(create(details("eight", previous), ssh_to("end"), std::string("eight")));
  ASSERT_TRUE(create(details("hop8", previous), ssh_to("hop8"), std::string("hop8")));
  auto nine = create(details("nine", "hop8"), ssh_to("end"));
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error(), StorageDomainError(Case::InvalidConnectionSave, "A connection can pass through at most 8 jump hosts."));
  // A cycle written by someone else is refused when the route is built.
  ASSERT_TRUE(write([](DatabaseConnection& c) {
    // The write goes around the checks made on saving: inner jumps through outer and outer now
    // through inner. Building a route must detect this by itself, or it would follow the loop
    // without end.
    return c.execute("UPDATE \"connectionRecords\" SET \"jumpHostID\" = 'inner' WHERE \"id\" = 'outer'");
  }));
  auto cyclic = read_now<Refusable<ServerRoute<SSHJumpHost>>>(
      [&](DatabaseConnection& c) { return routeOf(c, target->common, target->settings.host); });
  ASSERT_TRUE(cyclic);
  ASSERT_FALSE(*cyclic);
  EXPECT_EQ(cyclic->error().kind(), Case::InvalidConnectionSave);
}

TEST_F(ConnectionStoreTest, RoutesWithoutJumpHosts) {
  auto direct = create(details("Direct"), ssh_to("example.com"));
  ASSERT_TRUE(direct);
  auto route = read_now<Refusable<ServerRoute<SSHJumpHost>>>(
      [&](DatabaseConnection& c) { return routeOf(c, direct->common, direct->settings.host); });
  ASSERT_TRUE(route && *route);
  EXPECT_TRUE((*route)->isDirect());
  // The key is 32 equal bytes, enough to form a valid address. Its text is saved as an ordinary
  // host name, and routeOf has to recognise it and return the same address.
  auto address = ambrel_address::AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 7));
  ASSERT_TRUE(address);
  auto shared = create(details("Shared"), ssh_to(address->host()));
  ASSERT_TRUE(shared);
  auto via_sharing = read_now<Refusable<ServerRoute<SSHJumpHost>>>(
      [&](DatabaseConnection& c) { return routeOf(c, shared->common, shared->settings.host); });
  ASSERT_TRUE(via_sharing && *via_sharing);
  ASSERT_TRUE((*via_sharing)->ambrelAddress());
  EXPECT_EQ(*(*via_sharing)->ambrelAddress(), *address);
}

TEST_F(ConnectionStoreTest, DefaultsStandUntilEditedAndRefuseWhatIsOutOfRange) {
  // With no row stored, loading returns the built-in values and does not insert them, which the
  // count of 0 confirms.
  auto rdp = read_now<RDPDefaultsRecord>(loadRDPDefaults);
  ASSERT_TRUE(rdp);
  EXPECT_EQ(*rdp, builtInRDPDefaults());
  EXPECT_EQ(rdp->port, 3389);
  EXPECT_EQ(rdp->connectTimeoutSeconds, 30);
  EXPECT_FALSE(rdp->usesSharedClipboard);
  EXPECT_EQ(rdp->certificatePolicy, RDPCertificatePolicy::System);
  EXPECT_EQ(rows("rdpDefaultsRecords"), 0);

  auto edited = in_write<RDPDefaultsRecord>([](DatabaseConnection& c) {
    return editRDPDefaults(c, RDPDefaultsMutation::colorDepth(RDPColorDepth::Depth16), kNow);
  });
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->colorDepth, RDPColorDepth::Depth16);
  EXPECT_EQ(edited->updatedAt, kNow);
  EXPECT_EQ(edited->id, "default");
  // This edit uses the mutation type shared by RDP and VNC. It must build on the stored row: the
  // colour depth set before is still there, and the table still has one row.
  auto shared = in_write<RDPDefaultsRecord>([](DatabaseConnection& c) {
    return editRDPDefaults(c, RemoteDesktopDefaultsMutation::textSize(RemoteDesktopTextSize::Larger), kNow);
  });
  ASSERT_TRUE(shared);
  EXPECT_EQ(*read_now<RDPDefaultsRecord>(loadRDPDefaults), *shared);
  EXPECT_EQ(shared->colorDepth, RDPColorDepth::Depth16);
  EXPECT_EQ(rows("rdpDefaultsRecords"), 1);
  // New connections start from the stored defaults.
  auto form = newRDPConnectionForm(*shared);
  EXPECT_EQ(form.colorDepth, RDPColorDepth::Depth16);
  EXPECT_EQ(form.textSize, RemoteDesktopTextSize::Larger);
  // The security mode is not part of the defaults record, so the form supplies its own starting
  // value.
  EXPECT_EQ(form.securityMode, RDPSecurityMode::NlaRequired);

  using VR = Refusable<VNCDefaultsRecord>;
  // VNC edits return a Refusable inside the Result because the store checks the resulting row and
  // can decline it; the RDP edit returns the plain record.
  auto vnc = in_write<VR>([](DatabaseConnection& c) {
    return editVNCDefaults(c, VNCDefaultsMutation::highPerformanceHDR(true), kNow);
  });
  ASSERT_TRUE(vnc && *vnc);
  EXPECT_TRUE((*vnc)->highPerformanceHDR);
  EXPECT_EQ((*vnc)->scrollWheelSensitivity, 1.0);
  auto clip = in_write<VR>([](DatabaseConnection& c) {
    return editVNCDefaults(c, RemoteDesktopDefaultsMutation::usesSharedClipboard(true), kNow);
  });
  ASSERT_TRUE(clip && *clip);
  EXPECT_TRUE((*clip)->usesSharedClipboard);
  // A stored sensitivity out of range (another version's) refuses the edit; nothing changes.
  ASSERT_TRUE(write([](DatabaseConnection& c) {
    return c.execute("UPDATE \"vncDefaultsRecords\" SET \"scrollWheelSensitivity\" = 50.0");
  }));
  // The edit touches only the scroll direction, but the whole row is checked, so the 50.0 already
  // stored blocks it. The transaction itself succeeds and the refusal sits in the inner layer.
  auto refused = in_write<VR>([](DatabaseConnection& c) {
    return editVNCDefaults(c, VNCDefaultsMutation::naturalScrollDirection(true), kNow);
  });
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind(), Case::InvalidVNCDefaults);
  EXPECT_FALSE(read_now<VNCDefaultsRecord>(loadVNCDefaults)->naturalScrollDirection);
}

// Needs no database: mutations are plain values that name one field and its new value, and a case
// path picks out one kind of them.
TEST(DefaultsMutations, CaseAccessAndApplication) {
  using sync_runtime_models::casePathOf;
  using sync_runtime_models::CasePath;
  auto rdp_paths = RDPDefaultsMutation::allCasePaths();
  ASSERT_EQ(rdp_paths.size(), 4u);
  EXPECT_EQ(rdp_paths[1].name, "colorDepth");
  // The number is the position of the case in allCasePaths, counted from 0, so colorDepth at index
  // 1 needs 1 here. Extracting from a mutation of another case yields nothing.
  CasePath<RDPDefaultsMutation, 1> color{"colorDepth"};
  EXPECT_FALSE(color.extract(RDPDefaultsMutation::usesSharedClipboard(true)));
  EXPECT_EQ(color.extract(color.embed(RDPColorDepth::Depth15)), RDPColorDepth::Depth15);
  EXPECT_EQ(casePathOf(rdp_paths, RDPDefaultsMutation::resolution(RDPResolution::Retina)).name, "resolution");

  auto vnc_paths = VNCDefaultsMutation::allCasePaths();
  std::vector<std::string_view> names;
  for (const auto& p : vnc_paths) names.push_back(p.name);
  // The order is compared too, since the case paths address their case by position: qualityPreset
  // is sixth and so has index 5 below.
  EXPECT_EQ(names, (std::vector<std::string_view>{"usesSharedClipboard", "highPerformanceDesktop", "highPerformanceHDR",
                                                  "highPerformanceAudio", "naturalScrollDirection", "qualityPreset",
                                                  "scalingMode"}));
  // Both carry a Bool; the lookup tells them apart.
  EXPECT_EQ(casePathOf(vnc_paths, VNCDefaultsMutation::highPerformanceHDR(false)).name, "highPerformanceHDR");
  CasePath<VNCDefaultsMutation, 5> quality{"qualityPreset"};
  EXPECT_FALSE(quality.extract(VNCDefaultsMutation::usesSharedClipboard(true)));
  // Both hold true, so equality has to take the case into account and not just the value.
  EXPECT_FALSE(VNCDefaultsMutation::highPerformanceAudio(true) == VNCDefaultsMutation::highPerformanceHDR(true));
  EXPECT_EQ(VNCDefaultsMutation::scalingMode(VNCScalingMode::Fit), VNCDefaultsMutation::scalingMode(VNCScalingMode::Fit));

  auto shared_paths = RemoteDesktopDefaultsMutation::allCasePaths();
  ASSERT_EQ(shared_paths.size(), 2u);
  EXPECT_EQ(shared_paths[0].name, "textSize");
  CasePath<RemoteDesktopDefaultsMutation, 1> clipboard{"usesSharedClipboard"};
  CasePath<RemoteDesktopDefaultsMutation, 0> text{"textSize"};
  auto more = RemoteDesktopDefaultsMutation::textSize(RemoteDesktopTextSize::MoreSpace);
  EXPECT_FALSE(clipboard.extract(more));
  EXPECT_EQ(text.extract(more), RemoteDesktopTextSize::MoreSpace);
  EXPECT_FALSE(RemoteDesktopDefaultsMutation::textSize(RemoteDesktopTextSize::Larger) ==
               RemoteDesktopDefaultsMutation::textSize(RemoteDesktopTextSize::Standard));
  EXPECT_FALSE(RemoteDesktopDefaultsMutation::usesSharedClipboard(true) ==
               RemoteDesktopDefaultsMutation::usesSharedClipboard(false));

  auto row = builtInVNCDefaults();
  // apply changes the given row in place. Both the VNC mutation and the shared one work on the
  // same row, each leaving the other's field alone.
  VNCDefaultsMutation::qualityPreset(VNCConnectionQualityPreset::Full).apply(row);
  RemoteDesktopDefaultsMutation::textSize(RemoteDesktopTextSize::Larger).apply(row);
  EXPECT_EQ(row.qualityPreset, VNCConnectionQualityPreset::Full);
  EXPECT_EQ(row.textSize, RemoteDesktopTextSize::Larger);
  auto rdp_row = builtInRDPDefaults();
  RDPDefaultsMutation::keyboardMode(RDPKeyboardMode::Scancode).apply(rdp_row);
  EXPECT_EQ(rdp_row.keyboardMode, RDPKeyboardMode::Scancode);
}

TEST_F(ConnectionStoreTest, ASaveUnderAnotherConnectionsLockFailsWholeThenSucceeds) {
  // A second, independent SQLite handle on the same file holds the exclusive lock, as another
  // process would.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((temp.path / "records.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  using R = Refusable<SavedConnection<SSHConnectionRecord>>;
  // The save is kept as a function so that the very same call can be repeated after the lock is
  // gone. It returns the outer Result, because create() would count the expected database error as
  // a test failure.
  auto save = [&] {
    return db->write_now<R>([](DatabaseConnection& c) {
      return createConnection(c, details("Box"), ssh_to("box"), kNow, std::string("s1"));
    });
  };
  auto locked = save();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is(DatabaseErrc::Busy)) << locked.error().report();
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // The failed attempt must leave no trace: a common row left behind would make the second save
  // fail because its id is taken.
  EXPECT_EQ(rows("connectionRecords"), 0);
  EXPECT_EQ(rows("sshConnectionRecords"), 0);
  auto saved = save();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(rows("connectionRecords"), 1);
  EXPECT_EQ(rows("sshConnectionRecords"), 1);
}

TEST_F(ConnectionStoreTest, AFailureAfterTheFirstRowLeavesNeitherRow) {
  // A protocol row left behind by someone else: the common row goes in, the
  // protocol row does not, and the transaction takes both back.
  ASSERT_TRUE(write([](DatabaseConnection& c) {
    return c.execute(R"SQL(INSERT INTO "sshConnectionRecords" VALUES ('s1', NULL, NULL, '2024-01-01 00:00:00', 'on',
        '{}', 0, 'old', NULL, NULL, 22, '[]', NULL, 30.0, 'enabled', NULL, 'ssh', '2024-01-01 00:00:00', 'u'))SQL");
  }));
  using R = Refusable<SavedConnection<SSHConnectionRecord>>;
  // No common row has the id "s1", so the check for a taken id passes, and the clash appears only
  // when the protocol row is inserted. It is a database error in the outer layer, hence the direct
  // call to write_now.
  auto r = db->write_now<R>([](DatabaseConnection& c) {
    return createConnection(c, details("Box"), ssh_to("box"), kNow, std::string("s1"));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(DatabaseErrc::Constraint)) << r.error().report();
  EXPECT_EQ(rows("connectionRecords"), 0);
  // The one remaining row is the old one put there by the test.
  EXPECT_EQ(rows("sshConnectionRecords"), 1);
}

TEST_F(ConnectionStoreTest, TheObservedListFollowsCommits) {
  auto fetch = observeSavedConnections(db);
  std::vector<std::size_t> sizes;
  auto task = runtime::spawn<void>(io().get_executor(),
                                   fetch.observe([&](std::optional<SavedConnectionList> v) -> runtime::Awaitable<void> {
                                     // 999 marks a call without a list, so it can't be mistaken
                                     // for an empty one in the sizes compared below.
                                     sizes.push_back(v ? v->size() : 999);
                                     co_return;
                                   }));
  // Nothing is delivered until the context runs. This first run brings the empty list; running
  // again after each save lets every commit be seen before the next one, which gives the sizes 0,
  // 1, 2.
  runtime::run_until_idle(io());
  ASSERT_TRUE(create(details("One"), ssh_to("one")));
  runtime::run_until_idle(io());
  ASSERT_TRUE(create(details("Two"), ssh_to("two")));
  runtime::run_until_idle(io());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(fetch.value().size(), 2u);
  // The observer would go on waiting for commits, and its callback refers to the local sizes, so
  // the task is stopped and waited for before the test returns.
  task.abort();
  (void)runtime::block_on(io(), task.wait());
}

}  // namespace
