#pragma once
#include <QDBusAbstractAdaptor>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <map>
#include <memory>
#include <vector>

#include "shell/dbus_types.hpp"
#include "shell/qt_menu.hpp"

namespace vellomire::shell {

// A Qt menu as com.canonical.dbusmenu: the interface through which status-notifier hosts read
// an item's menu, draw it in their own style and report what was chosen. A choice triggers the
// item's action, so it reaches the same handler as a choice in the Qt menu. Main thread only.
class DBusMenu final : public QObject {
  Q_OBJECT
 public:
  explicit DBusMenu(std::shared_ptr<QtMenu> menu, QObject* parent = nullptr);
  ~DBusMenu() override;

  // A new menu gets new item numbers, so a click meant for the old one finds nothing.
  void set_menu(std::shared_ptr<QtMenu> menu);
  [[nodiscard]] const std::shared_ptr<QtMenu>& menu() const { return menu_; }
  [[nodiscard]] uint revision() const { return revision_; }

  // What the interface's methods answer; `names` empty means every property.
  [[nodiscard]] MenuLayout layout(int parent, int depth, const QStringList& names) const;
  [[nodiscard]] MenuItemPropertiesList group_properties(const QList<int>& ids,
                                                        const QStringList& names) const;
  [[nodiscard]] QVariant property_of(int id, const QString& name) const;
  // False for an item this menu does not have.
  bool item_event(int id, const QString& event_id);
  [[nodiscard]] bool has_item(int id) const;

 Q_SIGNALS:
  void LayoutUpdated(uint revision, int parent);
  void ItemsPropertiesUpdated(const vellomire::shell::MenuItemPropertiesList& updated,
                              const vellomire::shell::MenuItemKeysList& removed);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  struct Entry {
    int id;
    std::shared_ptr<desktop::MenuItem> item;
    QPointer<QAction> action;
  };
  void number_items();
  [[nodiscard]] const Entry* find(int id) const;
  [[nodiscard]] QVariantMap root_properties(const QStringList& names) const;

  std::shared_ptr<QtMenu> menu_;
  std::vector<Entry> entries_;
  std::vector<QMetaObject::Connection> watched_;
  int next_id_ = 1;
  uint revision_ = 1;
};

// Item properties as a host reads them: label (with "_" doubled, since a single one marks a
// keyboard mnemonic there), enabled, visible, and the check mark of a check item.
QVariantMap dbus_menu_item_properties(const desktop::MenuItem& item, const QAction& action);

// The D-Bus face of DBusMenu; made by DBusMenu as its child.
class DBusMenuAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ text_direction)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ icon_theme_path)
 public:
  explicit DBusMenuAdaptor(DBusMenu* menu);

  [[nodiscard]] uint version() const { return 3; }
  [[nodiscard]] QString text_direction() const { return QStringLiteral("ltr"); }
  [[nodiscard]] QString status() const { return QStringLiteral("normal"); }
  [[nodiscard]] QStringList icon_theme_path() const { return {}; }

 public Q_SLOTS:
  uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                 vellomire::shell::MenuLayout& layout);
  vellomire::shell::MenuItemPropertiesList GetGroupProperties(const QList<int>& ids,
                                                              const QStringList& propertyNames);
  QDBusVariant GetProperty(int id, const QString& name);
  void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
  QList<int> EventGroup(const vellomire::shell::MenuEventList& events);
  bool AboutToShow(int id);
  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

 Q_SIGNALS:
  void LayoutUpdated(uint revision, int parent);
  void ItemsPropertiesUpdated(const vellomire::shell::MenuItemPropertiesList& updatedProps,
                              const vellomire::shell::MenuItemKeysList& removedProps);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  DBusMenu* menu_;
};

}  // namespace vellomire::shell
