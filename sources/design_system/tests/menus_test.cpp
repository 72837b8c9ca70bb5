// Menu commands: action sets and their flags, owners and published values,
// focused values and modal scopes, the terminal pane and session menus with
// their shortcuts (QTest key presses), toggles and the label style.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "design_system/focused_entries.hpp"
#include "design_system/menu_action_sets.hpp"
#include "design_system/menu_shortcuts.hpp"
#include "design_system/modal_command_scope.hpp"
#include "design_system/scene_menu_actions.hpp"
#include "design_system/scene_menu_items.hpp"
#include "design_system/terminal_pane_menu.hpp"
#include "design_system/terminal_session_menu.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"

namespace {

using namespace design_system;
using Pane = TerminalPaneMenuActions;

class MenuTest : public ::testing::Test {
 protected:
  // Widgets need the application object, so it is set up before the body of a test builds any.
  MenuTest() { ui_test_support::application(); }
  // Runs after the test body has destroyed its windows, so that events they left behind are not
  // delivered during the next test.
  ~MenuTest() override { ui_runtime::pump_until_idle(); }
};

// The indexes whose flag is set when only `field` holds a command.
template <class Set>
std::vector<std::size_t> flags_with_only(SceneMenuCommand Set::* field) {
  // Publishing turns the set into one flag per field, in table order, so the position of the flag
  // that is on is the index of `field`. The closure may be empty inside: what counts is that the
  // field holds one.
  auto owner = SceneMenuActionOwner<Set>::make();
  Set set;
  set.*field = [] {};
  const auto value = owner->publish(set);
  std::vector<std::size_t> on;
  for (std::size_t i = 0; i < value.enabled_actions.size(); ++i) {
    if (value.enabled_actions[i]) on.push_back(i);
  }
  return on;
}

template <class Set>
std::size_t flag_count() {
  // An empty set still publishes a flag for each field, all of them off, so the length of the list
  // is the number of fields.
  return SceneMenuActionOwner<Set>::make()->publish(Set{}).enabled_actions.size();
}

TEST_F(MenuTest, ActionSetsListTheirFieldsInTableOrder) {
  EXPECT_EQ(flag_count<TerminalMenuActions>(), 20u);
  EXPECT_EQ(flag_count<ConnectionMenuActions>(), 6u);
  EXPECT_EQ(flag_count<RemoteDesktopMenuActions>(), 19u);
  EXPECT_EQ(flag_count<SFTPMenuActions>(), 15u);
  EXPECT_EQ(flag_count<Pane>(), 10u);

  struct Case {
    const char* what;
    std::vector<std::size_t> flags;
    std::vector<std::size_t> expected;
  };
  // Fields of the same name have their own index in each set: actual_size is 0 for the terminal
  // and 2 for the remote desktop. The indexes 19, 18, 14 and 9 are the last ones of their tables,
  // so a field added or moved shows up here or in the counts above.
  const Case cases[] = {
      {"terminal reset_terminal", flags_with_only(&TerminalMenuActions::reset_terminal), {17}},
      {"terminal actual_size", flags_with_only(&TerminalMenuActions::actual_size), {0}},
      {"remote desktop actual_size", flags_with_only(&RemoteDesktopMenuActions::actual_size), {2}},
      {"terminal disconnect", flags_with_only(&TerminalMenuActions::disconnect), {4}},
      {"connection disconnect", flags_with_only(&ConnectionMenuActions::disconnect), {4}},
      {"terminal session_settings", flags_with_only(&TerminalMenuActions::session_settings), {19}},
      {"remote desktop customize_input_bar", flags_with_only(&RemoteDesktopMenuActions::customize_input_bar), {18}},
      {"sftp upload", flags_with_only(&SFTPMenuActions::upload), {14}},
      {"sftp back", flags_with_only(&SFTPMenuActions::back), {0}},
      {"pane equalize_panes", flags_with_only(&Pane::equalize_panes), {9}},
      {"pane select_next_pane", flags_with_only(&Pane::select_next_pane), {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.flags, c.expected) << c.what;
  // Every field once, and a new list on each call.
  auto paths = TerminalMenuActions::action_key_paths();
  // Pointers to members can be compared for equality but have no order. Sorting by their bytes
  // merely brings equal ones side by side, which adjacent_find needs; the resulting order has no
  // meaning.
  std::sort(paths.begin(), paths.end(), [](auto a, auto b) { return std::memcmp(&a, &b, sizeof a) < 0; });
  EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
}

TEST_F(MenuTest, PublishedValuesCompareOwnersAndFlagsAndRunTheNewestClosure) {
  auto owner = SceneMenuActionOwner<TerminalMenuActions>::make();
  std::vector<std::string> ran;
  TerminalMenuActions first;
  first.paste = [&] { ran.push_back("first paste"); };
  const auto a = owner->publish(first);
  // Kept through the whole test: the same command is called again after a later publish and after
  // the owner is cleared.
  const SceneMenuCommand paste = a.action(&TerminalMenuActions::paste);
  ASSERT_TRUE(paste);
  EXPECT_FALSE(a.action(&TerminalMenuActions::find)) << "an empty field gives no command";

  TerminalMenuActions second;
  second.paste = [&] { ran.push_back("second paste"); };
  const auto b = owner->publish(second);
  // Equality looks at the owner and the flags, so a value whose closures alone have changed counts
  // as the same and gives menus no reason to update.
  EXPECT_EQ(a, b) << "new closures, same availability";
  paste();
  EXPECT_EQ(ran, std::vector<std::string>{"second paste"}) << "the command runs what the owner holds now";

  second.find = [] {};
  EXPECT_NE(owner->publish(second), b) << "a field gained its closure";

  auto other = SceneMenuActionOwner<TerminalMenuActions>::make();
  // Both sides have paste and find switched on, so the owner is all that tells them apart.
  EXPECT_NE(other->publish(second), owner->publish(second)) << "same flags, another owner";

  const auto empty = owner->publish(TerminalMenuActions{});
  EXPECT_EQ(empty.enabled_actions, std::vector<bool>(20, false));
  for (auto field : TerminalMenuActions::action_key_paths()) EXPECT_FALSE(empty.action(field));

  // The content went away: nothing is available, and earlier commands do nothing.
  const auto c = owner->publish(second);
  // Published again because the empty set above had switched everything off; otherwise `find`
  // would be empty before clear() is tested.
  const SceneMenuCommand find = c.action(&TerminalMenuActions::find);
  owner->clear();
  // The value `c` was published while both commands were there, and its flags were on. It still
  // gives no command now, so action() must ask the owner and not rely on the flags alone.
  for (auto field : TerminalMenuActions::action_key_paths()) EXPECT_FALSE(c.action(field));
  ran.clear();
  // Commands already handed out stay callable after clear(); they find no closure and return.
  find();
  paste();
  EXPECT_TRUE(ran.empty());

  // A released owner runs nothing.
  auto short_lived = SceneMenuActionOwner<TerminalMenuActions>::make();
  // The command outlives its owner here. It must neither keep the owner's closures alive nor reach
  // for them once the owner is released.
  SceneMenuCommand gone = short_lived->publish(second).action(&TerminalMenuActions::paste);
  short_lived.reset();
  gone();
  EXPECT_TRUE(ran.empty());
}

TEST_F(MenuTest, FocusedValuesComeFromTheNearestPublisherAboveTheFocus) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* pane = new QWidget;
  auto* field = new QLineEdit;
  auto* inner = new QVBoxLayout(pane);
  inner->addWidget(field);
  layout->addWidget(pane);
  window.show();
  QApplication::setActiveWindow(&window);
  field->setFocus();
  // The lookups below start from the focused widget, so without focus in the field their results
  // would mean nothing.
  ASSERT_EQ(QApplication::focusWidget(), field);

  EXPECT_FALSE(focused_value(remote_display_names)) << "nobody publishes it";
  publish_focused_value(&window, remote_display_names, std::optional(std::vector<QString>{"Built-in", "Wide"}));
  EXPECT_EQ(focused_value(remote_display_names), (std::vector<QString>{"Built-in", "Wide"}));
  // The search climbs from the field to its parents and meets the pane before the window.
  publish_focused_value(pane, remote_display_names, std::optional(std::vector<QString>{"Pane"}));
  EXPECT_EQ(focused_value(remote_display_names), std::vector<QString>{"Pane"}) << "the nearer one wins";
  // The type is spelled out because it cannot be deduced from nullopt. Publishing an absence is
  // not the same as removing the entry: it ends the search at the pane.
  publish_focused_value<std::vector<QString>>(pane, remote_display_names, std::nullopt);
  EXPECT_FALSE(focused_value(remote_display_names)) << "an explicit absence hides the window's value";
  // With the pane's entry gone the search goes on to the window and finds its two names again.
  remove_focused_value(pane, remote_display_names);
  EXPECT_EQ(focused_value(remote_display_names)->size(), 2u);

  // Nothing in the window has focus: the active window is where reading starts.
  field->clearFocus();
  EXPECT_EQ(focused_value(remote_display_names)->size(), 2u);
}

// A terminal window: the window publishes the terminal and pane commands and
// two bindings; a line edit inside has the focus.
struct TerminalWindow {
  // The publishers are tied to the window and not to the line edit, so the menus find their
  // commands by climbing from the focus. They start without commands: tests call update() to
  // supply them.
  TerminalWindow() : terminal(&window, terminal_menu_actions), panes(&window, terminal_pane_menu_actions) {
    body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    input = new QLineEdit;
    layout->addWidget(input);
    window.setCentralWidget(body);
    pane_menu = window.menuBar()->addMenu("Panes");
    session_menu = window.menuBar()->addMenu("Session");
    pane_items = new TerminalPaneMenuItems(pane_menu);
    session_items = new TerminalSessionMenuItems(session_menu);
    window.show();
    // Activation and focus come last, when the contents and the menus exist; the focus decides
    // where focused values are read from.
    QApplication::setActiveWindow(&window);
    input->setFocus();
  }
  // Kept out of the constructor so that tests can first look at the toggles without a binding. The
  // closures hold `this`, so the struct must stay where it is while they are published.
  void publish_bindings() {
    publish_focused_value(&window, is_pane_zoomed, std::optional(Binding<bool>{[this] { return zoomed; }, [this](const bool& v) { zoomed = v; }}));
    publish_focused_value(&window, allows_mouse_reporting,
                          std::optional(Binding<bool>{[this] { return mouse; }, [this](const bool& v) { mouse = v; }}));
  }

  // Declared ahead of the publishers, which take its address in the constructor: members are built
  // in the order of declaration and destroyed in reverse, so the window outlives both publishers.
  QMainWindow window;
  QWidget* body = nullptr;
  QLineEdit* input = nullptr;
  SceneMenuActionsPublisher<TerminalMenuActions> terminal;
  SceneMenuActionsPublisher<Pane> panes;
  QMenu* pane_menu = nullptr;
  QMenu* session_menu = nullptr;
  TerminalPaneMenuItems* pane_items = nullptr;
  TerminalSessionMenuItems* session_items = nullptr;
  bool zoomed = false;
  // Starts as true, unlike `zoomed`, so that a toggle that reads its binding can be told from one
  // that is merely off.
  bool mouse = true;
};

Pane all_pane_commands(std::vector<std::string>* ran) {
  Pane set;
  // One name for each entry of Pane::action_key_paths(), in the same order: "next" is the fourth,
  // as select_next_pane has index 3. A field added or moved there has to be matched here, since
  // the loop pairs them by position and does no bounds check.
  const char* names[] = {"split right", "split down", "close", "next", "previous",
                         "left", "right", "up", "down", "equalize"};
  std::size_t i = 0;
  for (auto field : Pane::action_key_paths()) {
    std::string name = names[i++];
    // The name is copied into the closure, while `ran` is kept as a pointer and must outlive each
    // set made here.
    set.*field = [ran, name] { ran->push_back(name); };
  }
  return set;
}

TEST_F(MenuTest, PaneMenuFollowsTheFocusedCommands) {
  TerminalWindow w;
  auto& items = *w.pane_items;
  auto shortcut = [&](SceneMenuCommand Pane::* f) { return items.command(f)->shortcut(); };
  const auto fields = Pane::action_key_paths();

  // Nothing published: every command disabled without a shortcut.
  for (auto f : fields) {
    EXPECT_FALSE(items.command(f)->isEnabled());
    EXPECT_TRUE(shortcut(f).isEmpty());
  }
  EXPECT_FALSE(items.select_pane_menu()->menuAction()->isEnabled());

  std::vector<std::string> ran;
  // The menus exist already and follow the new set at once, without being rebuilt or opened.
  w.panes.update(all_pane_commands(&ran));
  struct Expected {
    SceneMenuCommand Pane::* field;
    QKeySequence keys;
  };
  const Expected table[] = {
      {&Pane::split_right, QKeySequence(Qt::CTRL | Qt::Key_D)},
      {&Pane::split_down, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D)},
      {&Pane::close_pane, QKeySequence(Qt::CTRL | Qt::Key_W)},
      {&Pane::select_next_pane, QKeySequence(Qt::CTRL | Qt::Key_BracketRight)},
      {&Pane::select_previous_pane, QKeySequence(Qt::CTRL | Qt::Key_BracketLeft)},
      {&Pane::select_pane_up, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Up)},
      {&Pane::select_pane_down, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Down)},
      {&Pane::select_pane_left, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Left)},
      {&Pane::select_pane_right, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Right)},
      {&Pane::equalize_panes, QKeySequence(Qt::CTRL | Qt::META | Qt::Key_Equal)},
  };
  for (const auto& e : table) {
    EXPECT_TRUE(items.command(e.field)->isEnabled());
    EXPECT_EQ(shortcut(e.field), e.keys) << e.keys.toString().toStdString();
  }
  EXPECT_TRUE(items.select_pane_menu()->menuAction()->isEnabled());
  EXPECT_TRUE(items.select_pane_menu()->menuAction()->shortcut().isEmpty());
  // The titles, in order, with the submenu's separator.
  QStringList titles;
  for (QAction* a : w.pane_menu->actions()) titles << a->text();
  EXPECT_EQ(titles, (QStringList{"Split Right", "Split Down", "Close Pane", "Select Pane", "Zoom Pane",
                                 "Make Panes Equal Size"}));
  QStringList sub;
  // A separator is an action too, so it is written as "--" to check its place in the submenu.
  for (QAction* a : items.select_pane_menu()->actions()) sub << (a->isSeparator() ? "--" : a->text());
  EXPECT_EQ(sub, (QStringList{"Next Pane", "Previous Pane", "--", "Pane Above", "Pane Below", "Pane on Left",
                              "Pane on Right"}));

  // "Select Pane" follows select_next_pane alone.
  Pane no_next = all_pane_commands(&ran);
  // One command is emptied at a time. Without next the submenu closes though its other entries
  // stay enabled; without up it stays open and that entry alone loses its state and shortcut.
  no_next.select_next_pane = nullptr;
  w.panes.update(no_next);
  EXPECT_FALSE(items.select_pane_menu()->menuAction()->isEnabled());
  EXPECT_TRUE(items.command(&Pane::select_pane_up)->isEnabled());

  Pane no_up = all_pane_commands(&ran);
  no_up.select_pane_up = nullptr;
  w.panes.update(no_up);
  EXPECT_TRUE(items.select_pane_menu()->menuAction()->isEnabled());
  EXPECT_FALSE(items.command(&Pane::select_pane_up)->isEnabled());
  EXPECT_TRUE(shortcut(&Pane::select_pane_up).isEmpty());

  // The command chosen runs the closure the window holds when it is chosen.
  Pane replaced = all_pane_commands(&ran);
  replaced.split_right = [&] { ran.push_back("newest split right"); };
  // Goes straight to the owner and past the publisher. The menu action keeps what it was given
  // earlier, yet triggering it runs the new closure, because the lookup happens at that moment.
  w.panes.owner()->publish(replaced);  // no new publish to the menus: equal flags
  items.command(&Pane::split_right)->trigger();
  EXPECT_EQ(ran, std::vector<std::string>{"newest split right"});
  replaced.split_right = nullptr;
  // The menus are not told of this change either, so the action can still be triggered; the lookup
  // finds an empty field and nothing runs.
  w.panes.owner()->publish(replaced);
  ran.clear();
  items.command(&Pane::split_right)->trigger();
  EXPECT_TRUE(ran.empty()) << "emptied meanwhile: nothing runs";

  // The window's content disappears: the owner forgets its commands.
  w.window.hide();
  for (auto f : fields) EXPECT_FALSE(items.command(f)->isEnabled());
  EXPECT_FALSE(items.select_pane_menu()->menuAction()->isEnabled());
  w.window.show();
  ui_runtime::pump_until_idle();
  QApplication::setActiveWindow(&w.window);
  // No update() was made after the window was shown, so the publisher itself must have kept the
  // set and published it again.
  EXPECT_TRUE(items.command(&Pane::close_pane)->isEnabled()) << "published again when shown";
}

