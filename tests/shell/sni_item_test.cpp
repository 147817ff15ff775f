// The tray's own status-notifier item and its exported menu on a private session bus, read and
// clicked the way a panel does it, from a second connection of this process. Calls to the item
// are made asynchronously: the item answers on this same (main) thread.
#include "shell/sni_item.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMenu>

#include "embedded/tray_icon_png.hpp"
#include "qt_test_app.hpp"
#include "shell/dbus_menu.hpp"
#include "shell/panel_icon.hpp"
#include "shell/qt_tray.hpp"
#include "support/recording_log.hpp"
#include "support/subprocess.hpp"

namespace vellomire::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The watcher of a panel: takes registrations and remembers them. It can be made to forget the
// next few items at once, announcing it before it answers the registration.
class FakeWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
 public:
  QStringList registered;
  int forget_next = 0;
 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    registered.push_back(service);
    if (forget_next > 0) {
      --forget_next;
      Q_EMIT StatusNotifierItemUnregistered(service);
    }
  }
 Q_SIGNALS:
  void StatusNotifierItemUnregistered(const QString& service);
};

// What a host hears of the item's property changes.
class PropertyListener : public QObject {
  Q_OBJECT
 public:
  struct Heard {
    QString interface;
    QVariantMap changed;
  };
  std::vector<Heard> heard;
 public Q_SLOTS:
  void changed(const QString& interface, const QVariantMap& changed, const QStringList&) {
    heard.push_back({interface, changed});
  }
};

// Short pauses: what is tested is what happens, not how long it takes.
constexpr shell::TrayTimings kQuickTimings{.register_again_after = 10ms,
                                           .registration_spacing = 20ms,
                                           .registration_held_after = 2s,
                                           .no_tray_notice_after = 10ms};

const char* const kDropped = "The panel dropped the tray icon; registering it again";

