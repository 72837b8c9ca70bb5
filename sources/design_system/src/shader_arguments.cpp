/*
 * Packs colours into tagged shader arguments and prints arguments as their kind followed by the
 * components that kind uses.
 */
#include "design_system/shader_arguments.hpp"

#include <QColor>

namespace design_system {

ShaderArgument ShaderArgument::colour(const QColor& c) {
  // Converting first means an HSV or CMYK colour is stored as red, green, blue and alpha too.
  const QColor rgb = c.toRgb();
  return {Kind::Colour, {rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF()}};
}

std::ostream& operator<<(std::ostream& out, const ShaderArgument& a) {
  switch (a.kind) {
    case ShaderArgument::Kind::Pair: return out << "pair(" << a.x() << ", " << a.y() << ")";
    case ShaderArgument::Kind::Scalar: return out << "scalar(" << a.x() << ")";
    case ShaderArgument::Kind::Quadruple:
      return out << "quadruple(" << a.x() << ", " << a.y() << ", " << a.z() << ", " << a.w() << ")";
    // Colours and quadruples both print four numbers, so only the word in front tells them apart.
    case ShaderArgument::Kind::Colour:
      return out << "colour(" << a.x() << ", " << a.y() << ", " << a.z() << ", " << a.w() << ")";
  }
  return out;
}

}  // namespace design_system
