#pragma once
// Our colour functions for the two animated fields, drawn on the CPU. Each is a
// pure function of the field's argument list (shader_arguments.hpp) and the
// incoming colour: the same arguments always give the same pixels. The views
// draw them into an image a quarter of their size and scale it up smoothly, so
// a field costs a sixteenth of its pixels per frame.
//
// "connectingField" (fourteen arguments: size, t, pattern phase, level height,
// level glow, fade-in, brightness, touch, six waves) draws on the incoming black:
// - a glow rising from the bottom edge to the height `level height` (argument 4,
//   0.5 … 0.95 of the field) whose strength is `level glow` (argument 5),
//   rippled by slow bands that move with the pattern phase (argument 3, one
//   cycle per 3);
// - a soft light under a finger that is down, fading within a second after it
//   lifts (argument 8);
// - one ring per wave, widening at 260 px a second from where it was sent and
//   fading as it goes, as bright as its strength (arguments 9 to 14);
// - coloured from deep indigo through blue to a pale cyan, the whole scaled by
//   the fade-in (argument 6) and the brightness (argument 7).
// Zero quadruples (no touch, no wave) add nothing.
//
// "signalField" (seven arguments: size, t, phase, intensity, speed, foreground,
// background) draws three soft horizontal bands that undulate across the field;
// time moves them at `speed`, the phase changes their shape and spread, and the
// intensity sets how much of the foreground colour they mix into the background.
// A field at intensity 0 is the background alone.
//
// Threads: any (QImage only, no widgets).

#include <QImage>
#include <QSize>

#include <array>

#include "design_system/shader_arguments.hpp"

namespace design_system {

/// The connecting field at `pixels` (the image size; positions are mapped back
/// to the field's own size, argument 1).
QImage shade_connecting_field(const std::array<ShaderArgument, 14>& arguments, QSize pixels);

/// The signal field at `pixels`, over its background (argument 7).
QImage shade_signal_field(const std::array<ShaderArgument, 7>& arguments, QSize pixels);

/// The image size a field of `size` is shaded at: a quarter, at least 1 × 1.
QSize shading_size(QSizeF size);

}  // namespace design_system
