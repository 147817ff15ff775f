#pragma once
#include <QByteArray>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <vector>

namespace vellomire::shell {

// The structured values that status-notifier items and exported menus exchange with panels,
// in the shapes the two interfaces give them.

// One icon image, (iiay): width, height and ARGB32 pixels in network byte order.
struct IconPixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;
};
using IconPixmapList = QList<IconPixmap>;

// (sa(iiay)ss): icon name, icon images, title, text.
struct ToolTip {
  QString icon_name;
  IconPixmapList icons;
  QString title;
  QString text;
};

// A menu node with its children, (ia{sv}av); each child is a variant holding a node.
struct MenuLayout {
  int id = 0;
  QVariantMap properties;
  std::vector<MenuLayout> children;
};

// (ia{sv}): an item's properties.
struct MenuItemProperties {
  int id = 0;
  QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;

// (ias): the properties an item no longer has.
struct MenuItemKeys {
  int id = 0;
  QStringList keys;
};
using MenuItemKeysList = QList<MenuItemKeys>;

// (isvu): one event of a group.
struct MenuEvent {
  int id = 0;
  QString event;
  QDBusVariant data;
  uint timestamp = 0;
};
using MenuEventList = QList<MenuEvent>;

// Makes the types above known to Qt's D-Bus layer; idempotent, main thread.
void register_dbus_types();

QDBusArgument& operator<<(QDBusArgument& out, const IconPixmap& value);
const QDBusArgument& operator>>(const QDBusArgument& in, IconPixmap& value);
QDBusArgument& operator<<(QDBusArgument& out, const ToolTip& value);
const QDBusArgument& operator>>(const QDBusArgument& in, ToolTip& value);
QDBusArgument& operator<<(QDBusArgument& out, const MenuLayout& value);
const QDBusArgument& operator>>(const QDBusArgument& in, MenuLayout& value);
QDBusArgument& operator<<(QDBusArgument& out, const MenuItemProperties& value);
const QDBusArgument& operator>>(const QDBusArgument& in, MenuItemProperties& value);
QDBusArgument& operator<<(QDBusArgument& out, const MenuItemKeys& value);
const QDBusArgument& operator>>(const QDBusArgument& in, MenuItemKeys& value);
QDBusArgument& operator<<(QDBusArgument& out, const MenuEvent& value);
const QDBusArgument& operator>>(const QDBusArgument& in, MenuEvent& value);

}  // namespace vellomire::shell

Q_DECLARE_METATYPE(vellomire::shell::IconPixmap)
Q_DECLARE_METATYPE(vellomire::shell::IconPixmapList)
Q_DECLARE_METATYPE(vellomire::shell::ToolTip)
Q_DECLARE_METATYPE(vellomire::shell::MenuLayout)
Q_DECLARE_METATYPE(vellomire::shell::MenuItemProperties)
Q_DECLARE_METATYPE(vellomire::shell::MenuItemPropertiesList)
Q_DECLARE_METATYPE(vellomire::shell::MenuItemKeys)
Q_DECLARE_METATYPE(vellomire::shell::MenuItemKeysList)
Q_DECLARE_METATYPE(vellomire::shell::MenuEvent)
Q_DECLARE_METATYPE(vellomire::shell::MenuEventList)
