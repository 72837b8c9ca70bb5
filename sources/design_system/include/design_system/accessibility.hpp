#pragma once
// Keeping decoration out of the accessible tree. Qt lists every child widget of
// a widget as an accessible child; a container of ours that holds decoration
// (an outline layer, a spinner) uses an accessible interface that skips the
// children marked here, or that stands for its children as one element.
//
// Threads: main thread. Call before anything queries the container's
// accessible interface (Qt caches it).

#include <QString>

class QWidget;

namespace design_system {

/// Marks `child` hidden from accessibility; its parent's interface skips it
/// when the parent is a plain QWidget (ours, without a meta-object of its own).
/// Under a parent with a specialised interface the child stays listed.
void hide_from_accessibility(QWidget* child);
bool is_hidden_from_accessibility(const QWidget* widget);

/// How a container appears to assistive technologies.
enum class AccessibleChildren {
  Ignore,   ///< one element with the given label; children are not listed
  Combine,  ///< one element labelled by its label; children are not listed
};

/// Makes `container` one accessible element labelled `label`.
void make_accessibility_element(QWidget* container, AccessibleChildren children, const QString& label);

}  // namespace design_system
