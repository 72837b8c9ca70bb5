#pragma once
// The argument list an animated field hands to its colour function: a fixed
// number of arguments, each a pair, a single float, a quadruple or a colour,
// every component a 32-bit float. Unused components are 0, so two lists compare
// equal exactly when the colour function would see the same values.
//
// Plain values; any thread.

#include <array>
#include <ostream>

class QColor;

namespace design_system {

struct ShaderArgument {
  enum class Kind { Pair, Scalar, Quadruple, Colour };

  Kind kind = Kind::Scalar;
  std::array<float, 4> values{};

  static ShaderArgument pair(float x, float y) { return {Kind::Pair, {x, y, 0, 0}}; }
  static ShaderArgument scalar(float x) { return {Kind::Scalar, {x, 0, 0, 0}}; }
  static ShaderArgument quadruple(float x, float y, float z, float w) { return {Kind::Quadruple, {x, y, z, w}}; }
  /// Red, green, blue and alpha in 0…1 (sRGB, not premultiplied).
  static ShaderArgument colour(const QColor& c);

  float x() const { return values[0]; }
  float y() const { return values[1]; }
  float z() const { return values[2]; }
  float w() const { return values[3]; }

  friend bool operator==(const ShaderArgument&, const ShaderArgument&) = default;
};

/// For test failure messages: "pair(1, 2)", "scalar(0.5)", …
std::ostream& operator<<(std::ostream& out, const ShaderArgument& argument);

}  // namespace design_system
