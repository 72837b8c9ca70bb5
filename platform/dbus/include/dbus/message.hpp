#pragma once
// D-Bus messages: the reading side (Message, for replies and signals) and the
// writing side (MessageWriter, for the arguments of calls and signals).
//
// Threads: a Message may be read on any thread, by one reader at a time; its
// read position is part of the message. A MessageWriter exists only inside the
// argument builder that the connection runs on its own strand.
//
// Reading follows the message's signature: read the basic values in order,
// enter() and exit() containers ('a' array, 'r' struct, 'e' dict entry,
// 'v' variant). Every read returns unexpectedReply when the next value is not of
// the type asked for, and consumes nothing then.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/result.hpp"

struct sd_bus_message;

namespace dbus {

class Message {
 public:
  Message() = default;
  /// Takes a new reference to `m`.
  explicit Message(sd_bus_message* m) noexcept;
  ~Message();
  Message(const Message& other) noexcept;
  Message& operator=(const Message& other) noexcept;
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;

  bool valid() const noexcept { return m_ != nullptr; }

  // Header fields ("" when absent).
  std::string_view path() const noexcept;
  std::string_view interface() const noexcept;
  std::string_view member() const noexcept;
  std::string_view sender() const noexcept;
  std::string_view destination() const noexcept;
  /// The body's signature ("" for an empty body).
  std::string_view signature() const noexcept;
  bool is_signal(std::string_view interface, std::string_view member) const noexcept;

  diagnostics::Result<std::string> read_string();
  diagnostics::Result<std::string> read_object_path();
  diagnostics::Result<bool> read_bool();
  diagnostics::Result<std::uint8_t> read_byte();
  diagnostics::Result<std::int32_t> read_int32();
  diagnostics::Result<std::uint32_t> read_uint32();
  diagnostics::Result<std::int64_t> read_int64();
  diagnostics::Result<std::uint64_t> read_uint64();
  diagnostics::Result<double> read_double();
  /// A file descriptor ("h"), duplicated: the caller owns the result and closes it.
  diagnostics::Result<int> read_unix_fd();
  /// An array of bytes ("ay").
  diagnostics::Result<std::vector<std::uint8_t>> read_bytes();
  /// An array of strings ("as").
  diagnostics::Result<std::vector<std::string>> read_strings();

  /// Enters a container of `type` whose contents have the signature `contents` (nullptr: any).
  /// Returns false (entering nothing) at the end of the enclosing array.
  diagnostics::Result<bool> enter(char type, const char* contents = nullptr);
  diagnostics::Result<void> exit();
  /// The type and contents signature of the next value; nothing at the end of the container.
  std::optional<std::pair<char, std::string>> peek() const;
  /// Skips the values of signature `types` ("a{sv}", "s", ...).
  diagnostics::Result<void> skip(const char* types);
  /// Back to the first value of the body.
  void rewind();

  sd_bus_message* native() const noexcept { return m_; }

 private:
  sd_bus_message* m_ = nullptr;
};

/// Builds the arguments of a call or a signal. The first failure is kept and
/// the message is not sent; later appends are ignored.
class MessageWriter {
 public:
  explicit MessageWriter(sd_bus_message* m) noexcept : m_(m) {}

  MessageWriter& append_string(std::string_view s);
  MessageWriter& append_object_path(std::string_view path);
  MessageWriter& append_signature(std::string_view signature);
  MessageWriter& append_bool(bool b);
  MessageWriter& append_byte(std::uint8_t v);
  MessageWriter& append_int32(std::int32_t v);
  MessageWriter& append_uint32(std::uint32_t v);
  MessageWriter& append_int64(std::int64_t v);
  MessageWriter& append_uint64(std::uint64_t v);
  MessageWriter& append_double(double v);
  /// "ay"
  MessageWriter& append_bytes(std::span<const std::uint8_t> bytes);
  /// "as"
  MessageWriter& append_strings(const std::vector<std::string>& strings);
  /// Opens a container ('a', 'r', 'e', 'v') whose contents have signature `contents`.
  MessageWriter& open(char type, const char* contents);
  MessageWriter& close();

  /// The first failure, if any.
  const std::optional<diagnostics::Error>& failure() const noexcept { return failure_; }

 private:
  MessageWriter& check(int r, std::string_view what);
  sd_bus_message* m_;
  std::optional<diagnostics::Error> failure_;
};

}  // namespace dbus
