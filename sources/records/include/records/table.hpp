#pragma once
// The record-table pattern, once for every table of the schema.
//
// A row type's fields are the table's columns. They are declared once, in a
// template over the key's type that also lists the columns in table order; the
// row type is that template over the stored key, and says which table it lives
// in. Its draft (the insert form, whose key may be left for the insert to make)
// is the same template over an optional key:
//
//   template <class Key>
//   struct SyncPolicyRecordFields {
//     Key id{};
//     bool icloudEnabled = false;
//     ...
//     static constexpr auto columns() {
//       using F = SyncPolicyRecordFields;
//       return std::tuple{column("id", &F::id), column("icloudEnabled", &F::icloudEnabled), ...};
//     }
//   };
//   struct SyncPolicyRecord : SyncPolicyRecordFields<std::string> {
//     static constexpr std::string_view tableName = "syncPolicyRecords";
//     static constexpr std::string_view primaryKey = "id";   // row types; a draft has none
//     using Draft = RowDraft<SyncPolicyRecord, SyncPolicyRecordFields>;
//   };
//
// The row type stays an aggregate ({"p", true, ...} fills the fields in
// declaration order). A field of type std::optional<T> is a column that may
// hold NULL; every other column is required. Everything here is generic over that description:
// column descriptors and fragments, SQL texts (every name quoted, every value a
// bound parameter), binding a row, decoding a row (column by column in
// declaration order; the first failing column ends the read; a NULL in a
// required column fails the row with missingRequiredColumn once every column
// has been read), and row equality (texts compared as Unicode text).
//
// The column folds over that description are compiled once per row type, in
// the records library (src/table_operations.hpp, instantiated for every table
// and draft by src/table_instances_*.cpp): the operations here reach them through
// tableOperations<R>(), a column description with one bind, decode, equality
// and row-to-draft function per row type, so a unit that uses a table compiles
// none of them. A row type missing from that list fails to link.
//
// The SQL clauses callers pass (WHERE ..., ORDER BY ...) are the store's own
// constant texts with numbered parameters; values are always bound.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "diagnostics/result.hpp"
#include "records/column_value.hpp"
#include "records/database_connection.hpp"

namespace records {

template <class R, class T>
struct Column {
  using Row = R;
  using Field = T;
  std::string_view name;
  T R::*field;
};

template <class R, class T>
constexpr Column<R, T> column(std::string_view name, T R::*field) {
  return {name, field};
}

// Only the table's name is checked here: asking for columns() would deduce its
// type, which costs every unit that names a table as much as a fold over it.
template <class R>
concept Table = requires {
  { R::tableName } -> std::convertible_to<std::string_view>;
};

template <Table R>
constexpr std::size_t columnCount() {
  return std::tuple_size_v<decltype(R::columns())>;
}

template <Table R>
constexpr bool hasPrimaryKey() {
  return requires { R::primaryKey; };
}

/// One column of a table, as the query builder describes it.
struct ColumnDescriptor {
  std::string_view table;
  std::string_view name;
  bool optional = false;
  std::optional<std::string> defaultValue;  ///< no column of the schema has one

  /// The column as a statement fragment: "table"."column".
  std::string fragment() const;
  friend bool operator==(const ColumnDescriptor&, const ColumnDescriptor&) = default;
};

/// The column description of a row type or draft.
struct TableColumns {
  std::vector<ColumnDescriptor> allColumns;
  std::vector<ColumnDescriptor> writableColumns;
  std::optional<ColumnDescriptor> primaryKey;
  /// Every column's fragment in declaration order, joined by ", ".
  std::string queryFragment;

