// Pure values: model symbols, symbol names, resize values, palette, text styles,
// spinner phase and escaping.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "design_system/activity_indicator.hpp"
#include "design_system/escaping.hpp"
#include "design_system/mac_symbol.hpp"
#include "design_system/palette.hpp"
#include "design_system/symbols.hpp"
#include "design_system/text_styles.hpp"
#include "design_system/window_values.hpp"
#include "ui_test_support/application.hpp"

namespace {

using namespace design_system;
using namespace std::chrono_literals;

// mac_symbol asks the resolver first. An answer is matched in place of the model code, and with no
// answer the code itself is matched. Matching ignores case, as the MACBOOKAIR row shows, and a
// model that is absent, empty or unmatched falls back to desktopcomputer.
TEST(MacSymbol, ModelCodesAndResolvedIdentifiers) {
  struct Case {
    std::optional<std::string_view> model;
    // nullopt means no answer, so such a row tests matching on the raw code.
    std::optional<std::string> resolved;  // what the registry stand-in answers
    std::string_view symbol;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "desktopcomputer"},
      {"", std::nullopt, "desktopcomputer"},
      {"MacBookPro11,1", std::nullopt, "macbook"},
      {"MACBOOKAIR", std::nullopt, "macbook"},
      {"Macmini8,1", std::nullopt, "macmini"},
      {"MacPro7,1", std::nullopt, "macpro.gen3"},
      {"Mac13,1", std::nullopt, "desktopcomputer"},
      {"ThinkPad X1", std::nullopt, "desktopcomputer"},
      {"MacStudio", std::nullopt, "desktopcomputer"},  // no bare row for it
      {"Mac14,13", "com.apple.macstudio-2022", "macstudio"},
      {"Mac15,3", "com.apple.macbookpro-14-late-2023", "macbook"},
      {"Mac14,8", "COM.APPLE.MACPRO-2023", "macpro.gen3"},
      {"iMac21,1", "com.apple.macmini", "macmini"},  // the identifier replaces the code
      {"Macmini9,1", "com.apple.imac-2021", "desktopcomputer"},
  };
  for (const auto& c : cases) {
    // The argument is ignored, so the row alone decides the answer. Capturing c by reference is
    // enough because the lambda is used only within this pass of the loop.
    auto resolver = [&](std::string_view) { return c.resolved; };
    EXPECT_EQ(mac_symbol(c.model, resolver), c.symbol) << (c.model ? std::string(*c.model) : "<none>");
  }
  // The Linux stand-in resolves nothing: the code itself is matched.
  EXPECT_EQ(resolve_device_model("MacBookPro11,1"), std::nullopt);
  EXPECT_EQ(mac_symbol("MacBookPro11,1"), "macbook");
  EXPECT_EQ(mac_symbol(std::nullopt), "desktopcomputer");
}

TEST(AppSymbolValues, RawValuesRoundTripAndNearMissesGiveNoCase) {
  // Rows must stay in enum order: the loop compares the row index with the enumerator's number and
  // with its place in all_app_symbols(). A new symbol needs its row at the matching position.
  const std::pair<AppSymbol, std::string_view> table[] = {
      {AppSymbol::ArrowDown, "arrow.down"},
      {AppSymbol::ArrowLeft, "arrow.left"},
      {AppSymbol::ArrowRight, "arrow.right"},
      {AppSymbol::ArrowUp, "arrow.up"},
      {AppSymbol::Copy, "doc.on.doc"},
      {AppSymbol::DeleteBackward, "delete.left"},
      {AppSymbol::History, "clock.arrow.circlepath"},
      {AppSymbol::Keyboard, "keyboard"},
      {AppSymbol::KeyboardDismiss, "keyboard.chevron.compact.down"},
      {AppSymbol::KeyboardSecureInput, "lock.fill"},
      {AppSymbol::Paste, "doc.on.clipboard"},
      {AppSymbol::Search, "magnifyingglass"},
      {AppSymbol::Security, "lock.shield"},
      {AppSymbol::Settings, "gearshape"},
      {AppSymbol::Terminal, "terminal"},
      {AppSymbol::Connections, "rectangle.connected.to.line.below"},
      {AppSymbol::RemoteDesktop, "display"},
  };
  // A mismatch stops the test here, because the loop indexes all_app_symbols() by row and the set
  // is later judged against the same count.
  ASSERT_EQ(std::size(table), app_symbol_count);
  std::unordered_set<AppSymbol> set;
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const auto& [symbol, raw] = table[i];
    EXPECT_EQ(static_cast<std::size_t>(symbol), i);
    EXPECT_EQ(all_app_symbols()[i], symbol);
    EXPECT_EQ(raw_value(symbol), raw);
    EXPECT_EQ(app_symbol_from_raw(raw), symbol);
    // A symbol hashes as its raw string does, not as its number.
    EXPECT_EQ(std::hash<AppSymbol>{}(symbol), std::hash<std::string_view>{}(raw));
    set.insert(symbol);
    std::string upper(raw);
    // Shifts the first letter to upper case by its ASCII offset, so "arrow.down" becomes
    // "Arrow.down". This needs raw values that start with a lower-case letter. Lookup must be
    // exact, so neither this nor a trailing space may match.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(app_symbol_from_raw(upper), std::nullopt);
    EXPECT_EQ(app_symbol_from_raw(std::string(raw) + " "), std::nullopt);
  }
  // Seventeen insertions must leave seventeen members, which fails if two symbols compare equal.
  EXPECT_EQ(set.size(), app_symbol_count);
  EXPECT_EQ(app_symbol_from_raw(""), std::nullopt);
}

