/*
 * Checks the input bar's items and the settings that arrange them. The item tests pin the raw
 * names, the default order, the groups and the access to each case's payload. The settings tests
 * apply one mutation at a time to a copy of the defaults and look at the arrangement, hidden items
 * and label style that come back. Many expected positions rest on the default order of 28 items,
 * so a change to that order touches several tests.
 */
#include <gtest/gtest.h>

#include <set>

#include "input_controls/input_bar_item.hpp"
#include "input_controls/input_control_settings.hpp"

namespace {

using namespace input_controls;
using Item = InputBarItem;

TEST(InputBarItemTest, RawValuesAndTheBarOrder) {
  const auto& all = allItems();
  ASSERT_EQ(all.size(), 28u);
  std::set<std::string> raws;
  for (const auto& item : all) {
    raws.insert(item.rawValue());
    // Each raw name must lead back to the item it came from.
    EXPECT_EQ(Item::named(item.rawValue()), item) << item.rawValue();
  }
  // The set drops duplicates, so a full count proves that no two items share a raw name.
  EXPECT_EQ(raws.size(), 28u);
  EXPECT_EQ(all[7], Item::keyboard());
  EXPECT_EQ(all[9], Item::clipboard());
  EXPECT_EQ(all[12], Item::snippets());
  EXPECT_EQ(all[13], Item::key(InputBarKey::Tilde));
  EXPECT_EQ(all.back(), Item::windows(WindowsShortcut::ControlAltDelete));
  // Index 16 is the first Mac item, after 7 keys, 5 controls and 4 terminal items.
  EXPECT_EQ(all[16].rawValue(), "mac.spotlight");
  EXPECT_EQ(Item::key(InputBarKey::Backspace).rawValue(), rawValue(InputBarKey::Backspace));
}

TEST(InputBarItemTest, TextsNameItemsExactly) {
  // Rows with an empty item must be refused. The plain "showDesktop" is one of them because Mac
  // and Windows each have a shortcut of that name and only the prefix tells them apart; a bare
  // prefix, other capitals, a trailing space or a doubled prefix do not match either.
  struct Case {
    const char* raw;
    std::optional<Item> item;
  } cases[] = {
      {"mac.showDesktop", Item::mac(MacShortcut::ShowDesktop)},
      {"windows.showDesktop", Item::windows(WindowsShortcut::ShowDesktop)},
      {"command", Item::modifier(InputControlModifier::Command)},
      {"tab", Item::key(InputBarKey::Tab)},
      {"saveFromMac", Item::saveFromMac()},
      {"showDesktop", {}}, {"mac.", {}}, {"windows.", {}}, {"Command", {}}, {"command ", {}}, {"", {}},
      {"mac.mac.apps", {}}, {"mac.command", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Item::named(c.raw), c.item) << c.raw;
  EXPECT_NE(Item::mac(MacShortcut::ShowDesktop), Item::windows(WindowsShortcut::ShowDesktop));
  // Equal items must hash alike, or a hash set would miss an item that was rebuilt from its name.
  EXPECT_EQ(InputBarItemHash{}(Item::keyboard()), InputBarItemHash{}(*Item::named("keyboard")));
}

TEST(InputBarItemTest, ShortcutTitlesSymbolsAndGroups) {
  EXPECT_EQ(title(MacShortcut::ApplicationWindows), "App Windows");
  // Shortcuts that do the same job on both platforms share one symbol, though they are different
  // items.
  EXPECT_EQ(systemImage(MacShortcut::MissionControl), systemImage(WindowsShortcut::TaskView));
  EXPECT_EQ(systemImage(MacShortcut::MissionControl), "rectangle.3.group");
  EXPECT_EQ(systemImage(MacShortcut::Spotlight), systemImage(WindowsShortcut::Search));
  EXPECT_EQ(systemImage(MacShortcut::ShowDesktop), "macwindow");
  EXPECT_EQ(systemImage(WindowsShortcut::ShowDesktop), "macwindow");
  EXPECT_EQ(title(WindowsShortcut::ControlAltDelete), "Control-Alt-Delete");
  EXPECT_EQ(systemImage(WindowsShortcut::ControlAltDelete), "keyboard.badge.ellipsis");
  // The groups are the runs of the bar's order.
  const InputBarItemGroup expected[] = {InputBarItemGroup::Keys,     InputBarItemGroup::Controls,
                                        InputBarItemGroup::Terminal, InputBarItemGroup::Mac,
                                        InputBarItemGroup::Windows};
  // Lengths of the runs, which add up to the 28 items: keys fill 0 to 6, controls 7 to 11,
  // terminal 12 to 15, Mac 16 to 21 and Windows 22 to 27.
  const std::size_t runs[] = {7, 5, 4, 6, 6};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g)
    for (std::size_t i = 0; i < runs[g]; ++i, ++at) EXPECT_EQ(allItems()[at].group(), expected[g]) << at;
}

TEST(InputBarItemTest, CasePathsAndCommands) {
  const auto& paths = Item::allCasePaths();
  ASSERT_EQ(paths.size(), 10u);
  EXPECT_EQ(paths[6].name, "transferFiles");
  // The path's number selects a case of the item. Extracting gives the payload when the item holds
  // that case and nothing otherwise, and embedding goes the other way.
  EXPECT_EQ(Item::Path<2>{"mac"}.extract(Item::mac(MacShortcut::Apps)), MacShortcut::Apps);
  EXPECT_FALSE(Item::Path<2>{"mac"}.extract(Item::windows(WindowsShortcut::Start)));
  EXPECT_EQ(Item::Path<1>{"key"}.embed(InputBarKey::Pipe), Item::key(InputBarKey::Pipe));
  EXPECT_TRUE(paths[4].matches(Item::keyboard()));
  EXPECT_FALSE(paths[4].matches(Item::joystick()));

  EXPECT_NE(InputControlCommand::key(InputControlKey::Tab), InputControlCommand::modifier(InputControlModifier::Command));
  EXPECT_EQ(InputControlCommand::keyboardToggle(), InputControlCommand::keyboardToggle());
  EXPECT_EQ(kAllControlKeys.size(), 7u);
}

TEST(InputControlSettingsTest, EqualityAndLabelStyles) {
  auto a = InputControlSettings::defaults();
  auto b = a;
  // Order is part of the value, so swapping two neighbours is enough to make the settings differ.
  std::swap(b.arrangement[0], b.arrangement[1]);
  EXPECT_NE(a, b);
  a.hiddenItems = {Item::keyboard(), Item::snippets()};
  b = InputControlSettings::defaults();
  // Inserted in the opposite order to the list above: hidden items compare as a set.
  b.hiddenItems.insert(Item::snippets());
  b.hiddenItems.insert(Item::keyboard());
  EXPECT_EQ(a, b);
  EXPECT_EQ(labelStyleNamed("symbols"), InputControlLabelStyle::Symbols);
  // Style names are matched with their exact capitals.
  EXPECT_FALSE(labelStyleNamed("Symbols"));
}

Item cmd() { return Item::modifier(InputControlModifier::Command); }
Item tab() { return Item::key(InputBarKey::Tab); }

std::vector<std::string> raws(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.rawValue());
  return out;
}

