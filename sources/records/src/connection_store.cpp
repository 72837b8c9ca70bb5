/*
 * Creates, updates, loads and lists saved connections, each kept as a common row plus a protocol
 * row with the same id. Saves first pass refusal_of, which checks the details, jump hosts and
 * credentials, and only then write both rows. Updates also compare the caller's read time with the
 * stored one, so an edit based on old data is refused. The list reads all protocols in one joined
 * query and keeps broken entries with a problem attached. The RDP and VNC defaults are handled at
 * the end, falling back to built-in records.
 */
#include "records/connection_store.hpp"

#include <chrono>
#include <set>

#include "records/connection_defaults.hpp"
#include "records/connection_route.hpp"
#include "records/connection_validation.hpp"
#include "records/credential_record.hpp"

namespace records {

using diagnostics::Result;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kWhereID = "WHERE \"id\" = ?1";

// Ties each protocol row type to its kind, so that loadConnection can check the common row before
// it reads the protocol table. The primary template has no definition, so a row type without a
// specialization fails to compile.
template <class Row>
struct ProtocolTable;
template <>
struct ProtocolTable<SSHConnectionRecord> {
  static constexpr ConnectionKind kind = ConnectionKind::Ssh;
};
template <>
struct ProtocolTable<SFTPConnectionRecord> {
  static constexpr ConnectionKind kind = ConnectionKind::Sftp;
};
template <>
struct ProtocolTable<VNCConnectionRecord> {
  static constexpr ConnectionKind kind = ConnectionKind::Vnc;
};
template <>
struct ProtocolTable<RDPConnectionRecord> {
  static constexpr ConnectionKind kind = ConnectionKind::Rdp;
};

std::string quoted_id(std::string_view id) {
  std::string out = "\"";
  out.append(id).append("\"");
  return out;
}

// Also used when the common row exists but its protocol row does not, since neither half is usable
// alone.
StorageDomainError missing(std::string_view id) {
  std::string text = "There is no saved connection ";
  text.append(quoted_id(id)).append(".");
  return StorageDomainError(StorageDomainError::Case::MissingConnection, std::move(text));
}

// A kind that is not recognized is named by its stored text, as it has no known value to print;
// the expected kind then appears only in the error's fields, not in the message.
StorageDomainError wrong_kind(const ConnectionRecord& common, ConnectionKind expected) {
  std::string text = "The connection ";
  text.append(quoted_id(common.id));
  if (common.kind.isRecognized()) {
    text.append(" is of kind ").append(rawValue(common.kind.value())).append(", not ").append(rawValue(expected)).append(".");
  } else {
    text.append(" is of a kind this version does not know (").append(*common.kind.unrecognized()).append(").");
  }
  return StorageDomainError::invalidConnectionKind(std::move(text), expected, common.kind.value());
}

// Dates as stored: whole milliseconds.
Date stamp(Date d) { return std::chrono::floor<milliseconds>(d); }

// One overload for each form lets refusal_of look up credentials without knowing the protocol. An
// unset id is left out, so a form without credentials causes no lookup.
std::vector<std::string> credential_ids(const SSHConnectionForm& f) {
  if (f.credentialID) return {*f.credentialID};
  return {};
}
std::vector<std::string> credential_ids(const SFTPConnectionForm& f) {
  if (f.credentialID) return {*f.credentialID};
  return {};
}
std::vector<std::string> credential_ids(const RDPConnectionForm& f) {
  if (f.credentialID) return {*f.credentialID};
  return {};
}
// A VNC form can name two credentials. The same id in both places is listed twice, which only
// repeats the lookup, because refusal_of collects the results in a set.
std::vector<std::string> credential_ids(const VNCConnectionForm& f) {
  std::vector<std::string> out;
  if (f.fullAccessCredentialID) out.push_back(*f.fullAccessCredentialID);
  if (f.viewOnlyCredentialID) out.push_back(*f.viewOnlyCredentialID);
  return out;
}

// Protocol rows whose applyForm cannot fail, and the one that can.
Result<void> apply(SSHConnectionRecord& row, const SSHConnectionForm& f) {
  applyForm(row, f);
  return {};
}
Result<void> apply(SFTPConnectionRecord& row, const SFTPConnectionForm& f) {
  applyForm(row, f);
  return {};
}
Result<void> apply(RDPConnectionRecord& row, const RDPConnectionForm& f) {
  applyForm(row, f);
  return {};
}
// The VNC form can fail because its display regions are encoded as JSON.
Result<void> apply(VNCConnectionRecord& row, const VNCConnectionForm& f) { return applyForm(row, f); }

// Leaves id, kind and both dates alone; createConnection and updateConnection set what they need
// of those themselves.
void apply(ConnectionRecord& common, const ConnectionDetails& d) {
  common.name = d.name;
  common.seedPolicy.update(d.seedPolicy);
  common.seedSource = d.seedSource;
  common.wakeOnLANAddress = d.wakeOnLANAddress;
  common.wakesBeforeConnecting = d.wakesBeforeConnecting;
  common.jumpHostID = d.jumpHostID;
}

// Everything that refuses a save before anything is written: the common
// fields, the jump hosts, and the form with the credentials it names.
template <class Form>
Result<std::optional<StorageDomainError>> refusal_of(DatabaseConnection& c, std::string_view id,
                                                     const ConnectionDetails& details, const Form& form) {
  if (!isWakeOnLANAddress(details.wakeOnLANAddress)) {
    return std::optional<StorageDomainError>(
        StorageDomainError(StorageDomainError::Case::InvalidConnectionSave,
                           "Enter the Wake-on-LAN hardware address as six pairs of hexadecimal digits, such as "
                           "aa:bb:cc:dd:ee:ff, or leave it empty."));
  }
  // The chain is walked only for its refusals and the hops are dropped. The id passed in belongs
  // to the connection being saved, so a jump host that leads back to it is refused before it can
  // be stored.
  if (details.jumpHostID) {
    auto chain = jumpHostChain(c, id, *details.jumpHostID);
    if (!chain) return std::move(chain).error();
    if (!*chain) return std::optional<StorageDomainError>(std::move(*chain).error());
  }
  // Credentials are looked up before validation because the callback below answers only yes or no
  // and could not pass on a database error.
  std::set<std::string, std::less<>> saved;
  for (const auto& credential : credential_ids(form)) {
    auto n = countWhere<CredentialRecord>(c, kWhereID, credential);
    if (!n) return std::move(n).error();
    if (*n > 0) saved.insert(credential);
  }
  ConnectionValidationContext context;
  // Holds saved by reference, so the context must not be used after this function returns.
  context.credentialExists = [&](std::string_view credential) { return saved.count(credential) > 0; };
  context.hasJumpHost = details.jumpHostID.has_value();
  return refusal(form, context);
}

}  // namespace

