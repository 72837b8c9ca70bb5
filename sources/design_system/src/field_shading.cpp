/*
 * Renders two animated fields on the CPU into small images from packed float arguments.
 * shading_size() gives a grid of a quarter of the field's size, and the shaders map pixel centres
 * back to the full size, so positions and radii stay in field units whatever the image size. Work
 * that depends only on the frame, the row or the column is kept out of the inner loops. Nothing is
 * remembered between calls: time comes in as an argument.
 */
#include "design_system/field_shading.hpp"

#include <QSizeF>

#include <algorithm>
#include <cmath>
#include <vector>

namespace design_system {

namespace {

constexpr float tau = 6.28318530718f;

struct Rgb {
  float r = 0, g = 0, b = 0;
  Rgb operator+(Rgb o) const { return {r + o.r, g + o.g, b + o.b}; }
  Rgb operator*(float k) const { return {r * k, g * k, b * k}; }
};

Rgb mix(Rgb a, Rgb b, float k) {
  return a * (1.0f - k) + b * k;
}

// NaN (from arguments no field should get) clamps to the low end.
float clampf(float x, float lo = 0.0f, float hi = 1.0f) {
  // Written as a negated >= because comparisons with NaN are false; x < lo would let NaN through.
  if (!(x >= lo)) return lo;
  return std::min(x, hi);
}

QRgb to_pixel(Rgb c, float alpha = 1.0f) {
  // Clamped before scaling, so an overbright 1.3 becomes 255 instead of overflowing its byte; 0.5
  // gives 127.5, which rounds to 128.
  auto channel = [](float v) { return static_cast<int>(std::lround(clampf(v) * 255.0f)); };
  return qRgba(channel(c.r), channel(c.g), channel(c.b), channel(alpha));
}

bool is_zero(const ShaderArgument& a) {
  return a.values == std::array<float, 4>{};
}

}  // namespace

// Rounds up and keeps at least one pixel a side: a 390 by 10 field gives 98 by 3, and an empty one
// still gives a 1 by 1 image.
QSize shading_size(QSizeF size) {
  return {std::max(1, static_cast<int>(std::ceil(size.width() / 4.0))),
          std::max(1, static_cast<int>(std::ceil(size.height() / 4.0)))};
}

QImage shade_connecting_field(const std::array<ShaderArgument, 14>& a, QSize pixels) {
  QImage image(pixels, QImage::Format_RGB32);
  // At least 1, since w and h are divisors below.
  const float w = std::max(a[0].x(), 1.0f);
  const float h = std::max(a[0].y(), 1.0f);
  const float t = a[1].x();
  // Three units of the argument make a full turn, so the pattern at 3 joins the one at 0 without a
  // jump.
  const float phase = a[2].x() * tau / 3.0f;
  const float height = std::max(a[3].x(), 0.01f);
  const float glow = a[4].x();
  const float scale = a[5].x() * a[6].x();  // fade-in × brightness
  const ShaderArgument& touch = a[7];
  // A finger that is down (lifted at 0) shines fully; a lifted one fades out.
  const float touch_light = is_zero(touch) ? 0.0f
                            : touch.w() == 0.0f ? 1.0f
                                                : std::exp(-std::max(0.0f, t - touch.w()) * 3.0f);
  constexpr float touch_sigma = 60.0f;
  constexpr float touch_reach = 3.5f * touch_sigma;  // beyond it the light is under 1/512

  // Per wave: its centre, radius now and brightness; faint or future waves drop out.
  struct Ring {
    float x, y, radius, brightness;
  };
  std::array<Ring, 6> rings{};
  std::size_t ring_count = 0;
  // Slots 8 to 13 each hold a wave as x, y, start time and strength.
  for (std::size_t k = 8; k < 14; ++k) {
    const ShaderArgument& wave = a[k];
    const float age = t - wave.z();
    if (wave.w() <= 0.0f || age < 0.0f) continue;
    const float brightness = 0.8f * wave.w() * std::exp(-age * 1.2f);
    // A wave of strength 1 drops out just past age 5, where 0.8 * e^-6 is about 0.002; by then its
    // radius has grown to some 1300 field units.
    if (brightness < 1.0f / 512.0f) continue;
    rings[ring_count++] = {wave.x(), wave.y(), age * 260.0f, brightness};
  }
  constexpr float ring_width = 22.0f;
  constexpr float ring_reach = 3.0f * ring_width;  // exp(−9): nothing visible beyond

  const Rgb deep{0.03f, 0.04f, 0.13f};
  const Rgb blue{0.14f, 0.42f, 0.92f};
  const Rgb pale{0.70f, 0.92f, 1.0f};
  const float sx = w / static_cast<float>(pixels.width());
  const float sy = h / static_cast<float>(pixels.height());

  for (int j = 0; j < pixels.height(); ++j) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(j));
    // Samples the middle of the pixel: a height of 100 over 25 rows puts row 0 at y = 2.
    const float y = (static_cast<float>(j) + 0.5f) * sy;
    const float up = 1.0f - y / h;  // 0 at the bottom edge
    // 1 at the bottom edge, falling to 0 where up reaches height. With height 0.5 and up 0.25 it
    // is 0.5, and lift^1.5 is about 0.35.
    const float lift = clampf(1.0f - up / height);
    const float rise = lift * std::sqrt(lift) * glow * 0.6f;  // lift^1.5
    // Shifts the sine sideways by a different amount in each row, so the crests bend instead of
    // standing as straight columns.
    const float row_phase = phase + 1.3f * std::sin(up * 5.0f - phase);
    const float touch_dy = y - touch.y();
    for (int i = 0; i < pixels.width(); ++i) {
      const float x = (static_cast<float>(i) + 0.5f) * sx;
      float value = 0.0f;
      // The bracket swings between 0.55 and 1, so the glow ripples without going out.
      if (rise > 0.0f) value = rise * (0.775f + 0.225f * std::sin(x / w * 7.0f + row_phase));

      float light = 0.0f;
      if (touch_light > 0.0f) {
        const float dx = x - touch.x();
        // A box test on each axis spares the exponential for pixels far from the touch.
        if (std::abs(dx) < touch_reach && std::abs(touch_dy) < touch_reach) {
          light += 0.6f * touch_light * std::exp(-(dx * dx + touch_dy * touch_dy) / (2.0f * touch_sigma * touch_sigma));
        }
      }
      for (std::size_t k = 0; k < ring_count; ++k) {
        const Ring& r = rings[k];
        const float dx = x - r.x;
        const float dy = y - r.y;
        // Distance from the ring's circle, negative inside it; squaring it below makes the light
        // fall off alike on both sides.
        const float off = std::sqrt(dx * dx + dy * dy) - r.radius;
        if (std::abs(off) > ring_reach) continue;
        const float ring = off / ring_width;
        light += r.brightness * std::exp(-ring * ring);
      }
      value += light * 0.5f;

      // Light counts twice: halved within value, which moves the colour from deep to blue, and
      // again as added pale. Value above 1 spills into pale too: value 1.2 and light 0.4 add 0.1 +
      // 0.24 = 0.34 of it.
      Rgb c = mix(deep, blue, clampf(value)) + pale * (std::max(0.0f, value - 1.0f) * 0.5f + light * 0.6f);
      line[i] = to_pixel(c * scale);
    }
  }
  return image;
}

