/*
 * Shapes what assistive tools see of a widget tree by means of dynamic properties set on the
 * widgets. Hiding a child also flags its plain parent, and an element mark turns a container into
 * a leaf that speaks for its children. Both calls first install a factory, which reads these
 * properties when Qt asks for an interface and answers with a FilteringAccessible. That interface
 * rebuilds its child list from the live widget on each query, so children added later need no
 * bookkeeping.
 */
#include "design_system/accessibility.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace design_system {

namespace {

constexpr const char* hidden_property = "krAccessibilityHidden";
constexpr const char* filters_property = "krAccessibilityFiltersChildren";
constexpr const char* element_property = "krAccessibilityElement";

QList<QWidget*> listed_children(const QWidget* widget) {
  QList<QWidget*> out;
  for (QObject* o : widget->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (w == nullptr || w->isWindow() || is_hidden_from_accessibility(w)) continue;
    out.append(w);
  }
  return out;
}

// A plain widget whose decoration children are skipped, or which stands as one
// element for its children.
class FilteringAccessible final : public QAccessibleWidget {
 public:
  explicit FilteringAccessible(QWidget* w)
      : QAccessibleWidget(w, w->property(element_property).isValid() ? QAccessible::StaticText : QAccessible::Client) {}

  int childCount() const override {
    if (is_element()) return 0;
    return static_cast<int>(listed_children(widget()).size());
  }
  QAccessibleInterface* child(int index) const override {
    if (is_element()) return nullptr;
    const auto children = listed_children(widget());
    // A window parented to this widget is a top-level surface of its own, so it is not listed as
    // content here.
    if (index < 0 || index >= children.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(children.at(index));
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (is_element() || child == nullptr) return -1;
    // An object that is no widget casts to null, which the list never holds, so it gets -1 just as
    // a hidden child does.
    return static_cast<int>(listed_children(widget()).indexOf(qobject_cast<QWidget*>(child->object())));
  }
  QString text(QAccessible::Text t) const override {
    if (is_element() && t == QAccessible::Name) return widget()->accessibleName();
    return QAccessibleWidget::text(t);
  }

 private:
  bool is_element() const { return widget()->property(element_property).isValid(); }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (w == nullptr) return nullptr;
  // Null declines the object and leaves it to Qt's other factories. The element mark is tested for
  // being set, not for its value, since it holds an enum as an int and 0 counts too.
  if (!w->property(filters_property).toBool() && !w->property(element_property).isValid()) return nullptr;
  return new FilteringAccessible(w);
}

void install_factory() {
  static const bool installed = [] {
    QAccessible::installFactory(&factory);
    return true;
  }();
  (void)installed;
}

}  // namespace

void hide_from_accessibility(QWidget* child) {
  install_factory();
  child->setProperty(hidden_property, true);
  // Only a plain widget's interface is replaced: a specialised one (a scroll
  // area's, a button's) would lose what it adds.
  QWidget* parent = child->parentWidget();
  // The comparison is exact: a QFrame parent has its own meta-object and fails it. The parent is
  // looked up at the time of the call, so a child that moves must be hidden again.
  if (parent != nullptr && parent->metaObject() == &QWidget::staticMetaObject) {
    parent->setProperty(filters_property, true);
  }
}

bool is_hidden_from_accessibility(const QWidget* widget) {
  return widget->property(hidden_property).toBool();
}

void make_accessibility_element(QWidget* container, AccessibleChildren children, const QString& label) {
  install_factory();
  container->setProperty(element_property, static_cast<int>(children));
  container->setAccessibleName(label);
}

}  // namespace design_system