TEST_F(MenuTest, ShortcutsActOnlyWhileAvailableExceptResetAndZoom) {
  TerminalWindow w;
  std::vector<QKeyCombination> reached;
  // Notes the key presses that get as far as the line edit. A shortcut taken by a menu does not
  // arrive here, so an empty list shows that the menus handled the keys.
  struct Recorder : QObject {
    std::vector<QKeyCombination>* keys;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() != QEvent::KeyPress) return false;
      const auto combination = static_cast<QKeyEvent*>(e)->keyCombination();
      const Qt::Key key = combination.key();
      // QTest sends the modifier keys as presses of their own, and these are left out: Ctrl+D is
      // then one entry and not two.
      if (key != Qt::Key_Control && key != Qt::Key_Shift && key != Qt::Key_Alt && key != Qt::Key_Meta) {
        keys->push_back(combination);
      }
      // Returning false passes the event on, so the line edit behaves as it would without the
      // recorder.
      return false;
    }
  } recorder;
  recorder.keys = &reached;
  w.input->installEventFilter(&recorder);

  // Unavailable: Ctrl+D is the focused widget's own key.
  QTest::keyClick(w.input, Qt::Key_D, Qt::ControlModifier);
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0], QKeyCombination(Qt::ControlModifier, Qt::Key_D));
  // Reset Terminal and Zoom Pane keep their shortcuts while unavailable.
  EXPECT_FALSE(w.session_items->reset_terminal()->isEnabled());
  // These two differ from the pane commands, which give up their shortcuts when disabled: the keys
  // stay assigned whether or not the action can run.
  EXPECT_EQ(w.session_items->reset_terminal()->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R));
  EXPECT_FALSE(w.pane_items->zoom_pane()->isEnabled());
  EXPECT_EQ(w.pane_items->zoom_pane()->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return));

  std::vector<std::string> ran;
  w.panes.update(all_pane_commands(&ran));
  TerminalMenuActions terminal;
  terminal.reset_terminal = [&] { ran.push_back("reset"); };
  w.terminal.update(terminal);
  w.publish_bindings();
  // Drops the Ctrl+D from the unavailable case, so that the final check covers just the five
  // presses below.
  reached.clear();
  QTest::keyClick(w.input, Qt::Key_D, Qt::ControlModifier);
  QTest::keyClick(w.input, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(w.input, Qt::Key_Up, Qt::ControlModifier | Qt::AltModifier);
  QTest::keyClick(w.input, Qt::Key_R, Qt::ControlModifier | Qt::AltModifier);
  QTest::keyClick(w.input, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
  // Four entries for five presses: Zoom Pane has no closure in the set and changes its binding
  // instead, which the next check covers.
  EXPECT_EQ(ran, (std::vector<std::string>{"split right", "split down", "up", "reset"}));
  EXPECT_TRUE(w.zoomed) << "Zoom Pane wrote through its binding";
  EXPECT_TRUE(w.pane_items->zoom_pane()->isChecked());
  EXPECT_TRUE(reached.empty()) << "the menu took every one of them";
}

TEST_F(MenuTest, TogglesShowTheirBindingAndAreOffWithoutOne) {
  TerminalWindow w;
  QAction* mouse = w.session_items->allow_mouse_reporting();
  QAction* shell = w.session_items->shell_integration();
  EXPECT_EQ(mouse->text(), "Allow Mouse Reporting");
  EXPECT_EQ(shell->text(), "Shell Integration");
  // No binding has been published yet. The toggles show as off, though w.mouse is true, because
  // they have nothing to read it from.
  for (QAction* t : {mouse, shell}) {
    EXPECT_TRUE(t->isCheckable());
    EXPECT_FALSE(t->isChecked());
    EXPECT_FALSE(t->isEnabled());
    EXPECT_TRUE(t->shortcut().isEmpty());
  }
  w.publish_bindings();
  EXPECT_TRUE(mouse->isEnabled());
  EXPECT_TRUE(mouse->isChecked()) << "the binding holds true";
  EXPECT_FALSE(shell->isEnabled()) << "nobody publishes shell integration";
  // Triggering writes the opposite value through the binding, so both the window's own variable
  // and the check mark end up false.
  mouse->trigger();
  EXPECT_FALSE(w.mouse);
  EXPECT_FALSE(mouse->isChecked());

  // Reset Terminal: disabled with a set whose reset is empty, shortcut kept.
  TerminalMenuActions other;
  // The window does publish a terminal set now, so this tests an empty field inside a set and not
  // the absence of any set.
  other.paste = [] {};
  w.terminal.update(other);
  EXPECT_FALSE(w.session_items->reset_terminal()->isEnabled());
  EXPECT_EQ(w.session_items->reset_terminal()->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R));
}

