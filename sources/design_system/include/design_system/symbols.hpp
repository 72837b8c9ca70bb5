#pragma once
// Symbols: monochrome SVGs of our own, kept in a Qt resource and recoloured when
// drawn, so one file serves light, dark and the tray. Names are the product's
// symbol names ("lock.shield", "macbook", "point.3.connected.trianglepath.dotted").
// An unknown name draws an empty square and reports an issue.
//
// AppSymbol names the symbols of the product's recurring commands.
//
// Threads: rendering and SymbolView on the main thread (QGuiApplication must
// exist); AppSymbol values anywhere.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QStringList>
#include <QWidget>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace design_system {

enum class AppSymbol {
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  ArrowUp,
  Copy,
  DeleteBackward,
  History,
  Keyboard,
  KeyboardDismiss,
  KeyboardSecureInput,
  Paste,
  Search,
  Security,
  Settings,
  Terminal,
  Connections,
  RemoteDesktop,
};

inline constexpr std::size_t app_symbol_count = 17;

/// Every case in declaration order.
const std::array<AppSymbol, app_symbol_count>& all_app_symbols();
/// The symbol name of a case ("arrow.down" … "display").
std::string_view raw_value(AppSymbol symbol);
/// The case whose raw value is exactly `raw` (case-sensitive, whole text).
std::optional<AppSymbol> app_symbol_from_raw(std::string_view raw);

/// Every symbol name we have artwork for, sorted.
QStringList symbol_names();
bool has_symbol(const QString& name);

/// The symbol drawn in `color`, `logical_size` device-independent pixels square
/// at `device_pixel_ratio` (the image carries that ratio).
QImage render_symbol(const QString& name, int logical_size, const QColor& color, qreal device_pixel_ratio = 1.0);
/// An icon of the symbol in `color`, rendered at each size Qt asks for.
QIcon symbol_icon(const QString& name, const QColor& color);

/// Shows one symbol, in the palette's text colour unless given a colour.
class SymbolView : public QWidget {
 public:
  explicit SymbolView(QString name, int logical_size = 16, QWidget* parent = nullptr);
  void set_symbol(QString name);
  const QString& symbol() const { return name_; }
  /// An explicit colour; an invalid colour follows the palette again.
  void set_color(QColor color);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  int size_;
  QColor color_;
};

}  // namespace design_system

template <>
struct std::hash<design_system::AppSymbol> {
  std::size_t operator()(design_system::AppSymbol s) const noexcept {
    return std::hash<std::string_view>{}(design_system::raw_value(s));
  }
};