// A private bus, and the item's and the panel's connections to it.
class StatusNotifierItemOnABus : public testing::Test {
 protected:
  void SetUp() override {
    bus_daemon_ =
        std::make_unique<Subprocess>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session",
                                                              "--nofork", "--print-address"},
                                     EnvChanges{});
    ASSERT_TRUE(bus_daemon_->wait_for_stdout("\n", 30s)) << bus_daemon_->err();
    address_ = QString::fromStdString(bus_daemon_->out()).trimmed();
    static int round = 0;
    const QString suffix = QString::number(++round);
    item_bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(address_, QStringLiteral("item") + suffix));
    panel_bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(address_, QStringLiteral("panel") + suffix));
    ASSERT_TRUE(item_bus_->isConnected() && panel_bus_->isConnected());

    items_ = {*tray_.make_item("open", "Open"),
              *tray_.make_check_item("autostart", "Start on Boot", false),
              *tray_.make_item("install_update", "Update Available (v1.2_3)"),
              *tray_.make_item("quit", "Quit")};
    menu_ = *shell::make_qt_menu(items_);
    QObject::connect(menu_->menu(), &QMenu::triggered, [this](QAction* action) {
      chosen_.push_back(shell::action_item_id(*action).toStdString());
    });
  }

  void TearDown() override {
    const QString item_name = item_bus_->name(), panel_name = panel_bus_->name();
    item_bus_.reset();
    panel_bus_.reset();
    QDBusConnection::disconnectFromBus(item_name);
    QDBusConnection::disconnectFromBus(panel_name);
  }

  void start_watcher() {
    ASSERT_TRUE(panel_bus_->registerObject(
        QStringLiteral("/StatusNotifierWatcher"), &watcher_,
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(panel_bus_->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
  }

  // The panel goes away, its watcher with it.
  void stop_watcher() {
    ASSERT_TRUE(panel_bus_->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    panel_bus_->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
  }

  std::unique_ptr<shell::StatusNotifierItem> make_item() {
    shell::IconPixmapList pixmaps;
    const auto images = shell::panel_icon_images();
    for (const auto& image : images.value()) pixmaps.push_back(shell::icon_pixmap(image));
    return std::make_unique<shell::StatusNotifierItem>(*item_bus_, pixmaps, menu_, kQuickTimings,
                                                       &tokens_);
  }

  std::size_t dropped_records() const {
    std::size_t n = 0;
    for (const auto& r : log_.records())
      if (r.level == log::Level::Info && r.message == kDropped) ++n;
    return n;
  }

  // A call from the panel, answered while this thread keeps running the event loop.
  QDBusMessage ask(const QString& service, const QString& path, const QString& interface,
                   const QString& method, const QVariantList& args = {}) {
    auto call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(args);
    QDBusPendingCallWatcher pending(panel_bus_->asyncCall(call));
    EXPECT_TRUE(process_events_until([&] { return pending.isFinished(); }));
    return pending.reply();
  }

  QVariant item_property(const QString& service, const char* name) {
    auto reply = ask(service, QStringLiteral("/StatusNotifierItem"), kProperties,
                     QStringLiteral("Get"), {kItemInterface, QString::fromLatin1(name)});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    return reply.arguments().value(0).value<QDBusVariant>().variant();
  }

  // The menu as a panel reads it: (id, label, toggle-type, toggle-state) per entry.
  struct Entry {
    int id;
    std::string label;
    std::string toggle;
    int state;
    bool operator==(const Entry& o) const {
      return label == o.label && toggle == o.toggle && state == o.state;
    }
  };
  std::vector<Entry> read_menu(const QString& service, uint* revision = nullptr) {
    auto reply = ask(service, QStringLiteral("/MenuBar"), kMenuInterface,
                     QStringLiteral("GetLayout"), {0, -1, QStringList()});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    if (revision) *revision = reply.arguments().value(0).toUInt();
    shell::MenuLayout layout;
    reply.arguments().value(1).value<QDBusArgument>() >> layout;
    std::vector<Entry> entries;
    for (const auto& child : layout.children)
      entries.push_back({child.id, child.properties.value("label").toString().toStdString(),
                         child.properties.value("toggle-type").toString().toStdString(),
                         child.properties.value("toggle-state", -1).toInt()});
    return entries;
  }

  void click(const QString& service, int id) {
    auto reply =
        ask(service, QStringLiteral("/MenuBar"), kMenuInterface, QStringLiteral("Event"),
            {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), uint(0)});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }

  std::unique_ptr<Subprocess> bus_daemon_;
  QString address_;
  std::unique_ptr<QDBusConnection> item_bus_, panel_bus_;
  shell::QtTray tray_{/*headless=*/true};
  std::vector<std::shared_ptr<desktop::MenuItem>> items_;
  std::shared_ptr<shell::QtMenu> menu_;
  std::vector<std::string> chosen_;
  FakeWatcher watcher_;
  desktop::ActivationTokenSlot tokens_;
  RecordingLog log_;
};

TEST_F(StatusNotifierItemOnABus, RegistersWithTheWatcherAsAMenuWithTheBadge) {
  start_watcher();
  auto item = make_item();
  ASSERT_TRUE(process_events_until([&] { return !watcher_.registered.isEmpty(); }));
  EXPECT_EQ(watcher_.registered, QStringList{item->service()});
  EXPECT_TRUE(item->service().startsWith("org.kde.StatusNotifierItem-"));

  EXPECT_EQ(item_property(item->service(), "ItemIsMenu"), QVariant(true));
  EXPECT_EQ(item_property(item->service(), "Menu").value<QDBusObjectPath>().path(), "/MenuBar");
  EXPECT_EQ(item_property(item->service(), "Status"), QVariant("Active"));
  EXPECT_EQ(item_property(item->service(), "Title"), QVariant(""));

  shell::IconPixmapList pixmaps;
  item_property(item->service(), "IconPixmap").value<QDBusArgument>() >> pixmaps;
  std::vector<int> sizes;
  for (const auto& p : pixmaps) {
    sizes.push_back(p.width);
    EXPECT_EQ(p.argb.size(), p.width * p.height * 4);
  }
  EXPECT_THAT(sizes, ElementsAre(16, 22, 24, 32, 48, 64));
  // Network byte order: alpha first. The badge's centre is opaque, and not black.
  const auto& p22 = pixmaps[1];
  const int centre = (11 * 22 + 11) * 4;
  EXPECT_EQ(static_cast<unsigned char>(p22.argb[centre]), 255);
  EXPECT_NE(static_cast<unsigned char>(p22.argb[centre + 1]) +
                static_cast<unsigned char>(p22.argb[centre + 2]) +
                static_cast<unsigned char>(p22.argb[centre + 3]),
            0);
}

TEST_F(StatusNotifierItemOnABus, AWatcherThatAppearsLaterGetsTheItem) {
  auto item = make_item();
  // The item asked for its name and found no watcher; nothing waits meanwhile.
  ASSERT_TRUE(process_events_until([&] {
    return item->service().startsWith("org.kde.StatusNotifierItem-") &&
           panel_bus_->interface()->isServiceRegistered(item->service()).value();
  }));
  start_watcher();
  ASSERT_TRUE(process_events_until([&] { return item->registered(); }));
  // A watcher that appears while the first attempt is under way may be told twice; watchers
  // take a repeat as a no-op.
  watcher_.registered.removeDuplicates();
  EXPECT_EQ(watcher_.registered, QStringList{item->service()});
}

TEST_F(StatusNotifierItemOnABus, PanelReadsTheMenuAndItsClicksReachTheItems) {
  auto item = make_item();
  const QString service = item->service();
  ASSERT_TRUE(process_events_until(
      [&] { return panel_bus_->interface()->isServiceRegistered(service).value(); }));

  auto entries = read_menu(service);
  // A single "_" would mark a mnemonic in the panel's menu.
  EXPECT_THAT(
      entries,
      ElementsAre(Entry{0, "Open", "", -1}, Entry{0, "Start on Boot", "checkmark", 0},
                  Entry{0, "Update Available (v1.2__3)", "", -1}, Entry{0, "Quit", "", -1}));

  click(service, entries[0].id);
  ASSERT_TRUE(process_events_until([&] { return chosen_.size() == 1; }));
  EXPECT_THAT(chosen_, ElementsAre("open"));
  // An item this menu does not have: nothing happens.
  click(service, 9999);
  click(service, entries[3].id);
  ASSERT_TRUE(process_events_until([&] { return chosen_.size() == 2; }));
  EXPECT_THAT(chosen_, ElementsAre("open", "quit"));
}

TEST_F(StatusNotifierItemOnABus, CheckMarksAndNewMenusAreAnnounced) {
  auto item = make_item();
  const QString service = item->service();
  ASSERT_TRUE(process_events_until(
      [&] { return panel_bus_->interface()->isServiceRegistered(service).value(); }));
  uint revision = 0;
  auto before = read_menu(service, &revision);

  auto& check = dynamic_cast<desktop::CheckMenuItem&>(*items_[1]);
  QObject receiver;
  std::vector<QString> heard;
  ASSERT_TRUE(QObject::connect(
      item->menu().findChild<shell::DBusMenuAdaptor*>(),
      &shell::DBusMenuAdaptor::ItemsPropertiesUpdated, &receiver,
      [&](const shell::MenuItemPropertiesList& updated, const shell::MenuItemKeysList&) {
        for (const auto& u : updated)
          heard.push_back(u.properties.value("toggle-state").toString());
      }));
  ASSERT_TRUE(check.set_checked(true));
  EXPECT_THAT(heard, ElementsAre("1"));
  EXPECT_EQ(read_menu(service)[1], (Entry{0, "Start on Boot", "checkmark", 1}));

  // A panel's click on the check item: Qt's own flip is taken back, so with nobody setting the
  // mark (a change that failed) the panel is left showing it as it was.
  heard.clear();
  click(service, before[1].id);
  ASSERT_TRUE(process_events_until([&] { return chosen_.size() == 1; }));
  EXPECT_THAT(chosen_, ElementsAre("autostart"));
  EXPECT_EQ(read_menu(service)[1], (Entry{0, "Start on Boot", "checkmark", 1}));
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), "1");
  chosen_.clear();

  // A rebuilt menu: a new revision, and the old menu's numbers reach nothing.
  std::vector<uint> layouts;
  QObject::connect(&item->menu(), &shell::DBusMenu::LayoutUpdated, &receiver,
                   [&](uint rev, int parent) {
                     EXPECT_EQ(parent, 0);
                     layouts.push_back(rev);
                   });
  auto rebuilt = *shell::make_qt_menu({*tray_.make_item("open", "Open")});
  item->set_menu(rebuilt);
  EXPECT_THAT(layouts, ElementsAre(revision + 1));
  uint now = 0;
  EXPECT_THAT(read_menu(service, &now), ElementsAre(Entry{0, "Open", "", -1}));
  EXPECT_EQ(now, revision + 1);
  click(service, before[0].id);
  QCoreApplication::processEvents();
  EXPECT_TRUE(chosen_.empty());
}

