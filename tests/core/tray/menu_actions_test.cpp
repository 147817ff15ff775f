// What choosing a menu item does: the dispatcher, opening the web interface, start at login,
// and quitting.
#include "core/tray/menu_actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/supervision/sidecar.hpp"
#include "core/tray/tray_menu.hpp"
#include "tray_fixture.hpp"

namespace vellomire::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// Upper bound on waiting for an exit request, since quitting finishes on the runtime and not
// inside `choose`.
constexpr auto kGenerous = 30s;

// Copied into a `std::string` so it compares with the target held in each expected `LogRecord`;
// every record these tests expect carries this target.
const std::string kLib(log::kDefaultTarget);

class MenuActions : public TrayFixture {
 protected:
  // Every test starts with the menu built and `state.autostart_item` set; if the build fails, the
  // test stops here.
  void SetUp() override { ASSERT_TRUE(tray::build_tray(app)); }

  // Reads the check mark of the item the state holds, not the login manager, and dereferences it
  // unchecked, so it is only valid while an item is held.
  [[nodiscard]] bool autostart_mark() const { return state.autostart_item.get()->checked(); }
};

// The port is read each time the item is chosen, so the three choices give the default 8030, then
// 49153, then 1, in the order of `opened`.
TEST_F(MenuActions, OpenHandsTheServersAddressToTheBrowser) {
  shell.choose("open");
  state.port.set(49153);
  shell.choose("open");
  state.port.set(1);
  shell.choose("open");
  EXPECT_THAT(opener.opened,
              ElementsAre("http://127.0.0.1:8030", "http://127.0.0.1:49153", "http://127.0.0.1:1"));
  // A successful open leaves no log record.
  EXPECT_TRUE(log.records().empty());
}

TEST_F(MenuActions, OpenFailureIsLoggedWithTheOpenersReason) {
  // The fake opener fails with this reason; the action logs it at Error behind a fixed prefix
  // instead of returning it.
  opener.fail_with = "xdg-open was not found on PATH";
  shell.choose("open");
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{log::Level::Error, kLib,
                                    "Failed to open browser: xdg-open was not found on PATH"}));
  // A failed open is only logged and asks for no exit.
  EXPECT_TRUE(shell.exit_requests().empty());
}

