/*
 * Draws named SVG symbols from a compiled-in resource, tinted in a given colour at a given size
 * and pixel ratio. Icons and SymbolView both end in render_symbol(), which fetches a cached
 * renderer, draws the artwork and recolours it. A name without usable artwork is reported and
 * drawn as an empty box. AppSymbol values and their raw names are linked purely by position in one
 * table.
 */
#include "design_system/symbols.hpp"

#include <QDir>
#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QSvgRenderer>

#include <map>
#include <memory>
#include <string>

#include "diagnostics/issue.hpp"
#include "ui_runtime/main_thread.hpp"

// The resource is compiled into this static library: it must be registered by name.
static void init_symbol_resources() {
  // The macro cannot be used inside a namespace, which is why this function stands outside
  // design_system.
  Q_INIT_RESOURCE(symbols);
}

namespace design_system {

namespace {

// The order must match the AppSymbol enumerators, whose values index this table. A missing entry
// at the end would still compile and leave an empty name.
constexpr std::array<std::string_view, app_symbol_count> raw_values{
    "arrow.down",
    "arrow.left",
    "arrow.right",
    "arrow.up",
    "doc.on.doc",
    "delete.left",
    "clock.arrow.circlepath",
    "keyboard",
    "keyboard.chevron.compact.down",
    "lock.fill",
    "doc.on.clipboard",
    "magnifyingglass",
    "lock.shield",
    "gearshape",
    "terminal",
    "rectangle.connected.to.line.below",
    "display",
};

const QString& resource_prefix() {
  // Resource paths are all built from this prefix, so the resource is registered once, before the
  // first lookup.
  static const QString prefix = [] {
    init_symbol_resources();
    return QStringLiteral(":/design_system/symbols/");
  }();
  return prefix;
}

// Parsed renderers, kept for the life of the process (main thread only).
QSvgRenderer* renderer_for(const QString& name) {
  static std::map<QString, std::unique_ptr<QSvgRenderer>> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second.get();
  const QString path = resource_prefix() + name + QStringLiteral(".svg");
  // Stays null when the file is absent or does not parse. The null is cached as well, so a bad
  // name costs only one file lookup.
  std::unique_ptr<QSvgRenderer> renderer;
  if (QFile::exists(path)) {
    renderer = std::make_unique<QSvgRenderer>(path);
    if (!renderer->isValid()) renderer.reset();
  }
  return cache.emplace(name, std::move(renderer)).first->second.get();
}

void draw_missing(QPainter& p, int size, const QColor& color) {
  QPen pen(color);
  pen.setWidthF(1.0);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // At size 16 the inset is 2.5 and the box 11 wide; the extra half puts the 1-wide line on whole
  // pixels at a ratio of 1.
  const qreal inset = size / 8.0 + 0.5;
  p.drawRect(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
}

// Stores only a name and a colour and renders on request, so one icon stays sharp at different
// sizes and pixel ratios.
class SymbolIconEngine final : public QIconEngine {
 public:
  SymbolIconEngine(QString name, QColor color) : name_(std::move(name)), color_(std::move(color)) {}
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    QColor c = color_;
    if (mode == QIcon::Disabled) c.setAlphaF(c.alphaF() * 0.4f);
    // Symbols are square: a 24 by 16 rectangle gets a 16-wide image at its top left.
    const int side = std::min(rect.width(), rect.height());
    const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    const QImage image = render_symbol(name_, side, c, ratio);
    painter->drawImage(QRect(rect.topLeft(), QSize(side, side)), image);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(&p, QRect(QPoint(0, 0), size), mode, state);
    return pm;
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    // The disabled alpha is the same 40 percent as in paint(), in whole numbers: 255 becomes 102.
    QImage image = render_symbol(name_, std::min(size.width(), size.height()),
                                 mode == QIcon::Disabled ? QColor(color_.red(), color_.green(), color_.blue(), color_.alpha() * 2 / 5) : color_,
                                 scale);
    (void)state;
    return QPixmap::fromImage(std::move(image));
  }
  QIconEngine* clone() const override { return new SymbolIconEngine(name_, color_); }

 private:
  QString name_;
  QColor color_;
};

}  // namespace

const std::array<AppSymbol, app_symbol_count>& all_app_symbols() {
  static const std::array<AppSymbol, app_symbol_count> all = [] {
    std::array<AppSymbol, app_symbol_count> a{};
    // Relies on the enumerators running from 0 without gaps.
    for (std::size_t i = 0; i < app_symbol_count; ++i) a[i] = static_cast<AppSymbol>(i);
    return a;
  }();
  return all;
}

std::string_view raw_value(AppSymbol symbol) {
  return raw_values[static_cast<std::size_t>(symbol)];
}

std::optional<AppSymbol> app_symbol_from_raw(std::string_view raw) {
  for (std::size_t i = 0; i < app_symbol_count; ++i) {
    if (raw_values[i] == raw) return static_cast<AppSymbol>(i);
  }
  return std::nullopt;
}

QStringList symbol_names() {
  QStringList names;
  for (const QString& file : QDir(resource_prefix()).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name)) {
    // Drops the four characters of ".svg".
    names.append(file.chopped(4));
  }
  return names;
}

bool has_symbol(const QString& name) {
  // Tests only that the file exists; one that does not parse still renders as the empty box.
  return QFile::exists(resource_prefix() + name + QStringLiteral(".svg"));
}

QImage render_symbol(const QString& name, int logical_size, const QColor& color, qreal device_pixel_ratio) {
  ui_runtime::check_main_thread("render_symbol");
  // A size of 16 at ratio 1.5 gives 24 pixels. The minimum of 1 keeps the image valid for a size
  // of zero.
  const int pixels = std::max(1, qRound(logical_size * device_pixel_ratio));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // Must be set before the painter is opened, so that the drawing below can use logical units.
  image.setDevicePixelRatio(device_pixel_ratio);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QSvgRenderer* renderer = renderer_for(name);
  if (renderer == nullptr) {
    // Reported on each render of such a name, not just the first.
    diagnostics::report_issue("Unknown symbol \"" + name.toStdString() + "\"");
    draw_missing(p, logical_size, color);
    return image;
  }
  // The artwork is black on transparent: draw it, then keep its coverage and
  // replace its colour.
  renderer->render(&p, QRectF(0, 0, logical_size, logical_size));
  // SourceIn multiplies the new colour by the alpha already drawn, so a translucent colour also
  // thins the symbol.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(QRectF(0, 0, logical_size, logical_size), color);
  return image;
}

QIcon symbol_icon(const QString& name, const QColor& color) {
  // QIcon takes ownership of the engine.
  return QIcon(new SymbolIconEngine(name, color));
}

SymbolView::SymbolView(QString name, int logical_size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(logical_size) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::set_symbol(QString name) {
  name_ = std::move(name);
  update();
}

void SymbolView::set_color(QColor color) {
  color_ = std::move(color);
  update();
}

QSize SymbolView::sizeHint() const {
  return {size_, size_};
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // An invalid color_ means the palette's text colour, read at each paint so that it follows
  // palette changes.
  const QColor c = color_.isValid() ? color_ : palette().color(QPalette::WindowText);
  const QImage image = render_symbol(name_, size_, c, devicePixelRatioF());
  // Centres the symbol when the widget is larger than it, and shifts it evenly past the edges when
  // smaller.
  p.drawImage(QPointF((width() - size_) / 2.0, (height() - size_) / 2.0), image);
}

}  // namespace design_system
