// The fonts the tests draw and measure with are the pinned ones (ui_test_support's fonts.conf),
// whatever fonts the machine has: a desktop's fonts would move every measured height and
// reference pixel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

#include "ui_test_support/application.hpp"

namespace {

TEST(PinnedFontsTest, OnlyTheDejaVuCoreFamiliesTakePart) {
  ui_test_support::application();
  // Besides them, fontconfig's generic names, which resolve to them.
  QStringList families;
  for (const QString& family : QFontDatabase::families()) {
    if (family.startsWith("DejaVu")) {
      families << family;
    } else {
      EXPECT_TRUE(QFontInfo(QFont(family)).family().startsWith("DejaVu")) << family.toStdString();
    }
  }
  families.sort();
  EXPECT_EQ(families.join(", ").toStdString(), "DejaVu Sans, DejaVu Sans Mono, DejaVu Serif");
  EXPECT_EQ(QFontInfo(QApplication::font()).family().toStdString(), "DejaVu Sans");
  EXPECT_EQ(QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family().toStdString(),
            "DejaVu Sans Mono");
}

}  // namespace
