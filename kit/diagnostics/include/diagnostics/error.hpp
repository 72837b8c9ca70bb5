#pragma once
// The error convention shared by every module.
//
// A module lists its failures as an enumeration and gives each case a fixed
// English text in one table (an ErrorDomain). A diagnostics::Error is one such
// case made at one place: the domain and code, the display text (the case's
// text, or a text built for this value when the case's text has parameters),
// named fields for the structured form, the place where it was made (only when
// location capture is switched on) and an optional cause, itself an Error.
//
// A module needs a few lines:
//
//   // header
//   enum class SendErrc { StreamError = 1, ExceedsMaxPacketSize, EmptyPacket };
//   const diagnostics::ErrorDomain& error_domain(SendErrc) noexcept;
//
//   // source
//   const diagnostics::ErrorDomain& error_domain(SendErrc) noexcept {
//     static const diagnostics::ErrorDomain domain{"SendError", {
//         {SendErrc::StreamError, "StreamError", "Stream error"},
//         {SendErrc::ExceedsMaxPacketSize, "ExceedsMaxPacketSize", "Exceeds max packet size"},
//         {SendErrc::EmptyPacket, "EmptyPacket", "Attempted to send empty packet"}}};
//     return domain;
//   }
//
//   // use
//   return diagnostics::Error(SendErrc::StreamError).with_source(inner);
//
// ErrorDomain is a std::error_category, so such an enumeration also works with
// std::error_code: specialise std::is_error_code_enum for it and declare
//   std::error_code make_error_code(SendErrc e) { return diagnostics::make_error_code(e); }
//
// Text forms:
//   to_string()        the display text; never includes the cause
//   report()           the display text, then "Caused by:" and the chain of causes,
//                      one per line, numbered and indented:
//                        Failed to connect to relay server
//
//                        Caused by:
//                            0: Timeout after 10s
//                            1: connection refused
//   debug_structure()  the case with its fields by name, then source and meta:
//                        Dial { source: Timeout { ... }, meta: None }

#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace diagnostics {

// One case of an error enumeration: its code, its name as written in the
// source, and its fixed display text ("" when it has none of its own: it then
// displays as "<Domain>::<Name>").
struct ErrorCase {
  int code = 0;
  std::string_view name;
  std::string_view message;

  constexpr ErrorCase(int c, std::string_view n, std::string_view m) : code(c), name(n), message(m) {}
  template <class E>
  requires std::is_enum_v<E>
  constexpr ErrorCase(E e, std::string_view n, std::string_view m)
      : code(static_cast<int>(e)), name(n), message(m) {}
};

// The table of one error enumeration. Make one per enumeration, as a
// function-local static: it must outlive every Error that refers to it.
class ErrorDomain : public std::error_category {
 public:
  // `name` is the error type's name ("ConnectError"); it must be a literal or
  // otherwise outlive the domain.
  ErrorDomain(const char* name, std::initializer_list<ErrorCase> cases);

  const char* name() const noexcept override { return name_; }
  // The display text of a code: the case's text, "<Domain>::<Name>" for a case
  // without one, "<Domain>::<code>" for an unknown code.
  std::string message(int code) const override;
  std::string_view case_name(int code) const noexcept;  // "" for an unknown code
  const ErrorCase* find(int code) const noexcept;

 private:
  const char* name_;
  std::vector<ErrorCase> cases_;
};

// Whether errors record where they were made. Off unless switched on for the
// whole process, here or by starting it with KR_ERROR_LOCATIONS=1; the
// location is never part of a display text.
void set_location_capture(bool on) noexcept;
bool location_capture() noexcept;

// Where an error was made; empty unless location capture was on at the time.
struct Meta {
  std::optional<std::source_location> location;

  static Meta here(std::source_location loc = std::source_location::current()) noexcept;
  std::string to_string() const;  // "file:line:column" or "None"
};

template <class E>
concept ErrorEnum = std::is_enum_v<E> && requires(E e) {
  { error_domain(e) } -> std::convertible_to<const ErrorDomain&>;
};

class Error {
 public:
  // An empty error ("no error"); has no domain and displays as "".
  Error() = default;

  // A case of a module's enumeration, made here.
  template <ErrorEnum E>
  Error(E e, std::source_location loc = std::source_location::current())  // NOLINT: implicit by design
      : Error(error_domain(e), static_cast<int>(e), {}, loc) {}

  // The same with a display text built for this value (for cases whose text has
  // parameters, such as "Exceeds max packet size (65536): 70000").
  template <ErrorEnum E>
  Error(E e, std::string message, std::source_location loc = std::source_location::current())
      : Error(error_domain(e), static_cast<int>(e), std::move(message), loc) {}

  Error(const ErrorDomain& domain, int code, std::string message = {},
        std::source_location loc = std::source_location::current());

  // An error from outside the convention (an errno, a library's error_code).
  static Error from_error_code(std::error_code ec,
                               std::source_location loc = std::source_location::current());

  // Builders; each returns *this for chaining.
  Error& with_source(Error source) &;
  Error&& with_source(Error source) &&;
  Error& with_field(std::string name, std::string value) &;
  Error&& with_field(std::string name, std::string value) &&;
  Error& with_detail(std::string detail) &;
  Error&& with_detail(std::string detail) &&;

  bool empty() const noexcept { return category_ == nullptr; }
  explicit operator bool() const noexcept { return !empty(); }

  // The std::error_category of a domain made by ErrorDomain, or of the error_code.
  const std::error_category* category() const noexcept { return category_; }
  const ErrorDomain* domain() const noexcept;     // null unless the category is an ErrorDomain
  std::string_view domain_name() const noexcept;  // "" for an empty error
  std::string_view case_name() const noexcept;    // "" when unknown
  int code() const noexcept { return code_; }
  std::error_code error_code() const noexcept;

  // Whether this is the given case of the given enumeration.
  template <ErrorEnum E>
  bool is(E e) const noexcept {
    return category_ == &static_cast<const std::error_category&>(error_domain(e)) &&
           code_ == static_cast<int>(e);
  }
  // The code as the module's enumeration, when it belongs to that enumeration.
  template <ErrorEnum E>
  std::optional<E> code_as() const noexcept {
    if (category_ != &static_cast<const std::error_category&>(error_domain(E{}))) return std::nullopt;
    return static_cast<E>(code_);
  }
  // Whether this error or any error of its chain of causes is the given case.
  template <ErrorEnum E>
  bool has_cause(E e) const noexcept {
    for (const Error* it = this; it != nullptr; it = it->source_.get())
      if (it->is(e)) return true;
    return false;
  }

  // A free-form addition for logs (an OS error text, a path); not shown by
  // to_string(), shown by report() beside the display text.
  const std::string& detail() const noexcept { return detail_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }
  const Error* source() const noexcept { return source_.get(); }
  std::shared_ptr<const Error> shared_source() const noexcept { return source_; }
  const Meta& meta() const noexcept { return meta_; }

  std::string to_string() const;  // the display text
  std::string what() const { return to_string(); }
  std::string report() const;           // display text and the chain of causes
  std::string debug_structure() const;  // case, fields, source and meta by name

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.category_ == b.category_ && a.code_ == b.code_;
  }

 private:
  const std::error_category* category_ = nullptr;
  int code_ = 0;
  std::string message_;
  std::string detail_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::shared_ptr<const Error> source_;
  Meta meta_;
};

// For std::error_code interplay (see above).
template <ErrorEnum E>
std::error_code make_error_code(E e) noexcept {
  return {static_cast<int>(e), error_domain(e)};
}

}  // namespace diagnostics