TEST(InputControlSettingsTest, MutationsEqualityAndCasePaths) {
  using M = InputControlSettingsMutation;
  // The missing target is a value of its own, so a move to the end differs from a move before an
  // item.
  EXPECT_NE(M::move(cmd(), std::nullopt), M::move(cmd(), tab()));
  EXPECT_NE(M::show(Item::keyboard(), true), M::show(Item::keyboard(), false));
  EXPECT_EQ(M::reset(), M::reset());
  EXPECT_EQ(M::Path<3>{"labelStyle"}.extract(M::labelStyle(InputControlLabelStyle::Text)),
            InputControlLabelStyle::Text);
  EXPECT_FALSE(M::Path<4>{"reset"}.extract(M::labelStyle(InputControlLabelStyle::Text)));
  ASSERT_EQ(M::allCasePaths().size(), 5u);
  EXPECT_EQ(M::allCasePaths()[2].name, "moveGroup");
}

TEST(InputControlSettingsTest, ApplyingEdits) {
  using M = InputControlSettingsMutation;
  const auto defaults = InputControlSettings::defaults();
  EXPECT_EQ(defaults.arrangement, allItems());
  EXPECT_TRUE(defaults.hiddenItems.empty());
  EXPECT_EQ(defaults.labelStyle, InputControlLabelStyle::Symbols);

  // move: before an item, to the end without one, onto itself to the end.
  auto s = M::move(tab(), cmd()).applied(defaults);
  EXPECT_EQ(s.arrangement.front(), tab());
  // An unchanged count shows that the item was moved and not copied.
  EXPECT_EQ(s.arrangement.size(), 28u);
  s = M::move(cmd(), std::nullopt).applied(defaults);
  EXPECT_EQ(s.arrangement.back(), cmd());
  s = M::move(cmd(), cmd()).applied(defaults);
  EXPECT_EQ(s.arrangement.back(), cmd());

  // show: hide keeps the place; showing a missing item appends it.
  s = M::show(Item::keyboard(), false).applied(defaults);
  EXPECT_TRUE(s.hiddenItems.count(Item::keyboard()));
  EXPECT_EQ(s.arrangement, defaults.arrangement);
  // Index 7 is the keyboard, which is still hidden from the step before. Showing it now has to do
  // two things: clear the hidden mark and put the item back into the arrangement.
  s.arrangement.erase(s.arrangement.begin() + 7);
  s = M::show(Item::keyboard(), true).applied(s);
  EXPECT_TRUE(s.hiddenItems.empty());
  EXPECT_EQ(s.arrangement.back(), Item::keyboard());

  // moveGroup keeps the members' order; to the end without a target.
  s = M::moveGroup(InputBarItemGroup::Windows, InputBarItemGroup::Keys).applied(defaults);
  auto r = raws(s.arrangement);
  // The six Windows items take places 0 to 5 in their old order, which pushes the first key,
  // command, to 6.
  EXPECT_EQ(r[0], "windows.start");
  EXPECT_EQ(r[5], "windows.controlAltDelete");
  EXPECT_EQ(r[6], "command");
  s = M::moveGroup(InputBarItemGroup::Keys, std::nullopt).applied(defaults);
  r = raws(s.arrangement);
  // With the seven keys gone from the front, the keyboard moves from 7 to 0 and the keys fill 21
  // to 27.
  EXPECT_EQ(r[0], "keyboard");
  EXPECT_EQ(r[21], "command");
  EXPECT_EQ(r[27], "backspace");

  // Applied to the settings already rearranged above, so the reset that follows has to restore
  // both the order and the style.
  s = M::labelStyle(InputControlLabelStyle::Text).applied(s);
  EXPECT_EQ(s.labelStyle, InputControlLabelStyle::Text);
  EXPECT_EQ(M::reset().applied(s), defaults);
}

}  // namespace