  std::size_t count() const noexcept { return allColumns.size(); }
  /// The column of that name (the accessor of one column).
  const ColumnDescriptor* operator[](std::string_view name) const noexcept;
};

/// "name" quoted as an SQL identifier.
std::string quoted(std::string_view name);
/// The pieces joined. SQL is built by appending, never "literal" + string
/// (docs/compiler-notes.md, "-Wrestrict on a string literal plus a temporary std::string").
std::string concat(std::initializer_list<std::string_view> parts);

/// A row type's columns and the operations on its rows, made once per row
/// type. Rows are passed untyped: each function is only ever given rows of the
/// type it was made for.
struct TableOperations {
  std::string_view tableName;
  TableColumns columns;
  /// SELECT of every column, without a clause.
  std::string selectSql;
  /// INSERT of every column, parameters ?1 ... ?N in declaration order.
  std::string insertSql;
  /// The insert, or an update of every other column where the key is taken;
  /// empty for a row type without a primary key.
  std::string upsertSql;
  /// Binds every column of the row in declaration order, from parameter `first`.
  diagnostics::Result<void> (*bind)(Statement& s, const void* row, int first);
  /// Reads the current result row's columns, from `first` on, into a
  /// value-initialised row.
  diagnostics::Result<void> (*decode)(Statement& s, void* row, int first);
  bool (*equal)(const void* a, const void* b);
  /// Copies every column of a row into a draft of its type (RowDraft's
  /// constructor); null for a draft.
  void (*toDraft)(const void* row, void* draft) = nullptr;
};

/// The operations of row type (or draft) R, made on first use. Defined only
/// where the library instantiates it.
template <Table R>
const TableOperations& tableOperations();

/// "SELECT <columns> FROM <table>", then `clause` if any.
std::string selectSql(const TableOperations& t, std::string_view clause);
/// "<verb> INTO <table> (<columns>) VALUES (?1, ...)".
std::string insertSql(const TableColumns& t, std::string_view table, std::string_view verb);

template <Table R>
TableColumns tableColumns() {
  return tableOperations<R>().columns;
}

/// SELECT of every column from the row type's table, then `clause`.
template <Table R>
std::string selectSql(std::string_view clause = {}) {
  return selectSql(tableOperations<R>(), clause);
}

/// INSERT of every column, parameters ?1 ... ?N in declaration order.
template <Table R>
std::string insertSql(std::string_view verb = "INSERT") {
  return insertSql(tableOperations<R>().columns, R::tableName, verb);
}

/// Binds every column of `row` in declaration order, from parameter `first`.
template <Table R>
diagnostics::Result<void> bindRow(Statement& s, const R& row, int first = 1) {
  return tableOperations<R>().bind(s, &row, first);
}

/// Decodes a row from the current result row, its columns from `first` on.
template <Table R>
diagnostics::Result<R> decodeRow(Statement& s, int first = 0) {
  R row{};
  if (auto r = tableOperations<R>().decode(s, &row, first); !r) return std::move(r).error();
  return row;
}

/// Equality of two rows: every column, in declaration order.
template <Table R>
bool rowsEqual(const R& a, const R& b) {
  return tableOperations<R>().equal(&a, &b);
}

/// A row built from one SQL expression per column, in declaration order.
template <Table R>
class Selection {
 public:
  static constexpr std::size_t kColumnCount = columnCount<R>();
  explicit Selection(std::array<std::string, kColumnCount> expressions) : expressions_(std::move(expressions)) {}
  /// The selection of the table's own columns.
  static Selection columns() {
    std::array<std::string, kColumnCount> e;
    auto cols = tableColumns<R>();
    for (std::size_t i = 0; i < kColumnCount; ++i) e[i] = cols.allColumns[i].fragment();
    return Selection(std::move(e));
  }
  std::size_t columnCount() const noexcept { return kColumnCount; }
  std::string sql() const {
    std::string out;
    for (std::size_t i = 0; i < kColumnCount; ++i) out.append(i ? ", " : "").append(expressions_[i]);
    return out;
  }
  const std::array<std::string, kColumnCount>& expressions() const noexcept { return expressions_; }

 private:
  std::array<std::string, kColumnCount> expressions_;
};

/// The insert form of the row type `Row`, whose fields are `Fields<Key>`: the
/// same fields and columns, the key optional (an absent key is made by the
/// insert). It has no primary key of its own.
template <class Row, template <class> class Fields, class Key = std::string>
struct RowDraft : Fields<std::optional<Key>> {
  static constexpr std::string_view tableName = Row::tableName;

