// The tray menu: the first build, rebuilds with and without an update, and the handles the
// state keeps of the menu's items.
#include "core/tray/tray_menu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tray/menu_items.hpp"
#include "embedded/tray_icon_png.hpp"
#include "tray_fixture.hpp"

namespace vellomire::test {
namespace {

using testing::ElementsAre;

// Expected shown items as id, label and check state; `std::nullopt` marks an item that is not a
// check item.
const ShownItem kOpen{"open", "Open", std::nullopt};
const ShownItem kCheck{"check_updates", "Check for Updates", std::nullopt};
const ShownItem kQuit{"quit", "Quit", std::nullopt};
ShownItem autostart(bool checked) {
  return {"autostart", "Start on Boot", checked};
}
// The version is put between fixed text, so "1.2.3" gives "Update Available (v1.2.3)".
ShownItem update(const std::string& version) {
  return {"install_update", "Update Available (v" + version + ")", std::nullopt};
}

// Reads four bytes big-endian from `at`, so 00 00 00 2C gives 44; no bounds check, the caller
// first makes sure the data is long enough.
std::uint32_t be32(std::span<const unsigned char> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

using TrayMenu = TrayFixture;

// With start at login off and no update, four items are shown and the autostart item is unchecked.
TEST_F(TrayMenu, FirstMenuWithStartAtLoginOff) {
  ASSERT_TRUE(tray::build_tray(app));
  EXPECT_THAT(shown(), ElementsAre(kOpen, autostart(false), kCheck, kQuit));
  // The state holds the very item the menu shows.
  auto icon = shell.icon();
  ASSERT_TRUE(icon);
  // Pointer equality: the handle in the state is the menu's second item itself, not a separate
  // copy.
  EXPECT_EQ(state.autostart_item.get(), icon->menu()->items()[1]);
  // The first build makes no update item.
  EXPECT_EQ(state.update_item.get(), nullptr);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(TrayMenu, FirstMenuWithStartAtLoginOn) {
  ASSERT_TRUE(login.enable());
  ASSERT_TRUE(tray::build_tray(app));
  EXPECT_THAT(shown(), ElementsAre(kOpen, autostart(true), kCheck, kQuit));
}

// The icon is created with id "main", as a template image, opening its menu on a left click and
// with an event handler set.
TEST_F(TrayMenu, IconIsTheCompiledInMaskOpeningItsMenuOnLeftClick) {
  ASSERT_TRUE(tray::build_tray(app));
  auto icon = shell.icon("main");
  ASSERT_TRUE(icon);
  const auto& options = icon->options();
  EXPECT_EQ(options.id, "main");
  EXPECT_TRUE(options.icon_as_template);
  EXPECT_TRUE(options.menu_on_left_click);
  EXPECT_TRUE(options.on_menu_event);
  // Same address, so the icon is given the embedded bytes themselves.
  ASSERT_EQ(options.png.data(), embedded::tray_icon_png.data());

  // 44 x 44, 8-bit RGBA, not interlaced.
  auto png = options.png;
  // The signature, the IHDR length and type and its 13 data bytes end at offset 29, and the 4 CRC
  // bytes follow, so at least 33 bytes are needed.
  ASSERT_GT(png.size(), 33u);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  // By the PNG layout: bytes 12–15 hold the first chunk's type, 16 and 20 the width and height, 24
  // the bit depth, 25 the colour type and 28 the interlace method.
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(png, 16), 44u);
  EXPECT_EQ(be32(png, 20), 44u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
  EXPECT_EQ(png[28], 0);  // no interlace
}

// The query runs before anything is created, so its failure leaves no icon and no autostart
// handle.
TEST_F(TrayMenu, LoginItemQueryFailureFailsTheFirstBuildWithNothingBuilt) {
  login.fail_query = "Permission denied (os error 13)";
  auto built = tray::build_tray(app);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Permission denied (os error 13)");
  EXPECT_EQ(shell.icon(), nullptr);
  EXPECT_EQ(state.autostart_item.get(), nullptr);
}

// Returns the manager's answer or its error unchanged.
TEST_F(TrayMenu, IsAutostartEnabledPassesTheManagersAnswerOn) {
  EXPECT_EQ(tray::is_autostart_enabled(app), false);
  ASSERT_TRUE(login.enable());
  EXPECT_EQ(tray::is_autostart_enabled(app), true);
  login.fail_query = "broken";
  EXPECT_EQ(tray::is_autostart_enabled(app).error(), "broken");
}

// Each of the four item creations of the first build, failing in turn.
class FirstBuildItemFailure : public TrayFixture, public testing::WithParamInterface<int> {};

TEST_P(FirstBuildItemFailure, EndsTheBuildWithTheShellsError) {
  // Arms the shell to refuse its Nth item creation, with N running from 1 to 4.
  shell.fail_item_call[GetParam()] = "item refused";
  auto built = tray::build_tray(app);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "item refused");
  EXPECT_EQ(shell.icon(), nullptr);
  // The count includes the refused call, so no later item was attempted.
  EXPECT_EQ(shell.items_made(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(EachItem, FirstBuildItemFailure, testing::Values(1, 2, 3, 4));

// The menu failure is reset before the icon failure is armed, so each is seen on its own.
TEST_F(TrayMenu, MenuOrIconFailureEndsTheFirstBuild) {
  shell.fail_make_menu = "menu refused";
  EXPECT_EQ(tray::build_tray(app).error(), "menu refused");
  shell.fail_make_menu.reset();
  shell.fail_create_icon = "could not decode the icon image";
  EXPECT_EQ(tray::build_tray(app).error(), "could not decode the icon image");
  EXPECT_EQ(shell.icon(), nullptr);
}

// The update item takes the place of "Check for Updates", and the rebuild makes a new autostart
// item, so the handle changes.
TEST_F(TrayMenu, RebuildWithAnUpdateShowsItInThirdPlace) {
  ASSERT_TRUE(tray::build_tray(app));
  auto first_autostart = state.autostart_item.get();
  ASSERT_TRUE(tray::rebuild_tray_menu(app, "1.2.3"));
  EXPECT_THAT(shown(), ElementsAre(kOpen, autostart(false), update("1.2.3"), kQuit));
  auto items = shell.icon()->menu()->items();
  EXPECT_EQ(state.update_item.get(), items[2]);
  EXPECT_EQ(state.autostart_item.get(), items[1]);
  EXPECT_NE(state.autostart_item.get(), first_autostart);
}

// While an update downloads, its item shows the progress in place, disabled; after a failure it
// offers the update again. Without an update item nothing changes.
TEST_F(TrayMenu, TheUpdateItemShowsTheDownloadInPlace) {
  ASSERT_TRUE(tray::build_tray(app));
  // Before any rebuild there is no update item, so reporting progress succeeds and changes nothing
  // shown.
  ASSERT_TRUE(tray::show_download_progress(app, "2026.46.0", 42));
  EXPECT_THAT(shown(), ElementsAre(kOpen, autostart(false), kCheck, kQuit));

  ASSERT_TRUE(tray::rebuild_tray_menu(app, "2026.46.0"));
  // Kept across the steps: each call relabels this same item instead of making a new one.
  auto item = shell.icon()->menu()->items()[2];
  struct Step {
    std::optional<int> percent;  // none: offered again
    std::string label;
    bool enabled;
  };
  // Offering enables the item with the update label; progress disables it and appends the percent
  // after the ellipsis.
  for (const Step& step : {Step{std::nullopt, "Update Available (v2026.46.0)", true},
                           Step{0, "Downloading v2026.46.0\u2026 0%", false},
                           Step{42, "Downloading v2026.46.0\u2026 42%", false},
                           Step{100, "Downloading v2026.46.0\u2026 100%", false}}) {
    // A label starting "Update" selects the offered state; the others report their percent.
    ASSERT_TRUE(step.label.starts_with("Update")
                    ? tray::show_update_offered(app, "2026.46.0")
                    : tray::show_download_progress(app, "2026.46.0", step.percent));
    EXPECT_EQ(item->label(), step.label);
    EXPECT_EQ(item->enabled(), step.enabled);
  }
  // Without a percent the label ends at the ellipsis.
  EXPECT_EQ(tray::downloading_label("2026.46.0", std::nullopt), "Downloading v2026.46.0\u2026");
  ASSERT_TRUE(tray::show_update_offered(app, "2026.46.0"));
  EXPECT_THAT(shown(), ElementsAre(kOpen, autostart(false), update("2026.46.0"), kQuit));
}

// The rebuild queries the manager again, so the mark follows a change made after the first build.
TEST_F(TrayMenu, RebuildReadsStartAtLoginAgain) {
  ASSERT_TRUE(tray::build_tray(app));
  ASSERT_TRUE(login.enable());
  ASSERT_TRUE(tray::rebuild_tray_menu(app, "1.2.3"));
  EXPECT_THAT(shown(), ElementsAre(kOpen, autostart(true), update("1.2.3"), kQuit));
}

// Each rebuild replaces the update item, so only the newer version is shown and held.
TEST_F(TrayMenu, SecondRebuildKeepsOnlyTheNewerVersion) {
  ASSERT_TRUE(tray::build_tray(app));
  ASSERT_TRUE(tray::rebuild_tray_menu(app, "1.2.3"));
  ASSERT_TRUE(tray::rebuild_tray_menu(app, "1.3.0"));
  EXPECT_THAT(shown(), ElementsAre(kOpen, autostart(false), update("1.3.0"), kQuit));
  EXPECT_EQ(state.update_item.get()->label(), "Update Available (v1.3.0)");
}

// The version is not parsed or trimmed: a leading "v" gives "vv", and spaces and "+" stay.
TEST_F(TrayMenu, VersionIsShownExactlyAsGiven) {
  ASSERT_TRUE(tray::build_tray(app));
  ASSERT_TRUE(tray::rebuild_tray_menu(app, "v2026.46.0-rc.1+build 7"));
  EXPECT_EQ(shown()[2].label, "Update Available (vv2026.46.0-rc.1+build 7)");
}

// A rebuild without an update brings back "Check for Updates" but leaves the state's update handle
// pointing at the earlier item.
TEST_F(TrayMenu, RebuildWithoutAnUpdateLeavesTheEarlierUpdateHandle) {
  ASSERT_TRUE(tray::build_tray(app));
  ASSERT_TRUE(tray::rebuild_tray_menu(app, "1.2.3"));
  auto earlier = state.update_item.get();
  ASSERT_TRUE(tray::rebuild_tray_menu(app, std::nullopt));
  EXPECT_THAT(shown(), ElementsAre(kOpen, autostart(false), kCheck, kQuit));
  EXPECT_EQ(state.update_item.get(), earlier);
}

// Without an icon, the rebuild still makes the items and sets both handles, and succeeds.
TEST_F(TrayMenu, RebuildWithoutAnIconChangesOnlyTheHandles) {
  ASSERT_TRUE(tray::rebuild_tray_menu(app, "1.2.3"));
  EXPECT_EQ(shell.icon(), nullptr);
  ASSERT_TRUE(state.autostart_item.get());
  EXPECT_EQ(state.autostart_item.get()->id(), "autostart");
  ASSERT_TRUE(state.update_item.get());
  EXPECT_EQ(state.update_item.get()->label(), "Update Available (v1.2.3)");
}

// The failed query returns before any item is made, so the shown menu and both handles are
// untouched.
TEST_F(TrayMenu, RebuildLoginItemQueryFailureChangesNothing) {
  ASSERT_TRUE(tray::build_tray(app));
  auto before = shell.icon()->menu();
  auto handle = state.autostart_item.get();
  login.fail_query = "No such file or directory (os error 2)";
  EXPECT_EQ(tray::rebuild_tray_menu(app, "1.2.3").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(shell.icon()->menu(), before);
  EXPECT_EQ(state.autostart_item.get(), handle);
  EXPECT_EQ(state.update_item.get(), nullptr);
}

// The menu is made and the autostart handle replaced before `set_menu` fails, so the handle points
// at an item no shown menu holds.
TEST_F(TrayMenu, RebuildSetMenuFailureIsReturnedWithTheNewAutostartHandleKept) {
  ASSERT_TRUE(tray::build_tray(app));
  auto before = shell.icon()->menu();
  shell.icon()->fail_set_menu = "menu not accepted";
  EXPECT_EQ(tray::rebuild_tray_menu(app, "1.2.3").error(), "menu not accepted");
  EXPECT_EQ(shell.icon()->menu(), before);
  EXPECT_NE(state.autostart_item.get(), before->items()[1]);
}

// The rebuild creates its items in the order open, autostart, quit, update: each failing in turn.
class RebuildItemFailure : public TrayFixture, public testing::WithParamInterface<int> {};

TEST_P(RebuildItemFailure, LeavesTheShownMenuInPlace) {
  ASSERT_TRUE(tray::build_tray(app));
  auto before = shell.icon()->menu();
  // The offset is counted from the creations of the first build, so values 1 to 4 hit each rebuild
  // creation in turn.
  shell.fail_item_call[shell.items_made() + GetParam()] = "item refused";
  EXPECT_EQ(tray::rebuild_tray_menu(app, "1.2.3").error(), "item refused");
  EXPECT_EQ(shell.icon()->menu(), before);
  // The rebuild stops before `set_menu`, and the update handle is only set after every item was
  // made.
  EXPECT_EQ(shell.icon()->set_menu_calls, 0);
  EXPECT_EQ(state.update_item.get(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(EachItem, RebuildItemFailure, testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace vellomire::test
