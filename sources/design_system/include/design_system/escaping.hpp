#pragma once
// Putting outside text (names, host names, invite texts) into widgets so that
// it shows literally.
//
// - Texts of QAction, QPushButton and QCheckBox treat '&' as a mnemonic marker:
//   pass every such text through menu_text(), fixed texts too.
// - QLabel, QMessageBox and tooltips guess rich text (Qt::AutoText) and would
//   render "<b>" or load "<img>": data goes in as Qt::PlainText (set_plain_text)
//   or, for tooltips, escaped (plain_tool_tip).
// - A name can carry bidi controls that reorder what follows it on screen:
//   isolate() strips them and, when the name has right-to-left characters,
//   wraps it in FIRST STRONG ISOLATE … POP DIRECTIONAL ISOLATE. A name without
//   any cannot reorder the text around it, so it gets no isolates: they draw
//   nothing, but a desktop's usual UI fonts (DejaVu Sans, Cantarell, Liberation
//   Sans) have no glyph for them, and Qt then takes them from a fallback font
//   (Noto Sans) whose taller line makes the name's line taller and moves its
//   baseline.

#include <QString>

#include "design_system/text_styles.hpp"

class QLabel;
class QMessageBox;
class QWidget;

namespace design_system {

/// Doubles every '&' so the text shows as it is and makes no shortcut.
QString menu_text(QStringView text);

/// Strips U+200E, U+200F, U+061C, U+202A–U+202E and U+2066–U+2069, then wraps
/// the result in U+2068 … U+2069 when it holds a character of bidi class R,
/// AL or AN (right-to-left letters, Arabic digits); else returns it as it is.
QString isolate(QStringView name);

/// Sets the label's text as plain text.
void set_plain_text(QLabel* label, const QString& text);
/// A word-wrapped label showing `text` as plain text in `style`, in the
/// secondary text colour when `secondary`.
QLabel* plain_text_label(const QString& text, TextStyle style, bool secondary = false, QWidget* parent = nullptr);
/// Sets the message box's text and informative text as plain text.
void set_plain_text(QMessageBox* box, const QString& text, const QString& informative = {});
/// A tooltip that shows `text` literally (Qt renders tooltips as rich text
/// when they look like it).
QString plain_tool_tip(const QString& text);

}  // namespace design_system
