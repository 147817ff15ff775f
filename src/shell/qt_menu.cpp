#include "shell/qt_menu.hpp"

#include <QCoreApplication>
#include <QThread>

namespace vellomire::shell {
namespace {

// A label is shown as given: "&" would otherwise mark a keyboard shortcut.
QString shown_text(const std::string& label) {
  return QString::fromStdString(label).replace(QLatin1Char('&'), QLatin1String("&&"));
}

std::unique_ptr<QAction, DeleteLater> make_action(const std::string& id, const std::string& label) {
  std::unique_ptr<QAction, DeleteLater> action(new QAction(shown_text(label)));
  action->setData(QString::fromStdString(id));
  action->setEnabled(true);
  return action;
}

}  // namespace

Result<> on_gui_thread() {
  auto* app = QCoreApplication::instance();
  if (!app) return fail("the Qt application does not exist");
  if (QThread::currentThread() != app->thread())
    return fail("tray objects can only be made or changed on the main thread");
  return {};
}

void DeleteLater::operator()(QObject* object) const {
  if (!object) return;
  // Without an application there is no loop to come back to; delete now.
  if (QCoreApplication::instance())
    object->deleteLater();
  else
    delete object;
}

QString action_item_id(const QAction& action) {
  return action.data().toString();
}

QtMenuItem::QtMenuItem(std::string id, std::string label)
    : id_(std::move(id)), label_(std::move(label)), action_(make_action(id_, label_)) {}

QtCheckMenuItem::QtCheckMenuItem(std::string id, std::string label, bool checked)
    : id_(std::move(id)), label_(std::move(label)), action_(make_action(id_, label_)) {
  action_->setCheckable(true);
  action_->setChecked(checked);
  // Qt flips a checkable action's mark itself when it is chosen, from the menu or from a
  // panel's click, before the choice is reported. The flip is taken back at once: the handler
  // sets the mark when the change it stands for has been made. Connected before the action joins
  // any menu, so this runs before the menu reports the choice.
  QObject::connect(action_.get(), &QAction::triggered, action_.get(),
                   [action = action_.get()](bool flipped_to) { action->setChecked(!flipped_to); });
}

namespace {
Result<> update_action(QAction& action, std::string& stored, std::string label, bool enabled) {
  if (auto here = on_gui_thread(); !here) return here;
  action.setText(shown_text(label));
  action.setEnabled(enabled);
  stored = std::move(label);
  return {};
}
}  // namespace

Result<> QtMenuItem::update(std::string label, bool enabled) {
  return update_action(*action_, label_, std::move(label), enabled);
}

Result<> QtCheckMenuItem::update(std::string label, bool enabled) {
  return update_action(*action_, label_, std::move(label), enabled);
}

Result<> QtCheckMenuItem::set_checked(bool checked) {
  if (auto here = on_gui_thread(); !here) return here;
  action_->setChecked(checked);
  return {};
}

QtMenu::QtMenu(std::vector<std::shared_ptr<desktop::MenuItem>> items)
    : items_(std::move(items)), menu_(new QMenu) {
  menu_->setSeparatorsCollapsible(false);
  for (const auto& item : items_)
    menu_->addAction(dynamic_cast<const QtActionItem&>(*item).action());
}

Result<std::shared_ptr<QtMenu>> make_qt_menu(
    std::vector<std::shared_ptr<desktop::MenuItem>> items) {
  if (auto here = on_gui_thread(); !here) return fail(here.error());
  for (const auto& item : items) {
    if (!item) return fail("a menu item is missing");
    if (!dynamic_cast<const QtActionItem*>(item.get()))
      return fail("menu item \"" + item->id() + "\" was not made by this shell");
  }
  return std::make_shared<QtMenu>(std::move(items));
}

}  // namespace vellomire::shell
