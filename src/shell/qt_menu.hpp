#pragma once
#include <QAction>
#include <QMenu>
#include <memory>
#include <string>
#include <vector>

#include "core/desktop/shell.hpp"

namespace vellomire::shell {

// Qt objects may be destroyed from inside one of their own signals (a menu replaced while it
// is being chosen from); deleting them once the event loop is back is always safe.
struct DeleteLater {
  void operator()(QObject* object) const;
};

// Menu and tray objects may only be made or changed on the thread of the Qt application; a
// call from elsewhere fails instead of corrupting Qt's state.
Result<> on_gui_thread();

// What the Qt menu items have in common: the action that shows them.
class QtActionItem {
 public:
  virtual ~QtActionItem() = default;
  [[nodiscard]] virtual QAction* action() const = 0;
};

// The item's identifier travels in the action's data, so a chosen action names its item.
QString action_item_id(const QAction& action);

class QtMenuItem final : public desktop::MenuItem, public QtActionItem {
 public:
  QtMenuItem(std::string id, std::string label);
  [[nodiscard]] std::string id() const override { return id_; }
  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] bool enabled() const override { return action_->isEnabled(); }
  Result<> update(std::string label, bool enabled) override;
  [[nodiscard]] QAction* action() const override { return action_.get(); }

 private:
  std::string id_, label_;
  std::unique_ptr<QAction, DeleteLater> action_;
};

// Choosing it leaves its mark as it was (see desktop::CheckMenuItem).
class QtCheckMenuItem final : public desktop::CheckMenuItem, public QtActionItem {
 public:
  QtCheckMenuItem(std::string id, std::string label, bool checked);
  [[nodiscard]] std::string id() const override { return id_; }
  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] bool enabled() const override { return action_->isEnabled(); }
  Result<> update(std::string label, bool enabled) override;
  [[nodiscard]] bool checked() const override { return action_->isChecked(); }
  Result<> set_checked(bool checked) override;
  [[nodiscard]] QAction* action() const override { return action_.get(); }

 private:
  std::string id_, label_;
  std::unique_ptr<QAction, DeleteLater> action_;
};

// A menu of Qt items; it keeps its items alive for as long as it is shown.
class QtMenu final : public desktop::Menu {
 public:
  explicit QtMenu(std::vector<std::shared_ptr<desktop::MenuItem>> items);
  [[nodiscard]] std::vector<std::shared_ptr<desktop::MenuItem>> items() const override {
    return items_;
  }
  [[nodiscard]] QMenu* menu() const { return menu_.get(); }

 private:
  std::vector<std::shared_ptr<desktop::MenuItem>> items_;
  std::unique_ptr<QMenu, DeleteLater> menu_;
};

// Fails for items that were not made by the Qt shell.
Result<std::shared_ptr<QtMenu>> make_qt_menu(std::vector<std::shared_ptr<desktop::MenuItem>> items);

}  // namespace vellomire::shell
