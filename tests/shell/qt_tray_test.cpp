// The Qt tray on a real QApplication (offscreen platform): items and menus as Qt actions, the
// icon image, the handler behind a chosen action, and the menu changes that the application
// logic makes through the Qt shell, rebuild with an update included.
#include "shell/qt_tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <thread>

#include "core/state/app.hpp"
#include "core/tray/menu_actions.hpp"
#include "core/tray/tray_menu.hpp"
#include "embedded/tray_icon_png.hpp"
#include "qt_test_app.hpp"
#include "shell/main_thread.hpp"
#include "shell/qt_menu.hpp"
#include "shell/qt_shell.hpp"
#include "shell/qt_tray_icon.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_updater.hpp"
#include "support/recording_log.hpp"

namespace vellomire::test {
namespace {

using testing::ElementsAre;

// What the Qt menu shows: text, checkable, checked, enabled, per action.
struct ShownAction {
  // The action's text, or "-" for a separator, as shown() maps it.
  std::string text;
  bool checkable;
  bool checked;
  bool enabled;
  // The defaulted comparison covers all four fields, so ElementsAre checks the text, checkability,
  // mark and enabled state together.
  bool operator==(const ShownAction&) const = default;
};
// gtest uses this to print a value in failure messages, e.g. {"Start on Boot" [x]} or {"Quit"
// disabled}. The mark is printed only for checkable actions.
void PrintTo(const ShownAction& a, std::ostream* os) {
  *os << "{\"" << a.text << "\"" << (a.checkable ? (a.checked ? " [x]" : " [ ]") : "")
      << (a.enabled ? "" : " disabled") << "}";
}
// An enabled entry that cannot be checked.
ShownAction plain(std::string text) {
  return {std::move(text), false, false, true};
}
// An enabled checkable entry with the given mark.
ShownAction check(std::string text, bool checked) {
  return {std::move(text), true, checked, true};
}

// Reads the menu's actions in order. Separators become "-", so an unexpected separator shows up in
// comparisons.
std::vector<ShownAction> shown(const QMenu& menu) {
  std::vector<ShownAction> out;
  for (QAction* a : menu.actions())
    out.push_back({a->isSeparator() ? "-" : a->text().toStdString(), a->isCheckable(),
                   a->isChecked(), a->isEnabled()});
  return out;
}

// Null when the shell has no icon "main" or that icon is not a QtTrayIcon, because
// dynamic_pointer_cast yields empty on a mismatch.
std::shared_ptr<shell::QtTrayIcon> qt_icon(desktop::Shell& shell) {
  return std::dynamic_pointer_cast<shell::QtTrayIcon>(shell.tray_icon("main"));
}

// Returns the first action whose item identifier matches, or null if there is none; tests use null
// to show that an item is gone.
QAction* action_with_id(const QMenu& menu, const char* id) {
  for (QAction* a : menu.actions())
    if (shell::action_item_id(*a) == QLatin1String(id)) return a;
  return nullptr;
}

TEST(QtMenuObjects, ItemsAreActionsCarryingTheirIdentifier) {
  shell::QtTray tray(/*headless=*/true);
  auto item = tray.make_item("open", "Open");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)->id(), "open");
  EXPECT_EQ((*item)->label(), "Open");
  EXPECT_TRUE((*item)->enabled());

  auto check_item = tray.make_check_item("autostart", "Start on Boot", true);
  ASSERT_TRUE(check_item);
  EXPECT_TRUE((*check_item)->checked());
  // set_checked returns a result, and the reported mark follows the new value.
  ASSERT_TRUE((*check_item)->set_checked(false));
  EXPECT_FALSE((*check_item)->checked());

  // Reaches the QAction behind the item; the reference cast throws std::bad_cast if the item is
  // not a QtActionItem.
  auto* action = dynamic_cast<shell::QtActionItem&>(**check_item).action();
  EXPECT_TRUE(action->isCheckable());
  EXPECT_EQ(shell::action_item_id(*action), "autostart");
}