  RowDraft() = default;
  /// A draft of every value of `row`, its key included.
  explicit RowDraft(const Row& row) { tableOperations<Row>().toDraft(&row, this); }
};

namespace detail {
template <class... A>
diagnostics::Result<void> bind_all(Statement& s, const A&... args) {
  diagnostics::Result<void> result;
  int index = 1;
  ((result ? (void)(result = bind_value(s, index++, args)) : (void)0), ...);
  return result;
}

// Resets a cached statement however its use ends, so that it keeps neither
// its bound values nor a half-read result until its next use.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& s) noexcept : s_(s) {}
  ~ResetOnExit() { s_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& s_;
};

// Whether a row is a draft without a key (which then gets a new identifier).
template <class R>
bool lacks_key(const R& row) {
  if constexpr (requires { row.id; }) {
    if constexpr (std::is_same_v<std::decay_t<decltype(row.id)>, std::optional<std::string>>) return !row.id;
  }
  return false;
}
}  // namespace detail

/// Inserts a row (or a draft: an absent key becomes a new lower-case UUID).
/// A taken key is `constraint`.
template <Table R>
diagnostics::Result<void> insert(DatabaseConnection& c, const R& row) {
  if (detail::lacks_key(row)) {
    R keyed = row;
    if constexpr (requires { keyed.id = new_id(); }) keyed.id = new_id();
    return insert(c, keyed);
  }
  auto s = c.prepare(tableOperations<R>().insertSql);
  if (!s) return std::move(s).error();
  const detail::ResetOnExit reset(**s);
  if (auto b = bindRow(**s, row); !b) return b;
  return (*s)->run();
}

/// Inserts a row, or replaces every column of the row with its key.
template <Table R>
diagnostics::Result<void> upsert(DatabaseConnection& c, const R& row) {
  static_assert(hasPrimaryKey<R>(), "upsert needs a primary key");
  auto s = c.prepare(tableOperations<R>().upsertSql);
  if (!s) return std::move(s).error();
  const detail::ResetOnExit reset(**s);
  if (auto b = bindRow(**s, row); !b) return b;
  return (*s)->run();
}

/// Rows of the table, decoded; `clause` with parameters ?1... bound to `args`.
template <Table R, class... A>
diagnostics::Result<std::vector<R>> fetchAll(DatabaseConnection& c, std::string_view clause = {},
                                             const A&... args) {
  const auto& table = tableOperations<R>();
  auto s = c.prepare(clause.empty() ? table.selectSql : selectSql(table, clause));
  if (!s) return std::move(s).error();
  const detail::ResetOnExit reset(**s);
  if (auto b = detail::bind_all(**s, args...); !b) return std::move(b).error();
  std::vector<R> out;
  for (;;) {
    auto row = (*s)->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    auto decoded = decodeRow<R>(**s);
    if (!decoded) return std::move(decoded).error();
    out.push_back(std::move(*decoded));
  }
  return out;
}

/// The first row the clause selects, if any.
template <Table R, class... A>
diagnostics::Result<std::optional<R>> fetchOne(DatabaseConnection& c, std::string_view clause,
                                               const A&... args) {
  auto s = c.prepare(selectSql<R>(concat({clause, " LIMIT 1"})));
  if (!s) return std::move(s).error();
  const detail::ResetOnExit reset(**s);
  if (auto b = detail::bind_all(**s, args...); !b) return std::move(b).error();
  auto row = (*s)->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<R>();
  auto decoded = decodeRow<R>(**s);
  if (!decoded) return std::move(decoded).error();
  return std::optional<R>(std::move(*decoded));
}

/// Rows changed by the last statement.
std::int64_t changes(DatabaseConnection& c) noexcept;
/// The key the database gave the last row inserted without one.
std::int64_t last_insert_rowid(DatabaseConnection& c) noexcept;

/// Deletes the rows the clause selects; returns how many.
template <Table R, class... A>
diagnostics::Result<std::int64_t> deleteWhere(DatabaseConnection& c, std::string_view clause,
                                              const A&... args) {
  auto s = c.prepare(concat({"DELETE FROM ", quoted(R::tableName), " ", clause}));
  if (!s) return std::move(s).error();
  const detail::ResetOnExit reset(**s);
  if (auto b = detail::bind_all(**s, args...); !b) return std::move(b).error();
  if (auto r = (*s)->run(); !r) return std::move(r).error();
  return changes(c);
}

template <Table R, class... A>
diagnostics::Result<std::int64_t> countWhere(DatabaseConnection& c, std::string_view clause = {},
                                             const A&... args) {
  auto s = c.prepare(concat({"SELECT count(*) FROM ", quoted(R::tableName), clause.empty() ? "" : " ", clause}));
  if (!s) return std::move(s).error();
  const detail::ResetOnExit reset(**s);
  if (auto b = detail::bind_all(**s, args...); !b) return std::move(b).error();
  auto row = (*s)->step();
  if (!row) return std::move(row).error();
  return (*s)->column_int64(0);
}

}  // namespace records
