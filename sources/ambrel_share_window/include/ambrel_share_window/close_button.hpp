#pragma once
// The close button of the share window's views: the "xmark" symbol in a round
// borderless button named "Close", kept in the top trailing corner of its view
// (place_close_button() from the view's resizeEvent), with Escape bound to it.
//
// Threads: main thread.

#include <QToolButton>

namespace ambrel_share_window {

/// A close button on `view`, with Escape (anywhere in `view`'s window) clicking it.
QToolButton* make_close_button(QWidget* view);

/// Moves `button` to its view's top trailing corner, above the view's other children.
void place_close_button(QToolButton* button);

}  // namespace ambrel_share_window