TEST(QtMenuObjects, AmpersandInALabelIsShownNotTakenAsAShortcut) {
  shell::QtTray tray(true);
  auto item = tray.make_item("install_update", "Update Available (v1.2&3)");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)->label(), "Update Available (v1.2&3)");
  auto* action = dynamic_cast<shell::QtActionItem&>(**item).action();
  // Qt reads a single & in action text as a mnemonic marker, so text() carries it doubled while
  // label() and iconText() keep one.
  EXPECT_EQ(action->text(), "Update Available (v1.2&&3)");
  EXPECT_EQ(action->iconText(), "Update Available (v1.2&3)");
}

TEST(QtMenuObjects, MenuShowsItsItemsInOrderWithoutSeparators) {
  shell::QtTray tray(true);
  auto a = tray.make_item("open", "Open");
  auto b = tray.make_check_item("autostart", "Start on Boot", false);
  auto c = tray.make_item("quit", "Quit");
  auto menu = tray.make_menu({*a, *b, *c});
  ASSERT_TRUE(menu);
  // make_menu hands back the general menu type; the downcast reaches the QMenu whose actions are
  // read.
  auto qt_menu = std::dynamic_pointer_cast<shell::QtMenu>(*menu);
  ASSERT_TRUE(qt_menu);
  EXPECT_THAT(shown(*qt_menu->menu()),
              ElementsAre(plain("Open"), check("Start on Boot", false), plain("Quit")));
  // The menu also keeps the three item handles it was built from.
  EXPECT_EQ((*menu)->items().size(), 3u);
}

TEST(QtMenuObjects, ForeignItemsAndMenusAreRefused) {
  shell::QtTray tray(true);
  auto foreign = std::make_shared<FakeMenuItem>("open", "Open");
  // Only items made by this tray are accepted. A FakeMenuItem with the same id and label, or a
  // null entry, fails the whole menu with a message naming the cause.
  EXPECT_EQ(tray.make_menu({foreign}).error(), "menu item \"open\" was not made by this shell");
  EXPECT_EQ(tray.make_menu({nullptr}).error(), "a menu item is missing");

  desktop::TrayIconOptions options;
  options.id = "main";
  options.png = embedded::tray_icon_png;
  options.menu = std::make_shared<FakeMenu>(std::vector<std::shared_ptr<desktop::MenuItem>>{});
  // A foreign menu fails create_tray_icon, and no icon is left registered under the id.
  EXPECT_EQ(tray.create_tray_icon(options).error(), "the menu was not made by this shell");
  EXPECT_EQ(tray.tray_icon("main"), nullptr);
}

TEST(QtTrayIconImage, TheCompiledInImageDecodesAsAMask) {
  // true asks for a mask image: black with transparency, which the loop below checks pixel by
  // pixel at 44 by 44.
  auto icon = shell::decode_tray_icon(embedded::tray_icon_png, true);
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->isMask());
  const QImage image = icon->pixmap(QSize(44, 44)).toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(image.size(), QSize(44, 44));
  bool transparent = false, opaque = false;
  for (int y = 0; y < 44; ++y)
    for (int x = 0; x < 44; ++x) {
      const QRgb px = image.pixel(x, y);
      // Every pixel's colour is black; only alpha varies.
      ASSERT_EQ(qRed(px) | qGreen(px) | qBlue(px), 0) << x << "," << y;
      transparent |= qAlpha(px) == 0;
      opaque |= qAlpha(px) == 255;
    }
  // Both fully clear and fully opaque pixels occur, so the image is neither blank nor a solid
  // block.
  EXPECT_TRUE(transparent && opaque);
  // With false, the same bytes decode to an image that is not a mask.
  EXPECT_FALSE(shell::decode_tray_icon(embedded::tray_icon_png, false)->isMask());
}

