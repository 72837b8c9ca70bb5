#include "design_system/escaping.hpp"

#include <algorithm>

#include <QLabel>
#include <QMessageBox>

#include "design_system/palette.hpp"

namespace design_system {

namespace {

bool is_bidi_control(char16_t c) {
  return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Laid out right to left, or pulling the neutrals and digits beside it that way: a character of
// bidi class R (Hebrew), AL (Arabic letters) or AN (Arabic digits).
bool is_right_to_left(char32_t c) {
  const auto d = QChar::direction(c);
  return d == QChar::DirR || d == QChar::DirAL || d == QChar::DirAN;
}

}  // namespace

QString menu_text(QStringView text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    out.append(c);
    if (c == u'&') out.append(c);
  }
  return out;
}

QString isolate(QStringView name) {
  QString out;
  out.reserve(name.size() + 2);
  for (QChar c : name) {
    if (!is_bidi_control(c.unicode())) out.append(c);
  }
  const auto code_points = out.toUcs4();
  if (std::none_of(code_points.begin(), code_points.end(), is_right_to_left)) return out;
  out.prepend(QChar(0x2068));
  out.append(QChar(0x2069));
  return out;
}

void set_plain_text(QLabel* label, const QString& text) {
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
}

QLabel* plain_text_label(const QString& text, TextStyle style, bool secondary, QWidget* parent) {
  auto* label = new QLabel(parent);
  set_plain_text(label, text);
  label->setFont(font(style));
  label->setWordWrap(true);
  if (secondary) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, AppSecondaryTextStyle().resolve(label));
    label->setPalette(p);
  }
  return label;
}

void set_plain_text(QMessageBox* box, const QString& text, const QString& informative) {
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  if (!informative.isEmpty()) {
    box->setInformativeText(informative);
    // The informative label has no format setter of its own: it follows the
    // text format only for the texts given after setTextFormat.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
      set_plain_text(label, informative);
    }
  }
}

QString plain_tool_tip(const QString& text) {
  QString escaped = text.toHtmlEscaped();
  escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
  return QLatin1String("<qt>") + escaped + QLatin1String("</qt>");
}

}  // namespace design_system
