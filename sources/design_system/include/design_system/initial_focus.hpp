#pragma once
// Gives a chosen field the keyboard focus when a view is shown.
//
// `field` becomes the default focus of its window at once (it gets the focus
// when the window is activated, unless something else takes it first). Each
// time `view` is shown and `is_enabled` is true, one event is posted to the
// main thread; when it runs, `field` takes the focus. So the focus moves one
// turn of the event loop after the first show, not during it, and later focus
// changes by the user are not undone.
//
// Threads: main thread. The helper lives as a child of `view`.

class QWidget;

namespace design_system {

void initial_focus(QWidget* view, QWidget* field, bool is_enabled = true);

}  // namespace design_system