// The counterpart of apply for the common row. The values are placed by position, so a new member
// of ConnectionDetails needs the same place here and an assignment there.
ConnectionDetails detailsOf(const ConnectionRecord& common) {
  return {common.name,
          common.seedPolicy.value(),
          common.seedSource,
          common.wakeOnLANAddress,
          common.wakesBeforeConnecting,
          common.jumpHostID};
}

// Returns both rows or neither. A database failure is the outer error; a missing row or a
// different kind is a refusal inside a successful Result.
template <class Row>
Result<Refusable<SavedConnection<Row>>> loadConnection(DatabaseConnection& c, std::string_view id) {
  auto common = fetchOne<ConnectionRecord>(c, kWhereID, id);
  if (!common) return std::move(common).error();
  if (!*common) return missing(id);
  constexpr ConnectionKind kind = ProtocolTable<Row>::kind;
  // Checked before the protocol table is read, so asking for an SSH id as SFTP says that the kind
  // is wrong and not that the connection is missing.
  if (!(*common)->kind.isRecognized() || (*common)->kind.value() != kind) return wrong_kind(**common, kind);
  auto row = fetchOne<Row>(c, kWhereID, id);
  if (!row) return std::move(row).error();
  if (!*row) return missing(id);
  return SavedConnection<Row>{std::move(**common), std::move(**row)};
}

