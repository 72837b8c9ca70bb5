// What the engine's tests do with engine buffers, as the application does:
// make argument buffers, read and hand back result buffers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ambrel_core/ffi.h"
#include "records.hpp"

namespace ambrel_core::test {

/// A new engine buffer holding `bytes`.
inline EngineBuffer buffer_of(const Bytes& bytes) {
  EngineCallStatus st{};
  auto b = ambrel_core_buffer_from_bytes({static_cast<int32_t>(bytes.size()), bytes.data()}, &st);
  EXPECT_EQ(st.code, 0);
  return b;
}

/// A new engine buffer holding a text's bytes, as a text argument is passed.
inline EngineBuffer text_buffer(const std::string& text) {
  return buffer_of(Bytes(text.begin(), text.end()));
}

/// A byte string with its 32-bit count. Sized once and filled in place, not
/// grown from a brace list: docs/compiler-notes.md, "`-Warray-bounds` on
/// `vector::insert` of a range after a few `push_back`s".
inline Bytes counted(const Bytes& b) {
  Bytes out(4 + b.size());
  out[2] = static_cast<std::uint8_t>(b.size() >> 8);
  out[3] = static_cast<std::uint8_t>(b.size());
  std::copy(b.begin(), b.end(), out.begin() + 4);
  return out;
}

/// The bytes of a buffer the engine returned, which is handed back.
inline Bytes take(EngineBuffer b) {
  Bytes out(b.data, b.data + b.length);
  EngineCallStatus st{};
  ambrel_core_buffer_free(b, &st);
  EXPECT_EQ(st.code, 0);
  return out;
}

inline std::string text_of(EngineBuffer b) {
  const auto bytes = take(b);
  return std::string(bytes.begin(), bytes.end());
}

/// A continuation that records its poll codes in the vector<int> its data points to.
inline void record_code(uint64_t data, int8_t code) {
  reinterpret_cast<std::vector<int>*>(data)->push_back(code);
}

}  // namespace ambrel_core::test
