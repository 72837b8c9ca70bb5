/*
 * Wraps sd-bus messages for typed reading and writing. A Message holds one reference to its
 * sd_bus_message, and its readers move the cursor inside that message, so values must be read in
 * the order of the signature. MessageWriter appends values in order and remembers the first
 * failure, which lets callers chain appends and look at the outcome once. sd-bus return codes
 * below zero become errors here: UnexpectedReply for reading, InvalidArgument for writing.
 */
#include "dbus/message.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <systemd/sd-bus.h>

#include "dbus/errors.hpp"

namespace dbus {

namespace {
// sd-bus returns null for a header field that is not set, and a string_view must not be built from
// a null pointer.
std::string_view or_empty(const char* s) noexcept { return s ? std::string_view(s) : std::string_view(); }

diagnostics::Error read_failure(int r, std::string_view what) {
  return bus_error(BusErrc::UnexpectedReply, r, what);
}

// T must be the C type that sd-bus stores for the type character, since the call writes through a
// plain pointer: const char* for 's' and 'o', int for 'b' and 'h'. A smaller T would be written
// past its end. For strings the result points into the message.
template <class T>
diagnostics::Result<T> read_basic(sd_bus_message* m, char type) {
  if (m == nullptr) return read_failure(-EINVAL, "empty message");
  T v{};
  int r = sd_bus_message_read_basic(m, type, &v);
  if (r < 0) return read_failure(r, "read");
  // Zero means the end of the open container was reached. It has to become an error here,
  // otherwise the caller would take the untouched v for a value.
  if (r == 0) return read_failure(-ENXIO, "no more values");
  return v;
}
}  // namespace

// Takes a reference of its own, so the caller keeps the one it had and must still release it.
Message::Message(sd_bus_message* m) noexcept : m_(m ? sd_bus_message_ref(m) : nullptr) {}
Message::~Message() {
  if (m_) sd_bus_message_unref(m_);
}
// Copies share one sd_bus_message and therefore one read cursor: reading from a copy also moves
// the original on.
Message::Message(const Message& other) noexcept : m_(other.m_ ? sd_bus_message_ref(other.m_) : nullptr) {}
Message& Message::operator=(const Message& other) noexcept {
  if (this != &other) {
    // The copy takes the new reference first. After the swap its destructor releases the old one.
    Message copy(other);
    std::swap(m_, copy.m_);
  }
  return *this;
}
Message::Message(Message&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    // The old reference has to go before the pointer is overwritten. The check above keeps a
    // self-move from releasing the message it still holds.
    if (m_) sd_bus_message_unref(m_);
    m_ = std::exchange(other.m_, nullptr);
  }
  return *this;
}

// This view and those of the getters below point into the message, so they must not outlive it.
std::string_view Message::path() const noexcept { return m_ ? or_empty(sd_bus_message_get_path(m_)) : ""; }
std::string_view Message::interface() const noexcept {
  return m_ ? or_empty(sd_bus_message_get_interface(m_)) : "";
}
std::string_view Message::member() const noexcept { return m_ ? or_empty(sd_bus_message_get_member(m_)) : ""; }
std::string_view Message::sender() const noexcept { return m_ ? or_empty(sd_bus_message_get_sender(m_)) : ""; }
std::string_view Message::destination() const noexcept {
  return m_ ? or_empty(sd_bus_message_get_destination(m_)) : "";
}
std::string_view Message::signature() const noexcept {
  // The 1 asks for the signature of the whole message, not just that of the container the cursor
  // is in.
  return m_ ? or_empty(sd_bus_message_get_signature(m_, 1)) : "";
}
bool Message::is_signal(std::string_view iface, std::string_view mem) const noexcept {
  // The nulls let sd-bus check only the message type. Interface and member are compared here
  // because a string_view need not end in NUL, as a C string argument must.
  return m_ && sd_bus_message_is_signal(m_, nullptr, nullptr) > 0 && interface() == iface && member() == mem;
}

