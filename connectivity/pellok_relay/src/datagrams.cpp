/*
 * Holds datagram contents in shared, read-only views, so that slicing and advancing move an offset
 * and a length without copying bytes. Each view keeps the whole underlying buffer alive, and its
 * range is clamped to what it covers when it is made or narrowed.
 */
#include "pellok_relay/datagrams.hpp"

#include <algorithm>
#include <cstring>

namespace pellok_relay {

SharedBuffer SharedBuffer::unfilled(std::size_t size) {
  // The bytes start out indeterminate, so they must be written before anything reads them.
  return SharedBuffer{std::make_shared_for_overwrite<std::uint8_t[]>(size), size};
}

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes) {
  // The views share the vector itself: no copy.
  const auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // The aliasing constructor points at the vector's data but shares ownership of the vector, which
  // therefore lives as long as the last view.
  buf_ = std::shared_ptr<const std::uint8_t[]>(owner, owner->data());
  len_ = owner->size();
}

SharedBytes::SharedBytes(const SharedBuffer& buffer, std::size_t offset, std::size_t length)
    : buf_(buffer.bytes) {
  const std::size_t total = buffer.bytes ? buffer.size : 0;
  off_ = std::min(offset, total);
  len_ = std::min(length, total - off_);
}

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  // Built from the range: one copy, no zero-filling first.
  return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::span<const std::uint8_t> SharedBytes::span() const noexcept {
  if (!buf_) return {};
  return {buf_.get() + off_, len_};
}

// Both arguments are clamped to this view, not to the buffer. On a 10-byte view, slice(4, 20)
// gives the last 6 bytes and slice(12, 3) gives an empty view at the end.
SharedBytes SharedBytes::slice(std::size_t offset, std::size_t length) const noexcept {
  SharedBytes out = *this;
  out.off_ += std::min(offset, len_);
  out.len_ = std::min(length, len_ - std::min(offset, len_));
  return out;
}

void SharedBytes::advance(std::size_t n) noexcept {
  n = std::min(n, len_);
  off_ += n;
  len_ -= n;
}

bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
  auto x = a.span();
  auto y = b.span();
  // Empty views may have a null pointer, which memcmp must not be given even for zero bytes.
  return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

namespace {
const char* ecn_name(quic::Ecn e) {
  switch (e) {
    case quic::Ecn::NotEct:
      return "NotEct";
    case quic::Ecn::Ect1:
      return "Ect1";
    case quic::Ecn::Ect0:
      return "Ect0";
    case quic::Ecn::Ce:
      return "Ce";
  }
  return "?";
}
}  // namespace

std::string Datagrams::debug() const {
  std::string out = "Datagrams { ecn: ";
  out += ecn ? std::string("Some(") + ecn_name(*ecn) + ")" : std::string("None");
  out += ", segment_size: ";
  out += segment_size ? "Some(" + std::to_string(*segment_size) + ")" : std::string("None");
  out += ", contents: " + std::to_string(contents.size()) + " bytes }";
  return out;
}

}  // namespace pellok_relay
