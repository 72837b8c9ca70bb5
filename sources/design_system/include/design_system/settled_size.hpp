#pragma once
// Reports a view's size only once it has stopped changing: one report per
// pause of 250 ms instead of one per intermediate size.
//
// While the view is shown, one 250 ms kit timer (on the current clock) runs for
// the size last seen; a different size restarts it, the same size does not.
// When it ends, `action` gets that size. Hiding or destroying the view cancels
// it; showing it again starts anew, so a view shown and never resized reports
// its size once, 250 ms after it is shown.
//
// Threads: main thread; `action` runs there. The helper lives as a child of
// `view` and ends with it.

#include <QSizeF>

#include <chrono>
#include <functional>

class QWidget;

namespace design_system {

inline constexpr std::chrono::milliseconds settle_delay{250};

void on_settled_size_change(QWidget* view, std::function<void(QSizeF)> action);

}  // namespace design_system