diagnostics::Result<std::string> Message::read_string() {
  auto r = read_basic<const char*>(m_, 's');
  if (!r) return std::move(r).error();
  // Copied because the pointer is only good while the message lives.
  return std::string(*r);
}
diagnostics::Result<std::string> Message::read_object_path() {
  auto r = read_basic<const char*>(m_, 'o');
  if (!r) return std::move(r).error();
  return std::string(*r);
}
diagnostics::Result<bool> Message::read_bool() {
  // sd-bus writes a D-Bus boolean as a four-byte int, which would overrun a C++ bool.
  auto r = read_basic<int>(m_, 'b');
  if (!r) return std::move(r).error();
  return *r != 0;
}
diagnostics::Result<std::uint8_t> Message::read_byte() { return read_basic<std::uint8_t>(m_, 'y'); }
diagnostics::Result<std::int32_t> Message::read_int32() { return read_basic<std::int32_t>(m_, 'i'); }
diagnostics::Result<std::uint32_t> Message::read_uint32() { return read_basic<std::uint32_t>(m_, 'u'); }
diagnostics::Result<std::int64_t> Message::read_int64() { return read_basic<std::int64_t>(m_, 'x'); }
diagnostics::Result<std::uint64_t> Message::read_uint64() { return read_basic<std::uint64_t>(m_, 't'); }
diagnostics::Result<double> Message::read_double() { return read_basic<double>(m_, 'd'); }

// The caller owns the returned descriptor and has to close it. The 3 sets the lowest number
// allowed, so the duplicate can't land on standard input, output or error, and CLOEXEC keeps it
// out of programs started by exec.
diagnostics::Result<int> Message::read_unix_fd() {
  auto r = read_basic<int>(m_, 'h');
  if (!r) return std::move(r).error();
  // The message owns its descriptor and closes it with the message.
  int fd = fcntl(*r, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return bus_error(BusErrc::Io, -errno, "dup descriptor");
  return fd;
}

diagnostics::Result<std::vector<std::uint8_t>> Message::read_bytes() {
  if (m_ == nullptr) return read_failure(-EINVAL, "empty message");
  const void* p = nullptr;
  std::size_t n = 0;
  int r = sd_bus_message_read_array(m_, 'y', &p, &n);
  if (r < 0) return read_failure(r, "read byte array");
  // p points into the message, hence the copy. An empty array gives an empty vector.
  const auto* b = static_cast<const std::uint8_t*>(p);
  return std::vector<std::uint8_t>(b, b + n);
}

diagnostics::Result<std::vector<std::string>> Message::read_strings() {
  auto entered = enter('a', "s");
  if (!entered) return std::move(entered).error();
  if (!*entered) return read_failure(-ENXIO, "no more values");
  std::vector<std::string> out;
  for (;;) {
    const char* s = nullptr;
    int r = sd_bus_message_read_basic(m_, 's', &s);
    if (r < 0) return read_failure(r, "read string array");
    // Zero marks the end of the array, not of the message. All elements must have been read before
    // exit(), since sd-bus refuses to leave a container with values left in it.
    if (r == 0) break;
    out.emplace_back(s);
  }
  if (auto e = exit(); !e) return std::move(e).error();
  return out;
}

// Gives true once inside the container and false when the enclosing one has no more elements, so a
// caller can loop over an array of containers until false. Each successful enter needs a matching
// exit().
diagnostics::Result<bool> Message::enter(char type, const char* contents) {
  if (m_ == nullptr) return read_failure(-EINVAL, "empty message");
  int r = sd_bus_message_enter_container(m_, type, contents);
  if (r < 0) return read_failure(r, "enter container");
  return r > 0;
}

diagnostics::Result<void> Message::exit() {
  if (m_ == nullptr) return read_failure(-EINVAL, "empty message");
  int r = sd_bus_message_exit_container(m_);
  if (r < 0) return read_failure(r, "exit container");
  return {};
}

// Leaves the cursor where it is. An empty Message, the end of the data and a read error all give
// nullopt. The string holds the contents signature of a container: for an array of strings the
// pair is 'a' and "s", while a basic type has an empty one.
std::optional<std::pair<char, std::string>> Message::peek() const {
  if (m_ == nullptr) return std::nullopt;
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m_, &type, &contents) <= 0) return std::nullopt;
  return std::pair<char, std::string>(type, contents ? contents : "");
}

diagnostics::Result<void> Message::skip(const char* types) {
  if (m_ == nullptr) return read_failure(-EINVAL, "empty message");
  int r = sd_bus_message_skip(m_, types);
  if (r < 0) return read_failure(r, "skip");
  return {};
}