QImage shade_signal_field(const std::array<ShaderArgument, 7>& a, QSize pixels) {
  // This format holds colours not multiplied by their alpha, which is how to_pixel() writes them.
  QImage image(pixels, QImage::Format_ARGB32);
  const float w = std::max(a[0].x(), 1.0f);
  const float h = std::max(a[0].y(), 1.0f);
  const float t = a[1].x();
  const float phase = a[2].x();
  const float intensity = a[3].x();
  const float speed = a[4].x();
  const Rgb fg{a[5].x(), a[5].y(), a[5].z()};
  const Rgb bg{a[6].x(), a[6].y(), a[6].z()};
  const float fg_alpha = a[5].w();
  const float bg_alpha = a[6].w();
  const float flow = t * speed * 0.25f;
  // The floor matters for a negative phase: -5 would give -0.01, and the widths derived from this
  // are divisors.
  const float spread = std::max(0.05f + 0.012f * phase, 0.01f);
  const float sx = w / static_cast<float>(pixels.width());
  const float sy = h / static_cast<float>(pixels.height());

  // The bands' centres depend on the column alone.
  std::vector<std::array<float, 3>> centres(static_cast<std::size_t>(pixels.width()));
  for (int i = 0; i < pixels.width(); ++i) {
    const float u = (static_cast<float>(i) + 0.5f) * sx / w;
    for (int k = 0; k < 3; ++k) {
      const auto fk = static_cast<float>(k);
      // The swing grows with k: band 0 stays within 0.34 to 0.66 of the height, band 2 within 0.26
      // to 0.74.
      centres[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] =
          0.5f + (0.16f + 0.04f * fk) *
                     std::sin(u * (3.0f + fk + phase * 0.5f) + flow * (1.0f + 0.3f * fk) + phase * 1.7f + fk * 2.1f);
    }
  }
  const std::array<float, 3> widths{spread, spread * 1.5f, spread * 2.0f};
  const std::array<float, 3> weights{0.55f, 0.43f, 0.31f};

  for (int j = 0; j < pixels.height(); ++j) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(j));
    const float v = (static_cast<float>(j) + 0.5f) * sy / h;
    for (int i = 0; i < pixels.width(); ++i) {
      const auto& c = centres[static_cast<std::size_t>(i)];
      float band = 0.0f;
      for (std::size_t k = 0; k < 3; ++k) {
        const float d = (v - c[k]) / widths[k];
        if (d * d < 16.0f) band += std::exp(-d * d) * weights[k];  // exp(−16): nothing visible beyond
      }
      const float m = clampf(band * intensity) * fg_alpha;
      // Alpha runs from bg_alpha where there is no band up to 1 at full strength: bg_alpha 0.2 and
      // m 0.5 give 0.6.
      line[i] = to_pixel(mix(bg, fg, m), bg_alpha + (1.0f - bg_alpha) * m);
    }
  }
  return image;
}

}  // namespace design_system
