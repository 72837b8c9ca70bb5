#include "design_system/field_shading.hpp"

#include <QSizeF>

#include <algorithm>
#include <cmath>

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

float clampf(float x, float lo = 0.0f, float hi = 1.0f) {
  return std::clamp(x, lo, hi);
}

QRgb to_pixel(Rgb c, float alpha = 1.0f) {
  auto channel = [](float v) { return static_cast<int>(std::lround(clampf(v) * 255.0f)); };
  return qRgba(channel(c.r), channel(c.g), channel(c.b), channel(alpha));
}

bool is_zero(const ShaderArgument& a) {
  return a.values == std::array<float, 4>{};
}

}  // namespace

QSize shading_size(QSizeF size) {
  return {std::max(1, static_cast<int>(std::ceil(size.width() / 4.0))),
          std::max(1, static_cast<int>(std::ceil(size.height() / 4.0)))};
}

QImage shade_connecting_field(const std::array<ShaderArgument, 14>& a, QSize pixels) {
  QImage image(pixels, QImage::Format_RGB32);
  const float w = std::max(a[0].x(), 1.0f);
  const float h = std::max(a[0].y(), 1.0f);
  const float t = a[1].x();
  const float phase = a[2].x() * tau / 3.0f;
  const float height = a[3].x();
  const float glow = a[4].x();
  const float fade = a[5].x();
  const float brightness = a[6].x();
  const ShaderArgument& touch = a[7];
  const bool touching = !is_zero(touch);
  // A finger that is down (lifted at 0) shines fully; a lifted one fades out.
  const float touch_light =
      !touching ? 0.0f : (touch.w() == 0.0f ? 1.0f : std::exp(-std::max(0.0f, t - touch.w()) * 3.0f));

  const Rgb deep{0.03f, 0.04f, 0.13f};
  const Rgb blue{0.14f, 0.42f, 0.92f};
  const Rgb pale{0.70f, 0.92f, 1.0f};
  const float sx = w / static_cast<float>(pixels.width());
  const float sy = h / static_cast<float>(pixels.height());

  for (int j = 0; j < pixels.height(); ++j) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(j));
    const float y = (static_cast<float>(j) + 0.5f) * sy;
    const float up = 1.0f - y / h;  // 0 at the bottom edge
    for (int i = 0; i < pixels.width(); ++i) {
      const float x = (static_cast<float>(i) + 0.5f) * sx;
      const float u = x / w;
      const float bands = 0.5f + 0.5f * std::sin(u * 7.0f + phase + 1.3f * std::sin(up * 5.0f - phase));
      const float rise = std::pow(clampf(1.0f - up / std::max(height, 0.01f)), 1.5f);
      float value = rise * (0.55f + 0.45f * bands) * glow * 0.6f;

      float light = 0.0f;
      if (touch_light > 0.0f) {
        const float dx = x - touch.x();
        const float dy = y - touch.y();
        light += 0.6f * touch_light * std::exp(-(dx * dx + dy * dy) / (2.0f * 60.0f * 60.0f));
      }
      for (std::size_t k = 8; k < 14; ++k) {
        const ShaderArgument& wave = a[k];
        if (wave.w() <= 0.0f) continue;
        const float age = t - wave.z();
        if (age < 0.0f) continue;
        const float dx = x - wave.x();
        const float dy = y - wave.y();
        const float ring = (std::sqrt(dx * dx + dy * dy) - age * 260.0f) / 22.0f;
        light += 0.8f * wave.w() * std::exp(-ring * ring) * std::exp(-age * 1.2f);
      }
      value += light * 0.5f;

      Rgb c = mix(deep, blue, clampf(value)) + pale * (std::max(0.0f, value - 1.0f) * 0.5f + light * 0.6f);
      line[i] = to_pixel(c * (fade * brightness));
    }
  }
  return image;
}

QImage shade_signal_field(const std::array<ShaderArgument, 7>& a, QSize pixels) {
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
  const float spread = 0.05f + 0.012f * phase;
  const float sx = w / static_cast<float>(pixels.width());
  const float sy = h / static_cast<float>(pixels.height());

  for (int j = 0; j < pixels.height(); ++j) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(j));
    const float v = (static_cast<float>(j) + 0.5f) * sy / h;
    for (int i = 0; i < pixels.width(); ++i) {
      const float u = (static_cast<float>(i) + 0.5f) * sx / w;
      float band = 0.0f;
      for (int k = 0; k < 3; ++k) {
        const auto fk = static_cast<float>(k);
        const float centre = 0.5f + (0.16f + 0.04f * fk) *
                                        std::sin(u * (3.0f + fk + phase * 0.5f) + flow * (1.0f + 0.3f * fk) +
                                                 phase * 1.7f + fk * 2.1f);
        const float d = (v - centre) / (spread * (1.0f + 0.5f * fk));
        band += std::exp(-d * d) * (0.55f - 0.12f * fk);
      }
      const float m = clampf(band * intensity) * fg_alpha;
      line[i] = to_pixel(mix(bg, fg, m), bg_alpha + (1.0f - bg_alpha) * m);
    }
  }
  return image;
}

}  // namespace design_system
