// Prints what one frame of each animated field costs on the CPU (its colour
// function at a quarter of the size, as the views draw it) for a few window
// sizes, beside the frame budget of the connecting field's 120 frames a second.
//
//   bench_field_shading [frames_per_case]   (default 200)

#include <chrono>
#include <cstdio>

#include <QColor>
#include <QSizeF>

#include "bench_support/arguments.hpp"
#include "design_system/connecting_field_model.hpp"
#include "design_system/field_shading.hpp"
#include "design_system/signal_field.hpp"

namespace {

template <typename F>
double milliseconds_per_frame(int frames, F&& frame) {
  unsigned sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) sink ^= frame(i);
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  if (sink == 0x5a5a5a5a) std::puts("");  // keeps the work observable
  return elapsed.count() / frames;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t frame_count = 200;
  if (!bench_support::read_positive_arguments(argc, argv, {{frame_count, 1'000'000}},
                                              "usage: bench_field_shading [frames]   (default 200)"))
    return 2;
  const int frames = static_cast<int>(frame_count);
  design_system::ConnectingFieldModel model(0.4, runtime::WallTime{}, 1.2f);
  // Six waves and a finger down: the most the colour function ever does.
  for (int i = 0; i < 6; ++i) {
    model.drag_changed(QPointF(100 + 60 * i, 200), runtime::WallTime{} + std::chrono::milliseconds(100 * i), false);
    model.drag_ended(QPointF(100 + 60 * i, 200), runtime::WallTime{} + std::chrono::milliseconds(100 * i + 50), false);
  }
  model.drag_changed(QPointF(300, 300), runtime::WallTime{} + std::chrono::seconds(1), false);
  design_system::SignalFieldInputs signal;
  signal.background_color = QColor(0x10, 0x12, 0x1a);
  signal.foreground_color = QColor(0x3b, 0x8e, 0xf5);

  std::printf("frame budget at 120 frames a second: %.2f ms\n", 1000.0 / 120.0);
  for (QSizeF size : {QSizeF(640, 400), QSizeF(1280, 800), QSizeF(2560, 1600)}) {
    const QSize pixels = design_system::shading_size(size);
    const double connecting = milliseconds_per_frame(frames, [&](int i) {
      const auto image = design_system::shade_connecting_field(model.arguments(size, 1.5 + i / 120.0), pixels);
      return static_cast<unsigned>(image.pixel(pixels.width() / 2, pixels.height() / 2));
    });
    const double signal_ms = milliseconds_per_frame(frames, [&](int i) {
      const auto image = design_system::shade_signal_field(
          design_system::signal_field_arguments(size, 1.5 + i / 60.0, signal), pixels);
      return static_cast<unsigned>(image.pixel(pixels.width() / 2, pixels.height() / 2));
    });
    std::printf("connecting field frame %dx%d: %.3f ms\n", static_cast<int>(size.width()),
                static_cast<int>(size.height()), connecting);
    std::printf("signal field frame %dx%d: %.3f ms\n", static_cast<int>(size.width()),
                static_cast<int>(size.height()), signal_ms);
  }
}