TEST_F(MenuTest, ModalScopesHideTheWindowsCommandsAndTogglesButNotTheDisplays) {
  TerminalWindow w;
  std::vector<std::string> ran;
  w.panes.update(all_pane_commands(&ran));
  TerminalMenuActions terminal;
  terminal.reset_terminal = [] {};
  w.terminal.update(terminal);
  w.publish_bindings();
  publish_focused_value(&w.window, remote_display_names, std::optional(std::vector<QString>{"Built-in"}));
  // Makes sure the commands are available first; otherwise finding them disabled under the dialog
  // would prove nothing about the scope.
  ASSERT_TRUE(w.pane_items->command(&Pane::close_pane)->isEnabled());

  {
    // The dialog has the window as its parent, so a search that starts in it goes on to the
    // window, as the display names below show. The scope has to stop that for the commands and
    // toggles.
    auto dialog = std::make_unique<QDialog>(&w.window);
    auto* content = new QLineEdit(dialog.get());
    // Set up before the dialog is shown and takes the focus, so that the window's commands are not
    // offered from inside it at any time.
    modal_command_scope(dialog.get());
    dialog->show();
    QApplication::setActiveWindow(dialog.get());
    content->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), content);
    for (auto f : Pane::action_key_paths()) EXPECT_FALSE(w.pane_items->command(f)->isEnabled());
    EXPECT_FALSE(w.session_items->reset_terminal()->isEnabled());
    for (QAction* t : {w.pane_items->zoom_pane(), w.session_items->allow_mouse_reporting()}) {
      EXPECT_FALSE(t->isEnabled());
      // The mouse binding still holds true underneath. The toggle is unchecked because the scope
      // hides the binding, not because its value changed.
      EXPECT_FALSE(t->isChecked());
    }
    EXPECT_FALSE(focused_value(terminal_menu_actions));
    EXPECT_FALSE(focused_value(connection_menu_actions));
    EXPECT_EQ(focused_value(remote_display_names), std::vector<QString>{"Built-in"}) << "displays pass through";
  }
  // The window system's news of the closed dialog comes first.
  ui_runtime::pump_until_idle();
  // Activation and focus are given back by hand, so that reading starts from the window's line
  // edit again.
  QApplication::setActiveWindow(&w.window);
  w.input->setFocus();
  EXPECT_TRUE(w.pane_items->command(&Pane::close_pane)->isEnabled()) << "the window's values are back";
  EXPECT_TRUE(w.session_items->allow_mouse_reporting()->isChecked());

  // The toggle scope alone leaves the commands to the menus.
  auto sheet = std::make_unique<QWidget>(w.body);
  auto* sheet_field = new QLineEdit(sheet.get());
  modal_menu_toggle_scope(sheet.get());
  sheet->show();
  sheet_field->setFocus();
  // The search for pane commands passes this scope and reaches the window, while the two bindings
  // are stopped on the way.
  EXPECT_TRUE(w.pane_items->command(&Pane::close_pane)->isEnabled());
  EXPECT_FALSE(w.pane_items->zoom_pane()->isEnabled());
  EXPECT_FALSE(w.session_items->allow_mouse_reporting()->isEnabled());
}

