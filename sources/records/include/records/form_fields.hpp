#pragma once
// A form's keys bound to the fields of the row it edits, so that each form
// field is listed once: the form's JSON coding (json_coding.hpp), reading the
// form off a row and writing it back into the row all walk that one list.
//
//   static constexpr auto keys() {
//     using F = SFTPConnectionForm;
//     using R = SFTPConnectionRecord;
//     return std::tuple{key("credentialID", &F::credentialID, &R::credentialID), ...};
//   }
//
// A bound key carries the row's value as it is, or, where the two types differ:
//   Synced<E> in the row, E in the form: the case; written back with update(),
//     so that an unchanged case keeps a stored text this version does not know;
//   std::optional<std::string> in the row, std::string in the form: "" for
//     none, and "" is written back as none.
// Any other pair does not compile. A key without a row field (key(name,
// field)) is the form's own; whoever pairs the form with its row handles it.
//
// Nothing here fails or allocates beyond copying the values.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "records/enums.hpp"
#include "records/json_coding.hpp"

namespace records {

/// A key of a form's JSON that edits one field of a row.
template <class Form, class T, class Row, class U>
struct BoundKey : Key<Form, T> {
  U Row::*rowField;
};
template <class Form, class T, class Row, class U>
constexpr BoundKey<Form, T, Row, U> key(std::string_view name, T Form::*field, U Row::*rowField) {
  return {{name, field}, rowField};
}

namespace detail {

template <class K>
inline constexpr bool is_bound_key = false;
template <class Form, class T, class Row, class U>
inline constexpr bool is_bound_key<BoundKey<Form, T, Row, U>> = true;

template <class T>
inline constexpr bool is_synced = false;
template <class E>
inline constexpr bool is_synced<Synced<E>> = true;

// The form's value of a row's field.
template <class T, class U>
T form_value(const U& stored) {
  if constexpr (std::is_same_v<T, U>) {
    return stored;
  } else if constexpr (is_synced<U>) {
    static_assert(std::is_same_v<T, decltype(stored.value())>, "a synced field's form value is its case");
    return stored.value();
  } else {
    static_assert(std::is_same_v<T, std::string> && std::is_same_v<U, std::optional<std::string>>,
                  "no conversion between this row field and form field");
    return stored.value_or(std::string());
  }
}

// The row's field written from the form's value.
template <class T, class U>
void store_form_value(U& stored, const T& value) {
  if constexpr (std::is_same_v<T, U>) {
    stored = value;
  } else if constexpr (is_synced<U>) {
    static_assert(std::is_same_v<T, decltype(stored.value())>, "a synced field's form value is its case");
    stored.update(value);
  } else {
    static_assert(std::is_same_v<T, std::string> && std::is_same_v<U, std::optional<std::string>>,
                  "no conversion between this row field and form field");
    if (value.empty()) {
      stored.reset();
    } else {
      stored = value;
    }
  }
}

}  // namespace detail

/// Every bound field of `form` read from `row`; the form's own keys untouched.
template <JsonObject Form, class Row>
void readFormFields(Form& form, const Row& row) {
  auto one = [&](const auto& k) {
    if constexpr (detail::is_bound_key<std::decay_t<decltype(k)>>) {
      using T = typename std::decay_t<decltype(k)>::Field;
      form.*(k.field) = detail::form_value<T>(row.*(k.rowField));
    }
  };
  std::apply([&](const auto&... k) { (one(k), ...); }, Form::keys());
}

/// Every bound field of `form` written into `row`; the rest of the row kept.
template <JsonObject Form, class Row>
void writeFormFields(Row& row, const Form& form) {
  auto one = [&](const auto& k) {
    if constexpr (detail::is_bound_key<std::decay_t<decltype(k)>>) detail::store_form_value(row.*(k.rowField), form.*(k.field));
  };
  std::apply([&](const auto&... k) { (one(k), ...); }, Form::keys());
}

}  // namespace records