// Builds both rows in memory after the checks have passed, then inserts them. It opens no
// transaction itself, so the two inserts succeed or fail together only inside one held by the
// caller.
template <class Form>
Result<Refusable<SavedConnection<typename ConnectionFormTraits<Form>::Row>>> createConnection(
    DatabaseConnection& c, const ConnectionDetails& details, const Form& form, Date now,
    std::optional<std::string> id) {
  using Row = typename ConnectionFormTraits<Form>::Row;
  // The key is settled before validation because the jump host check needs it to recognize a
  // connection that names itself.
  std::string key = id ? std::move(*id) : new_id();
  auto taken = countWhere<ConnectionRecord>(c, kWhereID, key);
  if (!taken) return std::move(taken).error();
  if (*taken > 0) {
    std::string text = "A saved connection ";
    text.append(quoted_id(key)).append(" exists already.");
    return StorageDomainError(StorageDomainError::Case::ConnectionAlreadyExists, std::move(text));
  }
  auto refused = refusal_of(c, key, details, form);
  if (!refused) return std::move(refused).error();
  if (*refused) return std::move(**refused);

  const Date at = stamp(now);
  // newProtocolRow supplies columns the form does not cover, such as the browser preferences of an
  // SFTP row; the form is applied over it below.
  SavedConnection<Row> saved{ConnectionRecord{}, newProtocolRow(form)};
  saved.common.id = key;
  saved.common.kind = ConnectionFormTraits<Form>::kind;
  apply(saved.common, details);
  // Both rows get the same time, cut to whole milliseconds, so the returned value carries the date
  // that a later update compares against.
  saved.common.createdAt = saved.common.updatedAt = at;
  saved.settings.id = key;
  saved.settings.createdAt = saved.settings.updatedAt = at;
  // Done ahead of the inserts, so a form that cannot be encoded leaves the tables untouched.
  if (auto a = apply(saved.settings, form); !a) return std::move(a).error();
  if (auto w = insert(c, saved.common); !w) return std::move(w).error();
  if (auto w = insert(c, saved.settings); !w) return std::move(w).error();
  return saved;
}

// Works on the loaded rows and not on new ones, so columns outside the details and the form,
// createdAt among them, survive the save. Like createConnection, it needs the caller's transaction
// if the check and both writes are to act as one.
template <class Form>
Result<Refusable<SavedConnection<typename ConnectionFormTraits<Form>::Row>>> updateConnection(
    DatabaseConnection& c, std::string_view id, Date readUpdatedAt, const ConnectionDetails& details,
    const Form& form, Date now) {
  using Row = typename ConnectionFormTraits<Form>::Row;
  auto loaded = loadConnection<Row>(c, id);
  if (!loaded) return std::move(loaded).error();
  if (!*loaded) return std::move(*loaded).error();
  SavedConnection<Row> saved = std::move(**loaded);
  // The caller's date is cut to milliseconds like the stored one; otherwise a finer fraction would
  // look like a change. Equality is required, so a date newer than the stored one is refused too.
  if (saved.common.updatedAt != stamp(readUpdatedAt)) {
    std::string text = "The connection ";
    text.append(quoted_id(id)).append(" changed since it was read.");
    return StorageDomainError(StorageDomainError::Case::StaleConnection, std::move(text));
  }
  auto refused = refusal_of(c, id, details, form);
  if (!refused) return std::move(refused).error();
  if (*refused) return std::move(**refused);

  Date at = stamp(now);
  // Keeps updatedAt strictly rising even if the clock stands still or goes back. With 500 ms
  // stored and a clock at 500 or 480 ms, the new value is 501. Without this, two saves in one
  // millisecond would share a date, and a reader from between them would pass the stale check.
  if (at <= saved.common.updatedAt) at = saved.common.updatedAt + milliseconds(1);
  apply(saved.common, details);
  saved.common.updatedAt = at;
  if (auto a = apply(saved.settings, form); !a) return std::move(a).error();
  saved.settings.updatedAt = at;
  if (auto w = upsert(c, saved.common); !w) return std::move(w).error();
  if (auto w = upsert(c, saved.settings); !w) return std::move(w).error();
  return saved;
}

// The templates are defined in this source file, so other files, such as the one that walks jump
// hosts, can link only to the instantiations listed here. A new form type needs its own line
// below.
#define KR_CONNECTION_FORM(Form)                                                                     \
  template Result<Refusable<SavedConnection<ConnectionFormTraits<Form>::Row>>> createConnection(     \
      DatabaseConnection&, const ConnectionDetails&, const Form&, Date, std::optional<std::string>); \
  template Result<Refusable<SavedConnection<ConnectionFormTraits<Form>::Row>>> updateConnection(     \
      DatabaseConnection&, std::string_view, Date, const ConnectionDetails&, const Form&, Date);     \
  template Result<Refusable<SavedConnection<ConnectionFormTraits<Form>::Row>>>                       \
  loadConnection<ConnectionFormTraits<Form>::Row>(DatabaseConnection&, std::string_view);
KR_CONNECTION_FORM(SSHConnectionForm)
KR_CONNECTION_FORM(SFTPConnectionForm)
KR_CONNECTION_FORM(RDPConnectionForm)
KR_CONNECTION_FORM(VNCConnectionForm)
#undef KR_CONNECTION_FORM

