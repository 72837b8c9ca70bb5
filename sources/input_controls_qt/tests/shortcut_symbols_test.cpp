// The Mac and Windows shortcut buttons name their symbols by text; each name
// must have artwork in the design system's bundle, or the button would show the
// empty square that stands for an unknown symbol.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "design_system/symbols.hpp"
#include "diagnostics/issue.hpp"
#include "input_controls/input_bar_item.hpp"
#include "ui_test_support/application.hpp"

namespace {

using namespace input_controls;

std::vector<std::string_view> shortcut_symbols() {
  std::vector<std::string_view> names;
  for (MacShortcut s : kAllMacShortcuts) names.push_back(systemImage(s));
  for (WindowsShortcut s : kAllWindowsShortcuts) names.push_back(systemImage(s));
  return names;
}

QString q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The share of the image's pixels that the symbol covers.
double coverage(const QImage& image) {
  int drawn = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) drawn += image.pixelColor(x, y).alpha() > 0 ? 1 : 0;
  }
  return static_cast<double>(drawn) / (image.width() * image.height());
}

TEST(ShortcutSymbols, EveryShortcutSymbolIsBundledAndDraws) {
  ui_test_support::application();
  diagnostics::IssueCapture issues;
  std::set<QString> distinct;
  for (std::string_view name : shortcut_symbols()) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(design_system::has_symbol(q(name)));
    const QImage image = design_system::render_symbol(q(name), 24, Qt::black, 2.0);
    // Our artwork covers a fifth or more of its square; the stand-in outline
    // for an unknown name about an eighth.
    EXPECT_GT(coverage(image), 0.15);
    distinct.insert(q(name));
  }
  EXPECT_EQ(issues.count(), 0u) << (issues.count() > 0 ? issues.messages().front() : std::string());
  // Shared symbols (spotlight and search, the two showDesktop cases, mission
  // control and task view) are one file each.
  EXPECT_EQ(distinct.size(), 9u);
}

TEST(ShortcutSymbols, IconsOfTheShortcutsDifferFromEachOther) {
  ui_test_support::application();
  // Two names drawn alike would mean a copied file standing in for a symbol.
  std::set<std::string_view> names;
  for (std::string_view name : shortcut_symbols()) names.insert(name);
  std::vector<QImage> images;
  for (std::string_view name : names) images.push_back(design_system::render_symbol(q(name), 24, Qt::black));
  for (std::size_t i = 0; i < images.size(); ++i) {
    for (std::size_t j = i + 1; j < images.size(); ++j) EXPECT_NE(images[i], images[j]) << i << " and " << j;
  }
}

}  // namespace