// Sizes compare as plain doubles, so a NaN makes a size unequal even to itself, while 0.0 equals
// -0.0. Events compare their kind as well as their size, and states compare the optional size and
// the flag, so a NaN inside either carries through.
TEST(WindowResizeValues, EqualityFollowsFloatingPointAndCases) {
  using Size = DesktopClassWindowSize;
  using Event = DesktopClassWindowResizeEvent;
  using State = DesktopClassWindowResizeState;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Size a{600, 800};
  const Size b{600, 801};
  const Size n{nan, 800};
  struct Case {
    bool equal;
    // Holds the result of ==, worked out while the table is built, so that sizes, events and
    // states can share one table.
    bool actual;
    const char* what;
  };
  const Case cases[] = {
      {true, a == Size{600, 800}, "equal sizes"},
      {false, a == b, "widths differ"},
      {false, n == n, "NaN never equals itself"},
      {true, Size{0.0, 1} == Size{-0.0, 1}, "zero and negative zero"},
      {false, Event::began(a) == Event::changed(a), "began and changed"},
      {false, Event::changed(a) == Event::ended(a), "changed and ended"},
      {true, Event::changed(a) == Event::changed(Size{600, 800}), "two changed with equal sizes"},
      {false, Event::changed(n) == Event::changed(n), "changed with NaN"},
      {true, State{std::nullopt, false} == State{std::nullopt, false}, "both absent"},
      {false, State{std::nullopt, true} == State{a, true}, "absent and present"},
      {false, State{std::nullopt, false} == State{a, false}, "absent and present, inactive"},
      {false, State{a, true} == State{a, false}, "activity differs"},
      {false, State{n, true} == State{n, true}, "present NaN sizes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.equal) << c.what;
}

TEST(Palette, ExactGreysForEachScheme) {
  ui_test_support::application();
  // Builds a grey from three equal channels. QColor equality also compares the colour spec, so the
  // expected values are made as RGB.
  auto white = [](int level) { return QColor::fromRgb(level, level, level); };
  EXPECT_EQ(AppPalette::grouped_background(), white(245));
  // Compares addresses, not colours: repeated calls must return a reference to one shared object
  // rather than a fresh colour.
  EXPECT_EQ(&AppPalette::grouped_background(), &AppPalette::grouped_background());
  EXPECT_EQ(AppPalette::grouped_background(ColorScheme::Light), white(245));
  EXPECT_EQ(AppPalette::grouped_background(ColorScheme::Dark), QColor(Qt::black));
  EXPECT_EQ(AppGraphiteStyle{}.resolve(ColorScheme::Light), white(118));
  EXPECT_EQ(AppGraphiteStyle{}.resolve(ColorScheme::Dark), white(142));
  EXPECT_EQ(AppSecondaryTextStyle{}.resolve(ColorScheme::Light), white(107));
  EXPECT_EQ(AppSecondaryTextStyle{}.resolve(ColorScheme::Dark), white(148));
  // The selection colour of each palette must be the accent of its own scheme, so the two have to
  // change together.
  EXPECT_EQ(light_palette().color(QPalette::Highlight), accent(ColorScheme::Light));
  EXPECT_EQ(dark_palette().color(QPalette::Highlight), accent(ColorScheme::Dark));
  EXPECT_NE(light_palette().color(QPalette::Base), dark_palette().color(QPalette::Base));
}

TEST(TextStyles, PixelSizesAndWeights) {
  ui_test_support::application();
  const std::tuple<TextStyle, int, bool> table[] = {
      {TextStyle::Title, 22, false},       {TextStyle::Title2, 17, false},  {TextStyle::Title3, 15, false},
      {TextStyle::Headline, 13, true},     {TextStyle::Body, 13, false},    {TextStyle::Subheadline, 11, false},
      {TextStyle::Footnote, 10, false},    {TextStyle::Caption, 10, false},
  };
  for (const auto& [style, px, bold] : table) {
    const QFont f = font(style);
    EXPECT_EQ(f.pixelSize(), px);
    // QFont reports a point size of -1 once its size has been set in pixels.
    EXPECT_EQ(f.pointSize(), -1) << "sizes are pixels, never points";
    // Only Headline is bold by default. For the other styles this checks just that the weight is
    // not Bold, not which weight it is.
    EXPECT_EQ(f.weight() == QFont::Bold, bold);
  }
  // Caption is not bold by itself, so the weight comes from the argument, and Semibold is expected
  // to map to Bold.
  EXPECT_EQ(font(TextStyle::Caption, FontWeight::Semibold).weight(), QFont::Bold);
}

// The index is the offset from the epoch divided by 90 ms, rounded down, modulo 10. So 810 ms
// gives 9 and 900 ms wraps to 0. Rounding must go down for negative offsets too: -1 ms is step -1,
// index 9, and -91 ms is step -2, index 8. Truncating toward zero would give 0 for -1 ms.
TEST(Spinner, IndexStepsEvery90msFromThe2001Epoch) {
  const auto epoch = runtime::WallTime(std::chrono::seconds(978'307'200));
  const std::pair<runtime::Duration, int> table[] = {
      {0ms, 0},     {89ms, 0},    {90ms, 1},     {179ms, 1},   {180ms, 2},  {810ms, 9},
      {899ms, 9},   {900ms, 0},   {-1ms, 9},     {-90ms, 9},   {-91ms, 8},  {-900ms, 0},
      {-901ms, 9},  {90s, 0},     {-24h, 0},
  };
  for (const auto& [offset, index] : table) {
    EXPECT_EQ(spinner_index(epoch + offset), index) << offset.count() << " ns";
  }
  // Far before 2001 (the Unix epoch and earlier) every index stays in 0–9.
  for (std::int64_t s : {0LL, -1LL, -123'456'789LL, 1'000'000'000LL}) {
    // Three of these times lie before the spinner epoch and 1,000,000,000 s lies after it, so both
    // signs of the offset are covered.
    const int i = spinner_index(runtime::WallTime(std::chrono::seconds(s)) + 37ms);
    EXPECT_GE(i, 0);
    EXPECT_LE(i, 9);
  }
}

TEST(Escaping, MenuTextAndIsolate) {
  // Qt reads a single ampersand in menu text as a mnemonic marker and a doubled one as a literal,
  // so each ampersand is doubled.
  EXPECT_EQ(menu_text(u"A&B"), u"A&&B");
  EXPECT_EQ(menu_text(u"&&"), u"&&&&");
  EXPECT_EQ(menu_text(u"plain"), u"plain");
  const struct {
    // Both strings are zero-terminated, which lets fromUtf16 find their length without being told.
    const char16_t* name;
    const char16_t* shown;
  } names[] = {
      // Bidi controls go; a name left with no right-to-left character gets no isolates, which a
      // desktop's UI font would take from a taller fallback font.
      {u"abc\u202Etxt.exe\u200E\u2066x\u2069\u061C", u"abctxt.exex"},
      {u"Bea Guest", u"Bea Guest"},
      {u"", u""},
      {u"\u202E", u""},
      {u"J\u00FCrgen 2 (\u738B)", u"J\u00FCrgen 2 (\u738B)"},
      // Characters beyond the BMP pass through whole.
      {u"\U0001F600", u"\U0001F600"},
      // Right-to-left letters or Arabic digits would reorder the text around them: isolated.
      {u"\u05D3\u05E0\u05D4", u"\u2068\u05D3\u05E0\u05D4\u2069"},
      {u"\u202E\u0633\u0627\u0631\u0629", u"\u2068\u0633\u0627\u0631\u0629\u2069"},
      {u"Bea \u0661\u0662", u"\u2068Bea \u0661\u0662\u2069"},
      {u"Eve \U00010800", u"\u2068Eve \U00010800\u2069"},  // Cypriot, right to left, beyond the BMP
  };
  for (const auto& n : names) {
    // Controls are removed before the text is searched for right-to-left characters. A lone U+202E
    // therefore becomes empty, not an empty pair of isolates, while U+202E before Arabic letters
    // is dropped and the letters are wrapped in U+2068 and U+2069.
    EXPECT_EQ(isolate(QString::fromUtf16(n.name)), QString::fromUtf16(n.shown))
        << QString::fromUtf16(n.name).toStdString();
  }
  // The qt tag makes Qt treat the tip as rich text, so the escaped entities are turned back into
  // the original characters when shown.
  EXPECT_EQ(plain_tool_tip("<b>x</b> & y"), "<qt>&lt;b&gt;x&lt;/b&gt; &amp; y</qt>");
}

}  // namespace
