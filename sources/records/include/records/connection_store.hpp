#pragma once
// Saved connections in the database: a connection is its common row in
// "connectionRecords" and the row of the same id in its protocol's table,
// written together and read together.
//
// Every function here runs on a DatabaseConnection inside the caller's transaction
// (Database::write for saves and edits, Database::read for loads), so a save
// that fails leaves neither row written. Two kinds of failure come back:
//   - the outer Result's error: the database failed (busy, full, a row that
//     does not decode, ...); the caller's transaction rolls back;
//   - the inner Refusable's error: the request is refused, before anything
//     was written (StorageDomainError):
//       connectionAlreadyExists  a new connection's id is taken
//       missingConnection        no common row, or no protocol row beside it, or
//                                a jump host that is not saved
//       invalidConnectionKind    the rows are of another protocol than asked
//                                (or of one this version does not know); a
//                                jump host that is not an ssh connection
//       staleConnection          the row changed since it was read (its
//                                "updatedAt" is not the one the edit started from)
//       invalidConnectionSave    an ssh form's problems, a Wake-on-LAN address
//                                that is no hardware address, a jump host that is
//                                the connection itself, a cycle of jump hosts or
//                                a chain of more than kMaximumJumpHosts
//       invalidSFTPConnection, invalidRDPConnection, invalidVNCConnection
//                                the form's validation issues
//       invalidVNCDefaults       defaults with a scroll-wheel sensitivity out of range
// A protocol row without its common row, or rows of mismatching kinds, are
// never read as defaults or as another protocol.
//
// The store writes the key and the dates: a new connection gets the given id
// or a new lower-case UUID, and createdAt = updatedAt = now; an update moves
// updatedAt of both rows to now (at least one millisecond past the previous
// value, so every save is seen as a change).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagnostics/result.hpp"
#include "records/connection_forms.hpp"
#include "records/connection_record.hpp"
#include "records/database.hpp"
#include "records/database_connection.hpp"
#include "records/observed_fetch.hpp"
#include "records/rdp_defaults_record.hpp"
#include "records/storage_domain_error.hpp"
#include "records/vnc_defaults_record.hpp"

namespace records {

/// A value, or the refusal of the request.
template <class T>
using Refusable = diagnostics::Result<T, StorageDomainError>;

/// What a save sets in the common row, beside the protocol's form.
struct ConnectionDetails {
  std::string name;
  ConnectionSeedPolicy seedPolicy = ConnectionSeedPolicy::User;
  std::optional<std::string> seedSource;
  std::string wakeOnLANAddress;  ///< "" or a hardware address
  bool wakesBeforeConnecting = false;
  std::optional<std::string> jumpHostID;  ///< an ssh connection to pass through
};

/// A saved connection: its common row and its protocol row.
template <class Row>
struct SavedConnection {
  ConnectionRecord common;
  Row settings;
  friend bool operator==(const SavedConnection&, const SavedConnection&) = default;
};

using ProtocolRow = std::variant<SSHConnectionRecord, SFTPConnectionRecord, VNCConnectionRecord, RDPConnectionRecord>;

/// One entry of the list of saved connections: the protocol row, or why the
/// rows do not pair (missingConnection, invalidConnectionKind).
struct SavedConnectionEntry {
  ConnectionRecord common;
  std::optional<ProtocolRow> settings;
  std::optional<StorageDomainError> problem;
  friend bool operator==(const SavedConnectionEntry&, const SavedConnectionEntry&) = default;
};

// Form is one of the four connection forms, Row one of the four protocol rows.

/// Saves a new connection of the form's protocol.
template <class Form>
diagnostics::Result<Refusable<SavedConnection<typename ConnectionFormTraits<Form>::Row>>> createConnection(
    DatabaseConnection& c, const ConnectionDetails& details, const Form& form, Date now,
    std::optional<std::string> id = std::nullopt);

/// Saves an edit of connection `id`, read when its updatedAt was `readUpdatedAt`.
template <class Form>
diagnostics::Result<Refusable<SavedConnection<typename ConnectionFormTraits<Form>::Row>>> updateConnection(
    DatabaseConnection& c, std::string_view id, Date readUpdatedAt, const ConnectionDetails& details,
    const Form& form, Date now);

/// Connection `id` with its protocol row of type Row.
template <class Row>
diagnostics::Result<Refusable<SavedConnection<Row>>> loadConnection(DatabaseConnection& c,
                                                                    std::string_view id);

/// The details of a saved connection's common row, as a save takes them.
ConnectionDetails detailsOf(const ConnectionRecord& common);

/// Every saved connection, by name (then id), each with its protocol row.
diagnostics::Result<std::vector<SavedConnectionEntry>> fetchSavedConnections(DatabaseConnection& c);

/// The list of saved connections as an observed fetch holds it: shared and
/// immutable, so handing it on copies no entry; equal when the entries are.
class SavedConnectionList {
 public:
  SavedConnectionList() : entries_(std::make_shared<const std::vector<SavedConnectionEntry>>()) {}
  explicit SavedConnectionList(std::vector<SavedConnectionEntry> entries)
      : entries_(std::make_shared<const std::vector<SavedConnectionEntry>>(std::move(entries))) {}
  const std::vector<SavedConnectionEntry>& entries() const noexcept { return *entries_; }
  std::size_t size() const noexcept { return entries_->size(); }
  auto begin() const noexcept { return entries_->begin(); }
  auto end() const noexcept { return entries_->end(); }
  const SavedConnectionEntry& operator[](std::size_t i) const { return (*entries_)[i]; }
  friend bool operator==(const SavedConnectionList& a, const SavedConnectionList& b) {
    return a.entries_ == b.entries_ || *a.entries_ == *b.entries_;
  }

 private:
  std::shared_ptr<const std::vector<SavedConnectionEntry>> entries_;
};

/// The list of saved connections, kept current as the database changes.
ObservedFetch<SavedConnectionList> observeSavedConnections(std::shared_ptr<Database> db);

/// The defaults row, or the built-in defaults while none is stored.
diagnostics::Result<RDPDefaultsRecord> loadRDPDefaults(DatabaseConnection& c);
diagnostics::Result<VNCDefaultsRecord> loadVNCDefaults(DatabaseConnection& c);
/// Applies an edit to the defaults and stores the row (updatedAt = now).
diagnostics::Result<RDPDefaultsRecord> editRDPDefaults(DatabaseConnection& c, const RDPDefaultsMutation& edit,
                                                       Date now);
diagnostics::Result<RDPDefaultsRecord> editRDPDefaults(DatabaseConnection& c,
                                                       const RemoteDesktopDefaultsMutation& edit, Date now);
/// The same for screen sharing; defaults that fail validation are refused
/// (invalidVNCDefaults) and not stored.
diagnostics::Result<Refusable<VNCDefaultsRecord>> editVNCDefaults(DatabaseConnection& c,
                                                                  const VNCDefaultsMutation& edit, Date now);
diagnostics::Result<Refusable<VNCDefaultsRecord>> editVNCDefaults(DatabaseConnection& c,
                                                                  const RemoteDesktopDefaultsMutation& edit,
                                                                  Date now);

}  // namespace records