TEST_F(MenuActions, StartOnBootTurnsStartAtLoginOnAndOffWithTheMark) {
  shell.choose("autostart");
  EXPECT_TRUE(login.enabled());
  EXPECT_TRUE(autostart_mark());
  shell.choose("autostart");
  EXPECT_FALSE(login.enabled());
  EXPECT_FALSE(autostart_mark());
  // The first "is_enabled" comes from the build in SetUp reading the initial mark; each toggle
  // then queries once before it enables or disables.
  EXPECT_THAT(login.calls,
              ElementsAre("is_enabled", "is_enabled", "enable", "is_enabled", "disable"));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(MenuActions, ToggleSetsTheMarkToTheNewStateWhateverTheShellShowed) {
  // The mark disagrees with the manager (changed behind the app's back): the toggle follows
  // the manager, and the mark follows the toggle.
  ASSERT_TRUE(login.enable());
  // The manager was switched on after the build, so the mark still shows off; the toggle follows
  // the manager's "on" and disables.
  ASSERT_TRUE(tray::toggle_autostart(app));
  EXPECT_FALSE(login.enabled());
  EXPECT_FALSE(autostart_mark());
}

// The mark follows the outcome: a change that failed leaves it showing the state that holds.
struct FailedToggleCase {
  // Test name, also used for the generated parameter name and by PrintTo.
  const char* name;
  bool enabled_before;
  // Written onto the item before the choice, independently of `enabled_before`.
  bool mark_before;  // may disagree with the manager: changed behind the app's back
  // Arms one failure on the fake login manager before the choice.
  std::function<void(FakeLoginItems&)> break_it;
  std::string reason;
  // The manager calls expected from the choice alone, since `calls` is cleared beforehand.
  std::vector<std::string> calls;
  // The check mark expected after the failed toggle.
  bool mark_after;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const FailedToggleCase& c, std::ostream* os) {
  *os << c.name;
}

class FailedToggle : public MenuActions, public testing::WithParamInterface<FailedToggleCase> {};

TEST_P(FailedToggle, LogsTheReasonAndTheMarkShowsWhatHolds) {
  const auto& c = GetParam();
  if (c.enabled_before) {
    ASSERT_TRUE(login.enable());
  }
  // Clears the `enable` above and the build's query so only the toggle's calls are compared.
  login.calls.clear();
  // Sets the mark directly so it can disagree with the manager, as in the stale-mark case.
  ASSERT_TRUE(state.autostart_item.get()->set_checked(c.mark_before));
  c.break_it(login);
  shell.choose("autostart");
  EXPECT_THAT(log.records(), ElementsAre(LogRecord{log::Level::Error, kLib,
                                                   "Failed to toggle autostart: " + c.reason}));
  // A failed change leaves the manager as it was.
  EXPECT_EQ(login.enabled(), c.enabled_before);
  EXPECT_EQ(login.calls, c.calls);
  EXPECT_EQ(autostart_mark(), c.mark_after);
  // The next build reads the manager again and agrees.
  login.fail_query.reset();
  login.fail_enable.reset();
  login.fail_disable.reset();
  ASSERT_TRUE(tray::rebuild_tray_menu(app, "1.2.3"));
  EXPECT_EQ(autostart_mark(), c.enabled_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedToggle,
    testing::Values(FailedToggleCase{"EnableFails",
                                     false,
                                     false,
                                     [](FakeLoginItems& l) {
                                       // The query answers "off", so the toggle tries `enable`,
                                       // which fails; the mark is set to the queried "off".
                                       l.fail_enable = "No such file or directory (os error 2)";
                                     },
                                     "No such file or directory (os error 2)",
                                     {"is_enabled", "enable"},
                                     false},
                    FailedToggleCase{"DisableFails",
                                     true,
                                     true,
                                     [](FakeLoginItems& l) {
                                       // The query answers "on", so `disable` is tried and fails;
                                       // the mark stays "on".
                                       l.fail_disable = "Permission denied (os error 13)";
                                     },
                                     "Permission denied (os error 13)",
                                     {"is_enabled", "disable"},
                                     true},
                    // The mark was wrong before the choice; the manager's answer puts it right.
                    FailedToggleCase{
                        "EnableFailsUnderAStaleMark",
                        false,
                        true,
                        [](FakeLoginItems& l) { l.fail_enable = "Not a directory (os error 20)"; },
                        "Not a directory (os error 20)",
                        {"is_enabled", "enable"},
                        false},
                    // Nothing tells what holds: the mark stays as it was before the choice.
                    FailedToggleCase{
                        "QueryFails",
                        true,
                        true,
                        [](FakeLoginItems& l) { l.fail_query = "Permission denied (os error 13)"; },
                        "Permission denied (os error 13)",
                        {"is_enabled"},
                        true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(MenuActions, FailedMarkIsReportedAfterStartAtLoginChanged) {
  // The cast reaches the fake's `fail_next_set`; it yields null, and the assertion stops the test,
  // if the held item is not the fake.
  auto item = std::dynamic_pointer_cast<FakeCheckMenuItem>(state.autostart_item.get());
  ASSERT_TRUE(item);
  // The manager is changed before the mark, so when the mark fails the direct call returns that
  // error while start at login is already on.
  auto toggled = [&] {
    item->fail_next_set = "item is gone";
    return tray::toggle_autostart(app);
  }();
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error(), "item is gone");
  EXPECT_TRUE(login.enabled());

  // Through the menu the same mark failure is logged with the toggle prefix, and this second
  // toggle still disables.
  item->fail_next_set = "item is gone";
  shell.choose("autostart");
  EXPECT_FALSE(login.enabled());
  EXPECT_THAT(log.records(), ElementsAre(LogRecord{log::Level::Error, kLib,
                                                   "Failed to toggle autostart: item is gone"}));
}

TEST_F(MenuActions, ToggleWithoutAnItemChangesStartAtLoginOnly) {
  // With no item held, the toggle changes only the manager and succeeds.
  state.autostart_item.set(nullptr);
  ASSERT_TRUE(tray::toggle_autostart(app));
  EXPECT_TRUE(login.enabled());
}

// Quitting sets `shutdown_requested`, asks for exit code 0 and requests no restart.
TEST_F(MenuActions, QuitStopsTheServerThenAsksForExitZero) {
  shell.choose("quit");
  EXPECT_EQ(shell.wait_for_exit(kGenerous), 0);
  EXPECT_TRUE(state.shutdown_requested.load());
  EXPECT_EQ(shell.restart_requests(), 0);
  EXPECT_TRUE(log.records().empty());
}

// Each choice starts its own stop, and each asks for exit 0.
TEST_F(MenuActions, QuitTwiceStartsTwoStops) {
  shell.choose("quit");
  shell.choose("quit");
  // Returns on the first request; the loop polls up to 3000 × 10 ms, about 30 s, for the second.
  ASSERT_TRUE(shell.wait_for_exit(kGenerous));
  for (int i = 0; i < 3000 && shell.exit_requests().size() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_THAT(shell.exit_requests(), ElementsAre(0, 0));
}

// Identifiers are compared exactly; anything else is ignored without a trace.
class UnknownItem : public MenuActions, public testing::WithParamInterface<const char*> {};

TEST_P(UnknownItem, DoesNothing) {
  // Clears the build's query so any manager call made by the choice would show.
  login.calls.clear();
  shell.choose(GetParam());
  // Give a wrongly started task the chance to show itself.
  runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
  // None of the known actions' effects may appear: no URL opened, no manager call, no exit, no
  // shutdown flag, no log.
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_TRUE(login.calls.empty());
  EXPECT_TRUE(shell.exit_requests().empty());
  EXPECT_FALSE(state.shutdown_requested.load());
  EXPECT_TRUE(log.records().empty());
}

// Near misses of real identifiers: empty, other case, trailing space or newline, a hyphen for an
// underscore, a plural.
INSTANTIATE_TEST_SUITE_P(Identifiers, UnknownItem,
                         testing::Values("", "Open", "QUIT", "quit ", "check-updates", "main",
                                         "autostart\n", "install_updates"));

// With no pending update, choosing the item asks for neither exit nor restart and logs nothing.
TEST_F(MenuActions, InstallUpdateWithNothingPendingDoesNothing) {
  shell.choose("install_update");
  EXPECT_TRUE(shell.exit_requests().empty());
  EXPECT_EQ(shell.restart_requests(), 0);
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace vellomire::test
