/*
 * Lets widgets publish keyed values, which are found by climbing from a starting widget through
 * its parents. Each publisher carries its own store as a direct child object, while the observers
 * sit in one shared registry. Changed values, a store's destruction and moves of the focus lead to
 * notify(), which hands over no value: observers look up again what they need.
 */
#include "design_system/focused_values.hpp"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QWindow>

#include <map>
#include <memory>
#include <vector>

#include "ui_runtime/main_thread.hpp"

namespace design_system {

namespace {

// What one widget publishes; a child object of the widget, so it goes with it.
class FocusedValueStore final : public QObject {
 public:
  explicit FocusedValueStore(QWidget* owner) : QObject(owner) { setObjectName(QStringLiteral("krFocusedValues")); }
  ~FocusedValueStore() override;
  std::map<const void*, std::any> values;
};

struct Observers {
  std::uint64_t next = 1;
  // Shared ownership lets notify() keep a callable alive while it runs, even if that call erases
  // its entry here.
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> all;
  bool connected = false;
};

Observers& observers() {
  static Observers o;
  return o;
}

void notify() {
  // A snapshot: an observer may end observations, its own included.
  std::vector<std::pair<std::uint64_t, std::weak_ptr<std::function<void()>>>> snapshot;
  for (auto& [id, fn] : observers().all) snapshot.emplace_back(id, fn);
  for (auto& [id, weak] : snapshot) {
    // Skips an observer that an earlier one ended during this round. Ids are handed out by
    // counting up, so a newer observer is not mistaken for it.
    if (!observers().all.contains(id)) continue;
    if (auto fn = weak.lock()) (*fn)();
  }
}

void follow_focus() {
  // Without an application object there is nothing to connect to; connected stays false, so a
  // later registration tries again.
  if (observers().connected || qApp == nullptr) return;
  observers().connected = true;
  QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget*, QWidget*) { notify(); });
  QObject::connect(qApp, &QGuiApplication::focusWindowChanged, qApp, [](QWindow*) { notify(); });
}

FocusedValueStore::~FocusedValueStore() {
  // The widget is half gone now: readers look again once it has gone.
  if (qApp != nullptr) QMetaObject::invokeMethod(qApp, [] { notify(); }, Qt::QueuedConnection);
}

FocusedValueStore* store_of(const QWidget* widget) {
  // A deeper search could return a descendant's store as if it were this widget's own.
  return widget->findChild<FocusedValueStore*>(QStringLiteral("krFocusedValues"), Qt::FindDirectChildrenOnly);
}

}  // namespace

namespace detail {

void publish_focused(QWidget* publisher, const void* key, std::any value, FocusedEquality equal) {
  if (!ui_runtime::check_main_thread("publish_focused_value") || publisher == nullptr) return;
  FocusedValueStore* store = store_of(publisher);
  if (store == nullptr) store = new FocusedValueStore(publisher);
  auto it = store->values.find(key);
  // An equal value notifies nobody; without an equality function each publish does.
  if (it != store->values.end() && equal != nullptr && equal(it->second, value)) return;
  store->values[key] = std::move(value);
  notify();
}

void remove_focused(QWidget* publisher, const void* key) {
  if (!ui_runtime::check_main_thread("remove_focused_value") || publisher == nullptr) return;
  FocusedValueStore* store = store_of(publisher);
  if (store == nullptr || store->values.erase(key) == 0) return;
  notify();
}

// The result points into the publisher's store: it holds until the key is removed or the publisher
// is destroyed. Null means not found, or called off the main thread.
const std::any* find_focused(const QWidget* start, const void* key) {
  if (!ui_runtime::check_main_thread("focused_value")) return nullptr;
  for (const QWidget* w = start; w != nullptr; w = w->parentWidget()) {
    const FocusedValueStore* store = store_of(w);
    if (store == nullptr) continue;
    auto it = store->values.find(key);
    if (it != store->values.end()) return &it->second;
  }
  return nullptr;
}

void focused_values_changed() {
  if (ui_runtime::check_main_thread("focused_values_changed")) notify();
}

QWidget* focus_start() {
  // With no focused widget the climb starts at the active window, which may itself be null.
  if (QWidget* focus = QApplication::focusWidget()) return focus;
  return QApplication::activeWindow();
}

}  // namespace detail

FocusedValuesObservation::~FocusedValuesObservation() {
  if (id_ != 0) observers().all.erase(id_);
}

FocusedValuesObservation& FocusedValuesObservation::operator=(FocusedValuesObservation&& other) noexcept {
  if (this != &other) {
    // The observation held so far ends here. Zeroing the other's id below keeps its destructor
    // from ending the one just taken over.
    if (id_ != 0) observers().all.erase(id_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

FocusedValuesObservation on_focused_values_change(std::function<void()> observer) {
  ui_runtime::check_main_thread("on_focused_values_change");
  follow_focus();
  const auto id = observers().next++;
  observers().all.emplace(id, std::make_shared<std::function<void()>>(std::move(observer)));
  return FocusedValuesObservation(id);
}

}  // namespace design_system
