/*
 * Registers the status-notifier and menu value types with Qt's D-Bus layer, and writes and reads
 * each one as a D-Bus structure whose fields follow the order of its signature.
 * register_dbus_types has to run before any of these types is sent or received, because Qt
 * marshals a custom type only once its operators are registered. Each reader consumes its fields
 * in the order its writer emits them, so changing one side alone breaks the wire format.
 */
#include "shell/dbus_types.hpp"

#include <QDBusMetaType>

namespace vellomire::shell {

void register_dbus_types() {
  // A function-local static runs the registration once, on the first call; later calls return at
  // once.
  static const bool registered = [] {
    qDBusRegisterMetaType<IconPixmap>();
    qDBusRegisterMetaType<IconPixmapList>();
    qDBusRegisterMetaType<ToolTip>();
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<MenuItemProperties>();
    qDBusRegisterMetaType<MenuItemPropertiesList>();
    qDBusRegisterMetaType<MenuItemKeys>();
    qDBusRegisterMetaType<MenuItemKeysList>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<MenuEventList>();
    return true;
  }();
  (void)registered;
}

QDBusArgument& operator<<(QDBusArgument& out, const IconPixmap& value) {
  out.beginStructure();
  // argb goes out as the byte array it holds, and its pixel bytes are not reordered here.
  out << value.width << value.height << value.argb;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, IconPixmap& value) {
  in.beginStructure();
  in >> value.width >> value.height >> value.argb;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const ToolTip& value) {
  out.beginStructure();
  out << value.icon_name << value.icons << value.title << value.text;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, ToolTip& value) {
  in.beginStructure();
  in >> value.icon_name >> value.icons >> value.title >> value.text;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const MenuLayout& value) {
  out.beginStructure();
  out << value.id << value.properties;
  // Children travel as variants, each holding a node of the same shape.
  out.beginArray(qMetaTypeId<QDBusVariant>());
  // Each child is wrapped in a variant, so this operator runs again for it through the registered
  // metatype, and the depth of the tree is the depth of that recursion.
  for (const auto& child : value.children) out << QDBusVariant(QVariant::fromValue(child));
  out.endArray();
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, MenuLayout& value) {
  in.beginStructure();
  in >> value.id >> value.properties;
  // Cleared first, so reading into a reused node does not append to its old children.
  value.children.clear();
  in.beginArray();
  while (!in.atEnd()) {
    QDBusVariant child;
    in >> child;
    // A variant read off the bus holds the nested structure as a QDBusArgument rather than as a
    // MenuLayout, so it is unpacked by hand with this same operator.
    const auto argument = child.variant().value<QDBusArgument>();
    MenuLayout node;
    argument >> node;
    value.children.push_back(std::move(node));
  }
  in.endArray();
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const MenuItemProperties& value) {
  out.beginStructure();
  out << value.id << value.properties;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, MenuItemProperties& value) {
  in.beginStructure();
  in >> value.id >> value.properties;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const MenuItemKeys& value) {
  out.beginStructure();
  out << value.id << value.keys;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, MenuItemKeys& value) {
  in.beginStructure();
  in >> value.id >> value.keys;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const MenuEvent& value) {
  out.beginStructure();
  out << value.id << value.event << value.data << value.timestamp;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, MenuEvent& value) {
  in.beginStructure();
  in >> value.id >> value.event >> value.data >> value.timestamp;
  in.endStructure();
  return in;
}

}  // namespace vellomire::shell
