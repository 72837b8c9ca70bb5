#pragma once
// Telling the layouts above a widget that its size hint or its height for a
// width changed. QWidget::updateGeometry does so only for a widget that is
// shown; before its window is first shown the layouts above (and their items'
// caches) would keep answering with the old sizes.
//
// Threads: main thread.

class QWidget;

namespace design_system {

/// updateGeometry() on `widget` and on every ancestor up to its window, and
/// invalidates each of their layouts.
void geometry_changed(QWidget* widget);

}  // namespace design_system