namespace {

// The columns of each table in the joined list, in this order.
constexpr int kCommonAt = 0;
// Each offset is the previous one plus that table's column count. With 10 common and 20 SSH
// columns, SSH would start at 10 and SFTP at 30. The order must match the SELECT in list_sql, or
// rows would be decoded from another table's columns.
constexpr int kSSHAt = kCommonAt + static_cast<int>(columnCount<ConnectionRecord>());
constexpr int kSFTPAt = kSSHAt + static_cast<int>(columnCount<SSHConnectionRecord>());
constexpr int kVNCAt = kSFTPAt + static_cast<int>(columnCount<SFTPConnectionRecord>());
constexpr int kRDPAt = kVNCAt + static_cast<int>(columnCount<VNCConnectionRecord>());

// The kind test sits in the ON clause, not in a WHERE, so a connection with no matching protocol
// row still comes back, with NULL in that table's columns.
template <class Row>
std::string join_clause(int parameter) {
  std::string t = quoted(Row::tableName);
  return concat({" LEFT JOIN ", t, " ON \"connectionRecords\".\"kind\" = ?", std::to_string(parameter), " AND ", t,
                 ".\"id\" = \"connectionRecords\".\"id\""});
}

// Built once, on first use. The numbers given to join_clause are the parameters that
// fetchSavedConnections binds, and the id breaks ties between equal names so the order is stable.
const std::string& list_sql() {
  static const std::string sql = concat(
      {"SELECT ", tableColumns<ConnectionRecord>().queryFragment, ", ", tableColumns<SSHConnectionRecord>().queryFragment,
       ", ", tableColumns<SFTPConnectionRecord>().queryFragment, ", ", tableColumns<VNCConnectionRecord>().queryFragment,
       ", ", tableColumns<RDPConnectionRecord>().queryFragment, " FROM \"connectionRecords\"",
       join_clause<SSHConnectionRecord>(1), join_clause<SFTPConnectionRecord>(2), join_clause<VNCConnectionRecord>(3),
       join_clause<RDPConnectionRecord>(4),
       " ORDER BY \"connectionRecords\".\"name\", \"connectionRecords\".\"id\""});
  return sql;
}

// Takes the row's first column as the sign that the join matched: NULL there means no protocol
// row. That is recorded as the entry's problem and counts as success, so one incomplete connection
// does not spoil the list. A row that fails to decode does return an error.
template <class Row>
Result<void> read_protocol_row(Statement& s, int at, SavedConnectionEntry& entry) {
  if (s.is_null(at)) {
    entry.problem = missing(entry.common.id);
    return {};
  }
  auto row = decodeRow<Row>(s, at);
  if (!row) return std::move(row).error();
  entry.settings = ProtocolRow(std::move(*row));
  return {};
}

}  // namespace

// Lists connections sorted by name and then id. An unknown kind or a missing protocol row becomes
// a problem on its entry, while a database or decoding failure ends the whole fetch.
Result<std::vector<SavedConnectionEntry>> fetchSavedConnections(DatabaseConnection& c) {
  auto s = c.prepare(list_sql());
  if (!s) return std::move(s).error();
  Statement& st = **s;
  int parameter = 1;
  // This order sets parameters 1 to 4 and must agree with the join_clause calls in list_sql;
  // swapping two kinds would join their tables to the wrong connections.
  for (auto kind : {ConnectionKind::Ssh, ConnectionKind::Sftp, ConnectionKind::Vnc, ConnectionKind::Rdp})
    if (auto b = st.bind_text(parameter++, rawValue(kind)); !b) return std::move(b).error();
  // Entries are large: one allocation for all of them rather than a doubling series.
  auto count = countWhere<ConnectionRecord>(c);
  if (!count) return std::move(count).error();
  std::vector<SavedConnectionEntry> out;
  // The count is only a size hint; the loop runs until the statement has no more rows.
  out.reserve(static_cast<std::size_t>(*count));
  for (;;) {
    auto step = st.step();
    if (!step) {
      // An SQLite statement left in the middle of its rows can hold a read open, so each way out
      // of the loop resets it.
      st.reset();
      return std::move(step).error();
    }
    if (!*step) break;
    auto common = decodeRow<ConnectionRecord>(st, kCommonAt);
    if (!common) {
      st.reset();
      return std::move(common).error();
    }
    SavedConnectionEntry entry{std::move(*common), std::nullopt, std::nullopt};
    // Starts as success and stays so for an unrecognized kind, which has no protocol row to read.
    Result<void> read;
    if (!entry.common.kind.isRecognized()) {
      entry.problem = wrong_kind(entry.common, entry.common.kind.value());
    } else {
      switch (entry.common.kind.value()) {
        case ConnectionKind::Ssh:
          read = read_protocol_row<SSHConnectionRecord>(st, kSSHAt, entry);
          break;
        case ConnectionKind::Sftp:
          read = read_protocol_row<SFTPConnectionRecord>(st, kSFTPAt, entry);
          break;
        case ConnectionKind::Vnc:
          read = read_protocol_row<VNCConnectionRecord>(st, kVNCAt, entry);
          break;
        case ConnectionKind::Rdp:
          read = read_protocol_row<RDPConnectionRecord>(st, kRDPAt, entry);
          break;
      }
    }
    if (!read) {
      st.reset();
      return std::move(read).error();
    }
    out.push_back(std::move(entry));
  }
  st.reset();
  return out;
}

