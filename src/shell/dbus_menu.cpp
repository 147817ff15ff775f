/*
 * Serves a flat menu of Qt actions in the D-Bus menu protocol. DBusMenu numbers the items, builds
 * layouts and property maps from the actions' current state, and turns clicks into triggers.
 * DBusMenuAdaptor, created as its child, puts that on the bus and forwards its signals. Id 0 is
 * the root, and item ids come from a counter that is never reset, so a menu set later gets new
 * ids.
 */
#include "shell/dbus_menu.hpp"

#include <QTimer>

namespace vellomire::shell {
namespace {

const QString kLabel = QStringLiteral("label");
const QString kEnabled = QStringLiteral("enabled");
const QString kVisible = QStringLiteral("visible");
const QString kToggleType = QStringLiteral("toggle-type");
const QString kToggleState = QStringLiteral("toggle-state");
const QString kChildrenDisplay = QStringLiteral("children-display");

// An empty list of names keeps every property; otherwise each key not in the list is erased.
QVariantMap only(QVariantMap properties, const QStringList& names) {
  if (names.isEmpty()) return properties;
  for (auto it = properties.begin(); it != properties.end();)
    it = names.contains(it.key()) ? std::next(it) : properties.erase(it);
  return properties;
}

}  // namespace

QVariantMap dbus_menu_item_properties(const desktop::MenuItem& item, const QAction& action) {
  QVariantMap properties;
  // Underscores are doubled so a literal one is not read as an access-key marker: "a_b" is sent as
  // "a__b".
  properties[kLabel] =
      QString::fromStdString(item.label()).replace(QLatin1Char('_'), QLatin1String("__"));
  properties[kEnabled] = action.isEnabled();
  properties[kVisible] = action.isVisible();
  if (action.isCheckable()) {
    properties[kToggleType] = QStringLiteral("checkmark");
    // Sent as 1 or 0, and only for checkable actions; other items carry no toggle properties at
    // all.
    properties[kToggleState] = action.isChecked() ? 1 : 0;
  }
  return properties;
}

DBusMenu::DBusMenu(std::shared_ptr<QtMenu> menu, QObject* parent)
    : QObject(parent), menu_(std::move(menu)) {
  // Types are registered before the adaptor exists. The adaptor is parented to this object and
  // goes with it.
  register_dbus_types();
  new DBusMenuAdaptor(this);
  number_items();
}

DBusMenu::~DBusMenu() {
  for (auto& connection : watched_) QObject::disconnect(connection);
}

void DBusMenu::set_menu(std::shared_ptr<QtMenu> menu) {
  menu_ = std::move(menu);
  number_items();
  // The revision rises so the host drops its cached layout; parent 0 means the whole tree changed.
  ++revision_;
  Q_EMIT LayoutUpdated(revision_, 0);
}

void DBusMenu::number_items() {
  // The old menu's connections go first, or its actions would still fire lambdas for ids that are
  // gone.
  for (auto& connection : watched_) QObject::disconnect(connection);
  watched_.clear();
  entries_.clear();
  if (!menu_) return;
  for (const auto& item : menu_->items()) {
    // Every item must be a QtActionItem: the reference cast throws std::bad_cast for any other
    // kind.
    QAction* action = dynamic_cast<const QtActionItem&>(*item).action();
    const int id = next_id_++;
    entries_.push_back({id, item, action});
    // A check mark set by the app (or flipped by a choice) reaches the host at once.
    watched_.push_back(connect(action, &QAction::changed, this, [this, id] {
      const Entry* entry = find(id);
      if (!entry || !entry->action) return;
      // Only the changed item's properties are sent, and the list of removed property names stays
      // empty.
      Q_EMIT ItemsPropertiesUpdated(
          {MenuItemProperties{id, dbus_menu_item_properties(*entry->item, *entry->action)}}, {});
    }));
  }
}

const DBusMenu::Entry* DBusMenu::find(int id) const {
  for (const auto& entry : entries_)
    if (entry.id == id) return &entry;
  return nullptr;
}

bool DBusMenu::has_item(int id) const {
  // Id 0 is the root, which always exists though it has no entry.
  return id == 0 || find(id) != nullptr;
}

QVariantMap DBusMenu::root_properties(const QStringList& names) const {
  return only({{kChildrenDisplay, QStringLiteral("submenu")}}, names);
}

MenuLayout DBusMenu::layout(int parent, int depth, const QStringList& names) const {
  MenuLayout node;
  node.id = parent;
  // Any other id, known or not, gets a childless node. An unknown id, or one whose action is gone,
  // has no properties.
  if (parent != 0) {
    // Items have no submenus: a node of its own, without children.
    if (const Entry* entry = find(parent); entry && entry->action)
      node.properties = only(dbus_menu_item_properties(*entry->item, *entry->action), names);
    return node;
  }
  node.properties = root_properties(names);
  // Depth 0 asks for the root alone. Any other depth, -1 included, gets every item, as the menu is
  // one level deep.
  if (depth == 0) return node;
  for (const auto& entry : entries_) {
    if (!entry.action) continue;
    node.children.push_back(
        {entry.id, only(dbus_menu_item_properties(*entry.item, *entry.action), names), {}});
  }
  return node;
}

MenuItemPropertiesList DBusMenu::group_properties(const QList<int>& ids,
                                                  const QStringList& names) const {
  MenuItemPropertiesList out;
  if (ids.isEmpty() || ids.contains(0)) out.push_back({0, root_properties(names)});
  for (const auto& entry : entries_) {
    if (!entry.action || !(ids.isEmpty() || ids.contains(entry.id))) continue;
    out.push_back({entry.id, only(dbus_menu_item_properties(*entry.item, *entry.action), names)});
  }
  return out;
}

QVariant DBusMenu::property_of(int id, const QString& name) const {
  // An unknown name or item yields an invalid QVariant, which GetProperty turns into an empty
  // string.
  if (id == 0) return root_properties({}).value(name);
  const Entry* entry = find(id);
  if (!entry || !entry->action) return {};
  return dbus_menu_item_properties(*entry->item, *entry->action).value(name);
}

bool DBusMenu::item_event(int id, const QString& event_id) {
  // The root accepts events without acting on them. An unknown item, or one whose action is gone,
  // is the only failure, and EventGroup reports it.
  if (id == 0) return true;
  const Entry* entry = find(id);
  if (!entry || !entry->action) return false;
  // Events other than clicks, and clicks on disabled items, are accepted but do nothing.
  if (event_id != QLatin1String("clicked") || !entry->action->isEnabled()) return true;
  // After the reply: the handler may replace this very menu, or end the loop.
  QTimer::singleShot(0, entry->action.data(), [action = entry->action] {
    if (action) action->trigger();
  });
  return true;
}

// ------------------------------------------------------------------------- the D-Bus face

DBusMenuAdaptor::DBusMenuAdaptor(DBusMenu* menu) : QDBusAbstractAdaptor(menu), menu_(menu) {
  connect(menu, &DBusMenu::LayoutUpdated, this, &DBusMenuAdaptor::LayoutUpdated);
  connect(menu, &DBusMenu::ItemsPropertiesUpdated, this, &DBusMenuAdaptor::ItemsPropertiesUpdated);
  connect(menu, &DBusMenu::ItemActivationRequested, this,
          &DBusMenuAdaptor::ItemActivationRequested);
}

uint DBusMenuAdaptor::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                                MenuLayout& layout) {
  layout = menu_->layout(parentId, recursionDepth, propertyNames);
  return menu_->revision();
}