TEST(QtTrayIconImage, UndecodableImagesFailTheIcon) {
  shell::QtTray tray(true);
  // Three inputs that must fail: bytes starting with a GIF header, an empty span, and the real PNG
  // cut to its first 40 bytes.
  const unsigned char not_png[] = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  for (std::span<const unsigned char> png :
       {std::span<const unsigned char>(not_png), std::span<const unsigned char>(),
        std::span<const unsigned char>(embedded::tray_icon_png).first(40)}) {
    desktop::TrayIconOptions options;
    options.id = "main";
    options.png = png;
    EXPECT_EQ(tray.create_tray_icon(options).error(), "the tray icon image could not be decoded");
  }
  EXPECT_EQ(tray.tray_icon("main"), nullptr);
}

// A left click arrives from the system icon as Trigger (XEmbed trays; status-notifier hosts ask
// the item to activate); the icon answers with its menu.
class QtTrayIconClick
    : public testing::TestWithParam<std::tuple<bool, QSystemTrayIcon::ActivationReason>> {};

// Parameters: whether the icon opens its menu on a left click, and the activation reason Qt
// reports. testing::Combine gives 2 × 3 = 6 cases.
TEST_P(QtTrayIconClick, OpensTheMenuOnLeftClickOnly) {
  const auto [menu_on_left_click, reason] = GetParam();
  shell::QtTray tray(true);
  auto items = std::vector<std::shared_ptr<desktop::MenuItem>>{*tray.make_item("open", "Open")};
  auto menu = shell::make_qt_menu(items);
  ASSERT_TRUE(menu);
  auto image = shell::decode_tray_icon(embedded::tray_icon_png, true);
  ASSERT_TRUE(image);
  shell::QtTrayIcon icon(*image, {}, *menu, menu_on_left_click, nullptr);
  icon.show(shell::PanelKind::SystemTray);
  // show with PanelKind::SystemTray is what makes a system icon exist here, and its context menu
  // is the QtMenu's own QMenu.
  ASSERT_NE(icon.system_icon(), nullptr);
  EXPECT_EQ(icon.system_icon()->contextMenu(), (*menu)->menu());
  EXPECT_TRUE(icon.system_icon()->icon().isMask());

  // Emitting the signal directly stands in for the platform reporting a click.
  Q_EMIT icon.system_icon()->activated(reason);
  // Only Trigger with the flag set should show the menu. DoubleClick, MiddleClick or a cleared
  // flag leave it hidden.
  const bool expected = menu_on_left_click && reason == QSystemTrayIcon::Trigger;
  if (expected) {
    EXPECT_TRUE(process_events_until([&] { return (*menu)->menu()->isVisible(); }));
  }
  // One more pass of the loop gives a popup that should not happen a chance to appear before
  // visibility is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ((*menu)->menu()->isVisible(), expected);
  (*menu)->menu()->hide();
}

INSTANTIATE_TEST_SUITE_P(Clicks, QtTrayIconClick,
                         testing::Combine(testing::Bool(),
                                          testing::Values(QSystemTrayIcon::Trigger,
                                                          QSystemTrayIcon::DoubleClick,
                                                          QSystemTrayIcon::MiddleClick)));

// The application logic over the real Qt shell, with fakes only where the system would be
// changed (start at login, the browser).
class QtShellTray : public testing::Test {
 protected:
  // Members are built in declaration order, so each one that app and qt_shell take exists before
  // them.
  AppState state;
  settings::Manifest manifest;
  // A process runner that refuses every command, so the app under test never starts a child.
  class NoRunner : public supervision::ProcessRunner {
    Result<supervision::Command> bundle_command(std::string_view) override { return fail("none"); }
    Result<supervision::SpawnedChild> spawn(const supervision::Command&) override {
      return fail("none");
    }
  } runner;
  FakeUrlOpener opener;
  FakeLoginItems login;
  prefs::Preferences preferences{std::nullopt, "test.vellomire"};
  RecordingLog log;
  shell::MainThreadDispatcher dispatcher;
  shell::QtTray tray{/*headless=*/true};
  shell::QtShell qt_shell{dispatcher, tray};
  FakeUpdaterService updater;
  Runtime runtime;
  // Declared last because it takes the members above; members are destroyed in reverse order, so
  // App goes first.
  App app{state, manifest, runtime, runner, qt_shell, opener, login, preferences, updater};