// Hands over an empty starting list, the fetch that produces the real one, and a share in the
// ownership of the database.
ObservedFetch<SavedConnectionList> observeSavedConnections(std::shared_ptr<Database> db) {
  return ObservedFetch<SavedConnectionList>(
      SavedConnectionList(),
      [](DatabaseConnection& c) -> Result<SavedConnectionList> {
        auto entries = fetchSavedConnections(c);
        if (!entries) return std::move(entries).error();
        return SavedConnectionList(std::move(*entries));
      },
      std::move(db));
}

// Without a stored row the built-in record is returned but not written; a row first appears when
// an edit is saved.
Result<RDPDefaultsRecord> loadRDPDefaults(DatabaseConnection& c) {
  auto row = fetchOne<RDPDefaultsRecord>(c, kWhereID, kRDPDefaultsID);
  if (!row) return std::move(row).error();
  if (*row) return std::move(**row);
  return builtInRDPDefaults();
}

Result<VNCDefaultsRecord> loadVNCDefaults(DatabaseConnection& c) {
  auto row = fetchOne<VNCDefaultsRecord>(c, kWhereID, kVNCDefaultsID);
  if (!row) return std::move(row).error();
  if (*row) return std::move(**row);
  return builtInVNCDefaults();
}

namespace {

// Serves both mutation types, which need only an apply for this record. The write is an upsert
// because the loaded record may be the built-in one, with no row behind it yet.
template <class Edit>
Result<RDPDefaultsRecord> edit_rdp(DatabaseConnection& c, const Edit& edit, Date now) {
  auto row = loadRDPDefaults(c);
  if (!row) return row;
  edit.apply(*row);
  row->updatedAt = stamp(now);
  if (auto w = upsert(c, *row); !w) return std::move(w).error();
  return row;
}

// Differs from edit_rdp in that the edited record can be refused, hence the extra Refusable in the
// result.
template <class Edit>
Result<Refusable<VNCDefaultsRecord>> edit_vnc(DatabaseConnection& c, const Edit& edit, Date now) {
  auto row = loadVNCDefaults(c);
  if (!row) return std::move(row).error();
  edit.apply(*row);
  row->updatedAt = stamp(now);
  // Validation looks at the record after the edit, so it judges the combination of old and new
  // values. It comes before the upsert, and a refusal leaves the stored row as it was.
  if (auto refused = refusal(*row)) return std::move(*refused);
  if (auto w = upsert(c, *row); !w) return std::move(w).error();
  return std::move(*row);
}

}  // namespace

Result<RDPDefaultsRecord> editRDPDefaults(DatabaseConnection& c, const RDPDefaultsMutation& edit, Date now) {
  return edit_rdp(c, edit, now);
}
Result<RDPDefaultsRecord> editRDPDefaults(DatabaseConnection& c, const RemoteDesktopDefaultsMutation& edit,
                                          Date now) {
  return edit_rdp(c, edit, now);
}
Result<Refusable<VNCDefaultsRecord>> editVNCDefaults(DatabaseConnection& c, const VNCDefaultsMutation& edit,
                                                     Date now) {
  return edit_vnc(c, edit, now);
}
// The same RemoteDesktopDefaultsMutation type is accepted for RDP, but each call changes one
// table; applying it to both takes two calls, and only this one can be refused.
Result<Refusable<VNCDefaultsRecord>> editVNCDefaults(DatabaseConnection& c,
                                                     const RemoteDesktopDefaultsMutation& edit, Date now) {
  return edit_vnc(c, edit, now);
}

}  // namespace records
