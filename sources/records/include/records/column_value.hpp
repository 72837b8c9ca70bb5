#pragma once
// How each column value type is bound and read (the storage forms):
//
//   bool          INTEGER 0 or 1; any non-zero integer reads as true
//   std::int64_t  INTEGER
//   double        REAL; NaN and infinities are refused when bound
//   std::string   TEXT (UTF-8, bound with its length; invalid UTF-8 refused when
//                 bound, replaced when read)
//   Date          TEXT "yyyy-MM-dd HH:mm:ss.SSS" (values.hpp)
//   Uuid          TEXT, lower case
//   Bytes         BLOB (empty bytes: a zero-length blob)
//   stored enum   TEXT, its raw value; a text naming no case fails the row
//                 (EnumCases here, or RawValueColumn for another module's enum)
//   Synced<E>     TEXT, its raw value (or the kept unrecognised text)
//
// read() gives nothing for NULL. A value stored in another storage class than
// its type's is reported once per column and statement as a run-time issue and
// read with SQLite's own conversion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/result.hpp"
#include "records/database_connection.hpp"
#include "records/enums.hpp"
#include "records/values.hpp"

namespace records {

template <class T>
struct ColumnValue;

namespace detail {
/// Reports (once per column of the statement) a value of another storage class.
void check_storage_class(Statement& s, int column, int expected, std::string_view name);
diagnostics::Error unwritable_date();
}  // namespace detail

template <>
struct ColumnValue<bool> {
  static diagnostics::Result<void> bind(Statement& s, int i, bool v) { return s.bind_int64(i, v ? 1 : 0); }
  static diagnostics::Result<std::optional<bool>> read(Statement& s, int c, std::string_view name);
};

template <>
struct ColumnValue<std::int64_t> {
  static diagnostics::Result<void> bind(Statement& s, int i, std::int64_t v) { return s.bind_int64(i, v); }
  static diagnostics::Result<std::optional<std::int64_t>> read(Statement& s, int c, std::string_view name);
};

template <>
struct ColumnValue<double> {
  static diagnostics::Result<void> bind(Statement& s, int i, double v) { return s.bind_double(i, v); }
  static diagnostics::Result<std::optional<double>> read(Statement& s, int c, std::string_view name);
};

template <>
struct ColumnValue<std::string> {
  static diagnostics::Result<void> bind(Statement& s, int i, std::string_view v) { return s.bind_text(i, v); }
  static diagnostics::Result<std::optional<std::string>> read(Statement& s, int c, std::string_view name);
};

template <>
struct ColumnValue<Date> {
  static diagnostics::Result<void> bind(Statement& s, int i, Date v) {
    auto text = format_date(v);
    if (!text) return detail::unwritable_date();
    return s.bind_text(i, *text);
  }
  static diagnostics::Result<std::optional<Date>> read(Statement& s, int c, std::string_view name);
};

template <>
struct ColumnValue<Uuid> {
  static diagnostics::Result<void> bind(Statement& s, int i, const Uuid& v) { return s.bind_text(i, uuid_text(v)); }
  static diagnostics::Result<std::optional<Uuid>> read(Statement& s, int c, std::string_view name);
};

template <>
struct ColumnValue<Bytes> {
  static diagnostics::Result<void> bind(Statement& s, int i, const Bytes& v) { return s.bind_blob(i, v); }
  static diagnostics::Result<std::optional<Bytes>> read(Statement& s, int c, std::string_view name);
};

template <StoredEnum E>
requires(!SyncedEnum<E>) struct ColumnValue<E> {
  static diagnostics::Result<void> bind(Statement& s, int i, E v) { return s.bind_text(i, rawValue(v)); }
  static diagnostics::Result<std::optional<E>> read(Statement& s, int c, std::string_view name) {
    auto text = ColumnValue<std::string>::read(s, c, name);
    if (!text) return std::move(text).error();
    if (!*text) return std::optional<E>();
    auto e = fromRawValue<E>(**text);
    if (!e) return corrupted_column(name, "a text that names no case");
    return std::optional<E>(*e);
  }
};

template <SyncedEnum E>
struct ColumnValue<Synced<E>> {
  static diagnostics::Result<void> bind(Statement& s, int i, const Synced<E>& v) { return s.bind_text(i, v.storedText()); }
  static diagnostics::Result<std::optional<Synced<E>>> read(Statement& s, int c, std::string_view name) {
    auto text = ColumnValue<std::string>::read(s, c, name);
    if (!text) return std::move(text).error();
    if (!*text) return std::optional<Synced<E>>();
    return std::optional<Synced<E>>(Synced<E>::read(**text));
  }
};

/// A plain enumeration whose raw values its own module gives: rawValue(e),
/// found by argument-dependent lookup, and `parse`, an exact-match
/// constructor. A text naming no case fails the row. A table's header
/// specialises ColumnValue<E> as this.
template <class E, std::optional<E> (*parse)(std::string_view) noexcept>
struct RawValueColumn {
  static diagnostics::Result<void> bind(Statement& s, int i, E v) { return s.bind_text(i, rawValue(v)); }
  static diagnostics::Result<std::optional<E>> read(Statement& s, int c, std::string_view name) {
    auto text = ColumnValue<std::string>::read(s, c, name);
    if (!text) return std::move(text).error();
    if (!*text) return std::optional<E>();
    auto e = parse(**text);
    if (!e) return corrupted_column(name, "a text that names no case");
    return std::optional<E>(*e);
  }
};

template <class T>
struct ColumnValue<std::optional<T>> {
  static diagnostics::Result<void> bind(Statement& s, int i, const std::optional<T>& v) {
    if (!v) return s.bind_null(i);
    return ColumnValue<T>::bind(s, i, *v);
  }
};

/// Binds any column value (an absent optional as NULL).
template <class T>
diagnostics::Result<void> bind_value(Statement& s, int index, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::string>) {
    return s.bind_text(index, std::string_view(v));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return s.bind_int64(index, static_cast<std::int64_t>(v));
  } else {
    return ColumnValue<T>::bind(s, index, v);
  }
}

}  // namespace records