  void SetUp() override {
    // Tells the dispatcher the event loop runs before the tray is built and before any test hands
    // work to the main thread; TearDown reverses it.
    dispatcher.loop_started();
    ASSERT_TRUE(tray::build_tray(app));
  }
  void TearDown() override {
    dispatcher.loop_ended();
    runtime.stop();
    // state is declared before tray and so outlives it. Dropping its item handles here releases
    // them while the tray still exists.
    state.autostart_item.set(nullptr);
    state.update_item.set(nullptr);
  }

  // Always the current icon's menu, so after a rebuild it returns the new QMenu.
  QMenu& menu() { return *qt_icon(qt_shell)->menu()->menu(); }
};

TEST_F(QtShellTray, FirstMenuAndIcon) {
  auto icon = qt_icon(qt_shell);
  ASSERT_TRUE(icon);
  EXPECT_THAT(shown(menu()), ElementsAre(plain("Open"), check("Start on Boot", false),
                                         plain("Check for Updates"), plain("Quit")));
  // Linux panels get the badge in place of the mask, at each size they ask for.
  EXPECT_FALSE(icon->icon().isMask());
  std::vector<std::pair<int, int>> sizes;
  for (const auto& pixmap : icon->pixmaps()) sizes.emplace_back(pixmap.width, pixmap.height);
  EXPECT_THAT(sizes, ElementsAre(std::pair(16, 16), std::pair(22, 22), std::pair(24, 24),
                                 std::pair(32, 32), std::pair(48, 48), std::pair(64, 64)));
  // Without a display nothing is shown, and nothing waits for a panel.
  EXPECT_EQ(icon->system_icon(), nullptr);
  EXPECT_FALSE(tray.waiting_for_panel());
}

TEST_F(QtShellTray, RebuildHandedToTheMainThreadShowsTheUpdate) {
  ASSERT_TRUE(login.enable());
  std::optional<Result<>> rebuilt;
  // As the update check does it: from a worker, through the main-thread dispatch.
  std::thread worker([&] {
    // Inside the worker, run_on_main_thread only hands the call over. The rebuild runs when the
    // main thread processes events below.
    ASSERT_TRUE(
        app.shell.run_on_main_thread([&] { rebuilt = tray::rebuild_tray_menu(app, "1.2.3"); }));
  });
  worker.join();
  // After join, rebuilt stays empty until process_events_until runs the handed-over work.
  ASSERT_TRUE(process_events_until([&] { return rebuilt.has_value(); }));
  ASSERT_TRUE(*rebuilt);
  EXPECT_THAT(shown(menu()), ElementsAre(plain("Open"), check("Start on Boot", true),
                                         plain("Update Available (v1.2.3)"), plain("Quit")));
  // Index 2 is now install_update in place of check_updates.
  EXPECT_EQ(shell::action_item_id(*menu().actions()[2]), "install_update");
  EXPECT_EQ(action_with_id(menu(), "check_updates"), nullptr);
  // The state's handles point into the new menu by index: 1 is the autostart check and 2 is the
  // update entry.
  EXPECT_EQ(state.update_item.get(), qt_icon(qt_shell)->menu()->items()[2]);
  EXPECT_EQ(state.autostart_item.get(), qt_icon(qt_shell)->menu()->items()[1]);

  // On the main thread the rebuild runs directly, and the newer version replaces the label.
  ASSERT_TRUE(tray::rebuild_tray_menu(app, "1.3.0"));
  EXPECT_THAT(shown(menu()), ElementsAre(plain("Open"), check("Start on Boot", true),
                                         plain("Update Available (v1.3.0)"), plain("Quit")));
}