void Message::rewind() {
  // The 1 goes back to the start of the whole message, while 0 would only return to the start of
  // the current container.
  if (m_) sd_bus_message_rewind(m_, 1);
}

// Only the first failure is kept, as it is the cause. Every append, open and close returns early
// once it is set, so nothing more is added to a message that is already broken.
MessageWriter& MessageWriter::check(int r, std::string_view what) {
  if (r < 0 && !failure_) failure_ = bus_error(BusErrc::InvalidArgument, r, what);
  return *this;
}

MessageWriter& MessageWriter::append_string(std::string_view s) {
  if (failure_) return *this;
  // sd-bus takes a C string, which ends at the first NUL: "a\0b" would silently be sent as "a".
  // The copy below supplies the closing NUL that a string_view may lack.
  if (s.find('\0') != std::string_view::npos) return check(-EINVAL, "string holds NUL");
  std::string copy(s);
  return check(sd_bus_message_append_basic(m_, 's', copy.c_str()), "append string");
}
MessageWriter& MessageWriter::append_object_path(std::string_view path) {
  if (failure_) return *this;
  std::string copy(path);
  if (copy.find('\0') != std::string::npos) return check(-EINVAL, "object path holds NUL");
  return check(sd_bus_message_append_basic(m_, 'o', copy.c_str()), "append object path");
}
MessageWriter& MessageWriter::append_signature(std::string_view signature) {
  if (failure_) return *this;
  std::string copy(signature);
  if (copy.find('\0') != std::string::npos) return check(-EINVAL, "signature holds NUL");
  return check(sd_bus_message_append_basic(m_, 'g', copy.c_str()), "append signature");
}
MessageWriter& MessageWriter::append_bool(bool b) {
  if (failure_) return *this;
  // For 'b' sd-bus reads an int through the pointer, so the address of a bool would not do.
  int v = b ? 1 : 0;
  return check(sd_bus_message_append_basic(m_, 'b', &v), "append boolean");
}
MessageWriter& MessageWriter::append_byte(std::uint8_t v) {
  if (failure_) return *this;
  return check(sd_bus_message_append_basic(m_, 'y', &v), "append byte");
}
MessageWriter& MessageWriter::append_int32(std::int32_t v) {
  if (failure_) return *this;
  return check(sd_bus_message_append_basic(m_, 'i', &v), "append int32");
}
MessageWriter& MessageWriter::append_uint32(std::uint32_t v) {
  if (failure_) return *this;
  return check(sd_bus_message_append_basic(m_, 'u', &v), "append uint32");
}
MessageWriter& MessageWriter::append_int64(std::int64_t v) {
  if (failure_) return *this;
  return check(sd_bus_message_append_basic(m_, 'x', &v), "append int64");
}
MessageWriter& MessageWriter::append_uint64(std::uint64_t v) {
  if (failure_) return *this;
  return check(sd_bus_message_append_basic(m_, 't', &v), "append uint64");
}
MessageWriter& MessageWriter::append_double(double v) {
  if (failure_) return *this;
  return check(sd_bus_message_append_basic(m_, 'd', &v), "append double");
}
MessageWriter& MessageWriter::append_bytes(std::span<const std::uint8_t> bytes) {
  if (failure_) return *this;
  return check(sd_bus_message_append_array(m_, 'y', bytes.data(), bytes.size()), "append byte array");
}
// Needs no failure check of its own: if open fails, the appends and the close do nothing. An empty
// vector still writes an empty array.
MessageWriter& MessageWriter::append_strings(const std::vector<std::string>& strings) {
  open('a', "s");
  for (const auto& s : strings) append_string(s);
  return close();
}
// For an array of strings, type is 'a' and contents is "s". Values appended next go inside the
// container until close(), so the two calls must be paired.
MessageWriter& MessageWriter::open(char type, const char* contents) {
  if (failure_) return *this;
  return check(sd_bus_message_open_container(m_, type, contents), "open container");
}
MessageWriter& MessageWriter::close() {
  if (failure_) return *this;
  return check(sd_bus_message_close_container(m_), "close container");
}

}  // namespace dbus
