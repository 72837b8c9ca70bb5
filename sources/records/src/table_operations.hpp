#pragma once
// The column folds behind tableOperations<R>(): what each row type's columns()
// lists, turned once into a column description and a bind, a decode and an
// equality function. Included only by the units that instantiate the row types
// of the schema (table_instances_*.cpp); every other unit calls them through
// records/table.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "records/errors.hpp"
#include "records/table.hpp"
#include "records/values.hpp"

namespace records {
namespace detail {

/// The insert, then an update of every column but `primaryKey` where the key is taken.
std::string upsert_sql(const TableColumns& t, std::string_view table, std::string_view primaryKey);

template <Table R>
TableColumns table_columns() {
  TableColumns out;
  std::apply(
      [&](const auto&... c) {
        (out.allColumns.push_back(ColumnDescriptor{
             R::tableName, c.name, IsOptional<typename std::decay_t<decltype(c)>::Field>::value, std::nullopt}),
         ...);
      },
      R::columns());
  out.writableColumns = out.allColumns;
  for (std::size_t i = 0; i < out.allColumns.size(); ++i) {
    if (i > 0) out.queryFragment += ", ";
    out.queryFragment += out.allColumns[i].fragment();
    if constexpr (hasPrimaryKey<R>()) {
      if (out.allColumns[i].name == R::primaryKey) out.primaryKey = out.allColumns[i];
    }
  }
  return out;
}

template <Table R>
diagnostics::Result<void> bind_row(Statement& s, const void* untyped, int first) {
  const R& row = *static_cast<const R*>(untyped);
  diagnostics::Result<void> result;
  int index = first;
  std::apply(
      [&](const auto&... c) {
        ((result ? (void)(result = bind_value(s, index++, row.*(c.field))) : (void)0), ...);
      },
      R::columns());
  return result;
}

// Column by column in declaration order; the first failing column ends the
// read; a NULL in a required column fails the row once every column was read.
template <Table R>
diagnostics::Result<void> decode_row(Statement& s, void* untyped, int first) {
  R& row = *static_cast<R*>(untyped);
  std::optional<diagnostics::Error> failure;
  std::optional<std::string_view> missing;
  int index = first;
  auto read_one = [&](const auto& c) {
    if (failure) return;
    using Field = typename std::decay_t<decltype(c)>::Field;
    using Value = typename IsOptional<Field>::Value;
    auto v = ColumnValue<Value>::read(s, index++, c.name);
    if (!v) {
      failure = std::move(v).error();
      return;
    }
    if constexpr (IsOptional<Field>::value) {
      row.*(c.field) = std::move(*v);
    } else {
      if (*v) {
        row.*(c.field) = std::move(**v);
      } else if (!missing) {
        missing = c.name;
      }
    }
  };
  std::apply([&](const auto&... c) { (read_one(c), ...); }, R::columns());
  if (failure) return std::move(*failure);
  if (missing) return missing_column(*missing);
  return {};
}

template <Table R>
bool rows_equal(const void* a, const void* b) {
  const R& x = *static_cast<const R*>(a);
  const R& y = *static_cast<const R*>(b);
  return std::apply([&](const auto&... c) { return (value_equal(x.*(c.field), y.*(c.field)) && ...); },
                    R::columns());
}

// Every field of the row into the field of the draft in the same position.
template <Table R>
void row_to_draft(const void* untyped, void* out) {
  using Draft = typename R::Draft;
  const R& row = *static_cast<const R*>(untyped);
  Draft& draft = *static_cast<Draft*>(out);
  constexpr auto from = R::columns();
  constexpr auto to = Draft::columns();
  static_assert(std::tuple_size_v<decltype(from)> == std::tuple_size_v<decltype(to)>);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((draft.*(std::get<I>(to).field) = row.*(std::get<I>(from).field)), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(from)>>{});
}

template <Table R>
TableOperations make_table_operations() {
  TableOperations t;
  t.tableName = R::tableName;
  t.columns = table_columns<R>();
  t.selectSql = selectSql(t, {});
  t.insertSql = insertSql(t.columns, R::tableName, "INSERT");
  if constexpr (hasPrimaryKey<R>()) t.upsertSql = upsert_sql(t.columns, R::tableName, R::primaryKey);
  t.bind = &bind_row<R>;
  t.decode = &decode_row<R>;
  t.equal = &rows_equal<R>;
  if constexpr (requires { typename R::Draft; }) t.toDraft = &row_to_draft<R>;
  return t;
}

}  // namespace detail

template <Table R>
const TableOperations& tableOperations() {
  static const TableOperations operations = detail::make_table_operations<R>();
  return operations;
}

}  // namespace records

// The operations of row type R and of its draft, instantiated in this unit.
#define RECORDS_TABLE_OPERATIONS(R)                           \
  template const TableOperations& tableOperations<R>();       \
  template const TableOperations& tableOperations<R::Draft>()