TEST_F(StatusNotifierItemOnABus, AWatcherThatKeepsForgettingTheItemIsAskedUntilItHolds) {
  start_watcher();
  // As a watcher that cannot read an item at once drops it and says so, again and again.
  watcher_.forget_next = 3;
  auto item = make_item();
  bool held = false;
  QObject::connect(item.get(), &shell::StatusNotifierItem::registration_held, [&] { held = true; });
  ASSERT_TRUE(process_events_until([&] { return held; }));
  EXPECT_TRUE(item->registered());
  EXPECT_EQ(watcher_.registered, QStringList(4, item->service()));
  // One loss, however many registrations it took.
  EXPECT_EQ(dropped_records(), 1u);

  // Some watchers name the item with its path. A new loss is logged again.
  held = false;
  Q_EMIT watcher_.StatusNotifierItemUnregistered(item->service() + "/StatusNotifierItem");
  ASSERT_TRUE(process_events_until([&] { return held; }));
  EXPECT_EQ(watcher_.registered.size(), 5);
  EXPECT_EQ(dropped_records(), 2u);
}

TEST_F(StatusNotifierItemOnABus, OtherItemsForgottenAreNoneOfItsBusiness) {
  start_watcher();
  auto item = make_item();
  ASSERT_TRUE(process_events_until([&] { return item->registered(); }));
  Q_EMIT watcher_.StatusNotifierItemUnregistered(item->service() + "0");
  Q_EMIT watcher_.StatusNotifierItemUnregistered(QStringLiteral("org.kde.StatusNotifierItem-1-1"));
  // A call answered after both signals: they have reached the item by now.
  (void)item_property(item->service(), "Status");
  QCoreApplication::processEvents();
  EXPECT_TRUE(item->registered());
  EXPECT_EQ(watcher_.registered.size(), 1);
  EXPECT_EQ(dropped_records(), 0u);
}