TEST_F(QtShellTray, ChosenActionsReachTheHandlerAndTheMarkFollowsTheOutcome) {
  // Qt flips a checkable action itself; the item takes that back, and the toggle sets the mark.
  action_with_id(menu(), "autostart")->trigger();
  EXPECT_TRUE(login.enabled());
  EXPECT_TRUE(action_with_id(menu(), "autostart")->isChecked());
  action_with_id(menu(), "autostart")->trigger();
  EXPECT_FALSE(login.enabled());
  EXPECT_FALSE(action_with_id(menu(), "autostart")->isChecked());

  action_with_id(menu(), "open")->trigger();
  // "open" hands the page address to the opener and logs nothing.
  EXPECT_THAT(opener.opened, ElementsAre("http://127.0.0.1:8030"));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(QtShellTray, FailedToggleLeavesTheMarkShowingStartAtLoginOff) {
  // The next enable fails with this text, which ends up in the logged error.
  login.fail_enable = "Failed to create /x/autostart: Not a directory (os error 20)";
  action_with_id(menu(), "autostart")->trigger();
  EXPECT_THAT(log.records(), ElementsAre(LogRecord{
                                 log::Level::Error, std::string(log::kDefaultTarget),
                                 "Failed to toggle autostart: Failed to create /x/autostart: Not "
                                 "a directory (os error 20)"}));
  EXPECT_FALSE(login.enabled());
  // Qt's own flip was taken back and nobody set the mark, so it stays unchecked.
  EXPECT_FALSE(action_with_id(menu(), "autostart")->isChecked());

  // Turning it off fails the same way while it is on: the mark stays on.
  login.fail_enable.reset();
  action_with_id(menu(), "autostart")->trigger();
  ASSERT_TRUE(login.enabled());
  // Now disabling fails while start at login is on.
  login.fail_disable = "Permission denied (os error 13)";
  action_with_id(menu(), "autostart")->trigger();
  EXPECT_TRUE(login.enabled());
  EXPECT_TRUE(action_with_id(menu(), "autostart")->isChecked());
}

TEST_F(QtShellTray, ActionsOfAReplacedMenuNoLongerReachTheHandler) {
  // QPointer becomes null if the old action is deleted with its menu, so the trigger below runs
  // only if the action outlived the rebuild.
  QPointer<QAction> old_open = action_with_id(menu(), "open");
  ASSERT_TRUE(tray::rebuild_tray_menu(app, "1.2.3"));
  if (old_open) old_open->trigger();
  // Either way nothing opened: the old action is gone or no longer reaches the handler.
  EXPECT_TRUE(opener.opened.empty());
  action_with_id(menu(), "open")->trigger();
  EXPECT_EQ(opener.opened.size(), 1u);
}

TEST_F(QtShellTray, RebuildOffTheMainThreadFailsAndLeavesTheMenu) {
  QMenu* before = &menu();
  std::optional<Result<>> rebuilt;
  // Called straight from a worker, without run_on_main_thread.
  std::thread worker([&] { rebuilt = tray::rebuild_tray_menu(app, "1.2.3"); });
  worker.join();
  ASSERT_TRUE(rebuilt);
  ASSERT_FALSE(*rebuilt);
  EXPECT_EQ(rebuilt->error(), "tray objects can only be made or changed on the main thread");
  // The same QMenu object: nothing was replaced.
  EXPECT_EQ(&menu(), before);
  EXPECT_THAT(shown(menu()), ElementsAre(plain("Open"), check("Start on Boot", false),
                                         plain("Check for Updates"), plain("Quit")));
}

TEST_F(QtShellTray, RebuildWithoutAnIconOnlyReplacesTheHandles) {
  // A second tray and shell with no icon "main"; they share the fixture's state and other parts.
  shell::QtTray empty_tray(true);
  shell::QtShell empty_shell(dispatcher, empty_tray);
  App bare{state, manifest, runtime, runner, empty_shell, opener, login, preferences, updater};
  auto before = state.autostart_item.get();
  // The rebuild still succeeds and puts new item handles into the shared state, though no icon
  // shows them.
  ASSERT_TRUE(tray::rebuild_tray_menu(bare, "2.0.0"));
  EXPECT_EQ(empty_tray.tray_icon("main"), nullptr);
  EXPECT_NE(state.autostart_item.get(), before);
  EXPECT_EQ(state.update_item.get()->label(), "Update Available (v2.0.0)");
}

}  // namespace
}  // namespace vellomire::test
