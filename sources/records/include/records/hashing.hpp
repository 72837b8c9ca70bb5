#pragma once
// Hash values of records, forms and JSON values, for in-memory sets and maps
// only (never stored). Fields are fed in declaration order; texts by their NFC
// form, so canonically equivalent texts hash alike as they compare alike; an
// optional field as a marker byte 0 when absent, or 1 and then the value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "encoding/fnv.hpp"
#include "records/enums.hpp"

namespace records {

class Hasher {
 public:
  void byte(std::uint8_t b) noexcept { mix(b); }
  void integer(std::int64_t v) noexcept;
  /// 0.0 and -0.0 hash alike (they compare equal).
  void number(double v) noexcept;
  void boolean(bool v) noexcept { mix(v ? 1 : 0); }
  /// The text's NFC form, after its length.
  void text(std::string_view t);
  /// Raw bytes after their length (no normalisation).
  void bytes(std::string_view b) noexcept;

  template <StoredEnum E>
  void enumeration(E e) noexcept {
    bytes(rawValue(e));
  }
  template <class T, class F>
  void optional(const std::optional<T>& v, F&& feed) {
    if (!v) {
      byte(0);
      return;
    }
    byte(1);
    feed(*v);
  }

  std::size_t value() const noexcept { return fnv_.hash(); }

 private:
  void mix(std::uint64_t v) noexcept { fnv_.word(v); }
  encoding::Fnv1a fnv_;
};

}  // namespace records