TEST_F(StatusNotifierItemOnABus, APanelThatRestartsGetsTheItemAgain) {
  start_watcher();
  auto item = make_item();
  ASSERT_TRUE(process_events_until([&] { return item->registered(); }));
  stop_watcher();
  ASSERT_TRUE(process_events_until([&] { return !item->registered(); }));
  start_watcher();
  ASSERT_TRUE(process_events_until([&] { return watcher_.registered.size() == 2; }));
  ASSERT_TRUE(process_events_until([&] { return item->registered(); }));
  EXPECT_EQ(watcher_.registered, QStringList(2, item->service()));
  EXPECT_EQ(dropped_records(), 1u);
}

TEST_F(StatusNotifierItemOnABus, ActivateFailsSoThatTheHostShowsTheMenuInstead) {
  auto item = make_item();
  const QString service = item->service();
  ASSERT_TRUE(process_events_until(
      [&] { return panel_bus_->interface()->isServiceRegistered(service).value(); }));
  auto activated = ask(service, QStringLiteral("/StatusNotifierItem"), kItemInterface,
                       QStringLiteral("Activate"), {700, 10});
  EXPECT_EQ(activated.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(activated.errorName(), "org.freedesktop.DBus.Error.NotSupported");

  // The rest of what a host asks still works: the menu and its choices.
  auto secondary = ask(service, QStringLiteral("/StatusNotifierItem"), kItemInterface,
                       QStringLiteral("SecondaryActivate"), {700, 10});
  EXPECT_EQ(secondary.type(), QDBusMessage::ReplyMessage);
  auto entries = read_menu(service);
  ASSERT_EQ(entries.size(), 4u);
  click(service, entries[0].id);
  ASSERT_TRUE(process_events_until([&] { return chosen_.size() == 1; }));
  EXPECT_THAT(chosen_, ElementsAre("open"));
  auto context = ask(service, QStringLiteral("/StatusNotifierItem"), kItemInterface,
                     QStringLiteral("ContextMenu"), {700, 10});
  EXPECT_EQ(context.type(), QDBusMessage::ReplyMessage) << context.errorMessage().toStdString();
  EXPECT_TRUE(item->menu().menu()->menu()->isVisible());
  item->menu().menu()->menu()->hide();
}

TEST_F(StatusNotifierItemOnABus, TheLatestActivationTokenIsKeptForOneStart) {
  auto item = make_item();
  const QString service = item->service();
  ASSERT_TRUE(process_events_until(
      [&] { return panel_bus_->interface()->isServiceRegistered(service).value(); }));
  auto provide = [&](const QString& token) {
    auto reply = ask(service, QStringLiteral("/StatusNotifierItem"), kItemInterface,
                     QStringLiteral("ProvideXdgActivationToken"), {token});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  };
  provide(QStringLiteral("first"));
  provide(QStringLiteral("kwin-2_TIME123"));
  EXPECT_EQ(tokens_.take(), "kwin-2_TIME123");
  EXPECT_EQ(tokens_.take(), std::nullopt);

  // A token no environment variable can carry replaces the one before and is not kept.
  provide(QStringLiteral("kept"));
  provide(QStringLiteral("line\nbreak"));
  EXPECT_EQ(tokens_.take(), std::nullopt);
  provide(QString(5000, QLatin1Char('x')));
  EXPECT_EQ(tokens_.take(), std::nullopt);
}

// GNOME's extension reads Id and Menu alone when it learns who owns the item's name, and may
// fail to keep what it read; the item says them again.
TEST_F(StatusNotifierItemOnABus, AHostThatReadsTheItemAgainHearsItsIdAndMenuOnceMore) {
  start_watcher();
  auto item = make_item();
  ASSERT_TRUE(process_events_until([&] { return item->registered(); }));
  const QString service = item->service();
  PropertyListener listener;
  ASSERT_TRUE(panel_bus_->connect(service, QStringLiteral("/StatusNotifierItem"), kProperties,
                                  QStringLiteral("PropertiesChanged"), &listener,
                                  SLOT(changed(QString, QVariantMap, QStringList))));
  auto& heard = listener.heard;

  EXPECT_EQ(item_property(service, "Id"), QVariant(QCoreApplication::applicationName()));
  item_property(service, "Menu");
  ASSERT_TRUE(process_events_until([&] { return heard.size() == 1; }));
  EXPECT_EQ(heard[0].interface, kItemInterface);
  EXPECT_EQ(heard[0].changed.value("Id"), QVariant(QCoreApplication::applicationName()));
  EXPECT_EQ(qdbus_cast<QDBusObjectPath>(heard[0].changed.value("Menu")).path(), "/MenuBar");

  // A host that reads the item again on hearing it hears a few more, and then none; the answer
  // to a last call comes after anything the item said before it.
  for (int i = 0; i < 5; ++i) item_property(service, "Id");
  item_property(service, "Status");
  EXPECT_EQ(heard.size(), 3u);

  // Until the item registers again.
  Q_EMIT watcher_.StatusNotifierItemUnregistered(service);
  ASSERT_TRUE(
      process_events_until([&] { return watcher_.registered.size() == 2 && item->registered(); }));
  item_property(service, "Id");
  ASSERT_TRUE(process_events_until([&] { return heard.size() == 4; }));
}

}  // namespace
}  // namespace vellomire::test

#include "sni_item_test.moc"