TEST_F(MenuTest, ShortcutTableAndLabelStyle) {
  using M = MenuModifier;
  struct Case {
    MenuModifiers ours;
    Qt::KeyboardModifiers qt;
  };
  // Command becomes Qt's Control and Control becomes Meta, so the two remain distinct when
  // combined. Combined modifiers translate one by one, and an empty set gives NoModifier.
  const Case cases[] = {
      {M::Command, Qt::ControlModifier},
      {M::Option, Qt::AltModifier},
      {M::Control, Qt::MetaModifier},
      {M::Shift, Qt::ShiftModifier},
      {M::Command | M::Option, Qt::ControlModifier | Qt::AltModifier},
      {M::Command | M::Control, Qt::ControlModifier | Qt::MetaModifier},
      {{}, Qt::NoModifier},
  };
  for (const auto& c : cases) EXPECT_EQ(qt_modifiers(c.ours), c.qt);

  QAction action("Appearance");
  // The same style has a form for actions and one for buttons: the action hides its icon in menus,
  // and the button shows its text alone.
  apply_settings_label_style(&action);
  EXPECT_FALSE(action.isIconVisibleInMenu());
  QToolButton button;
  apply_settings_label_style(&button);
  EXPECT_EQ(button.toolButtonStyle(), Qt::ToolButtonTextOnly);
}

}  // namespace
