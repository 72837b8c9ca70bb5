#pragma once
// Containers for sectioned content.
//
// AppForm lays out sections of rows as a grouped form and outlines each
// section with one rounded border it draws itself; AppGroupedList lays out the
// same content as an inset list on a rounded, bordered table surface. Both
// rebuild the caller's sections through AppGroupedListContent: a header stack
// and a footer stack (left-aligned, wrapped labels across the full width, 4 px
// apart, absent when empty) around the section's rows.
//
//   auto* form = new design_system::AppForm([&](design_system::AppContentBuilder& b) {
//     b.section("people").header(title_label).row(alice_row).row(bob_row).footer(note_label);
//     b.section("actions").plain_row(share_button);   // plain: shown as it is, never outlined
//   });
//
// Outlines: every published row (a visible row not marked plain, in a form)
// gives its bounds to its section; all outlines of one form span the same
// horizontal band (the widest extent of all published rows, widened by 10 px
// each side) and each spans its own rows widened by 10 px above and below.
// A section without published rows has no outline. The outlines are drawn by
// one transparent layer raised over the rows: clicks pass through it and it is
// not in the accessible tree. It follows every row move, resize, show, hide
// and layout request.
//
// The grouped look is ours: outlined bands on the base colour, rows inset 10 px,
// separators between rows at foreground alpha 0.08. Rows fill the band's width
// unless they limit their own maximum width; then they keep to the left.
//
// Threads: main thread. The containers own the widgets handed to the builder.

#include <QRectF>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace design_system {

/// appListRowIsPlain: a plain row is shown unchanged and takes no part in the
/// section outline.
void set_list_row_plain(QWidget* row, bool plain = true);
bool list_row_is_plain(const QWidget* row);

/// One declared section. Its identity defaults to "section-<index>".
struct AppSection {
  QString id;
  std::vector<QWidget*> headers;
  std::vector<QWidget*> rows;
  std::vector<QWidget*> footers;
};

class AppSectionBuilder {
 public:
  explicit AppSectionBuilder(AppSection& section) : section_(&section) {}
  AppSectionBuilder& header(QWidget* view);
  AppSectionBuilder& row(QWidget* view);
  /// A row marked plain (set_list_row_plain).
  AppSectionBuilder& plain_row(QWidget* view);
  AppSectionBuilder& footer(QWidget* view);

 private:
  AppSection* section_;
};

/// The content builder handed to a container.
class AppContentBuilder {
 public:
  AppSectionBuilder section(QString id = {});
  std::vector<AppSection> take() { return std::move(sections_); }

 private:
  std::vector<AppSection> sections_;
};

using AppContent = std::function<void(AppContentBuilder&)>;

/// The bounds one section's rows published (AppFormGroupBounds), in order.
struct PublishedRows {
  QString section;
  std::vector<QRectF> rows;
  friend bool operator==(const PublishedRows&, const PublishedRows&) = default;
};

struct SectionOutline {
  QString section;
  QRectF rect;
  friend bool operator==(const SectionOutline&, const SectionOutline&) = default;
};

inline constexpr double section_outline_margin = 10;
inline constexpr double section_outline_corner_radius = 10;

/// The outline rectangles for gathered row bounds: x = left of all rows − 10,
/// width = width of all rows + 20; y and height = the section's rows grown by
/// 10. Sections without rows (or with only null rectangles) get none.
std::vector<SectionOutline> section_outlines(const std::vector<PublishedRows>& gathered);

/// The shared section rebuilder.
class AppGroupedListContent : public QWidget {
 public:
  AppGroupedListContent(bool uses_form_groups, const AppContent& content, QWidget* parent = nullptr);

  bool uses_form_groups() const { return uses_form_groups_; }
  const std::vector<AppSection>& sections() const { return sections_; }
  /// The section's header or footer stack; null when it has none.
  QWidget* header_stack(const QString& section) const;
  QWidget* footer_stack(const QString& section) const;

  /// Bounds of the published rows now, in this widget's coordinates.
  std::vector<PublishedRows> published_rows() const;
  /// The outlines as last computed (recomputed on every row or layout change).
  const std::vector<SectionOutline>& outlines() const { return outlines_; }
  /// The transparent layer that draws them (null when not a form).
  QWidget* outline_layer() const { return layer_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void recompute();
  struct Built {
    QWidget* header = nullptr;
    QWidget* footer = nullptr;
  };
  bool uses_form_groups_;
  std::vector<AppSection> sections_;
  std::vector<Built> built_;
  std::vector<SectionOutline> outlines_;
  QWidget* layer_ = nullptr;
};

/// The form container: a frameless scroll area over the rebuilt sections.
class AppForm : public QScrollArea {
 public:
  explicit AppForm(const AppContent& content, QWidget* parent = nullptr);
  AppGroupedListContent* content() const { return content_; }

 private:
  AppGroupedListContent* content_;
};

/// The list container: the rebuilt sections (never outlined) in a scroll area
/// on the table surface.
class AppGroupedList : public QWidget {
 public:
  explicit AppGroupedList(const AppContent& content, QWidget* parent = nullptr);
  AppGroupedListContent* content() const { return content_; }
  QScrollArea* scroll_area() const { return scroll_; }
  QWidget* surface() const { return surface_; }

 private:
  AppGroupedListContent* content_;
  QScrollArea* scroll_;
  QWidget* surface_;
};

}  // namespace design_system