MenuItemPropertiesList DBusMenuAdaptor::GetGroupProperties(const QList<int>& ids,
                                                           const QStringList& propertyNames) {
  return menu_->group_properties(ids, propertyNames);
}

QDBusVariant DBusMenuAdaptor::GetProperty(int id, const QString& name) {
  const QVariant value = menu_->property_of(id, name);
  // A variant must carry some value on the bus.
  return QDBusVariant(value.isValid() ? value : QVariant(QString()));
}

void DBusMenuAdaptor::Event(int id, const QString& eventId, const QDBusVariant& /*data*/,
                            uint /*timestamp*/) {
  menu_->item_event(id, eventId);
}

QList<int> DBusMenuAdaptor::EventGroup(const MenuEventList& events) {
  QList<int> errors;
  for (const auto& event : events)
    if (!menu_->item_event(event.id, event.event)) errors.push_back(event.id);
  return errors;
}

bool DBusMenuAdaptor::AboutToShow(int /*id*/) {
  // The layout is always current; the host need not read it again.
  return false;
}

QList<int> DBusMenuAdaptor::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
  // Unknown ids are reported as errors. The list of ids that need an update stays empty, since the
  // layout never lags.
  idErrors.clear();
  for (int id : ids)
    if (!menu_->has_item(id)) idErrors.push_back(id);
  return {};
}

}  // namespace vellomire::shell
