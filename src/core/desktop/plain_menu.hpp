/*
 * Menu objects that keep their state in plain fields with no desktop behind them: a label, enabled
 * state or check mark is stored and read back, and every change succeeds. The check item forwards
 * id, label and enabled state to an inner PlainMenuItem. A menu hands out its shared item handles,
 * so a change made through any handle shows in the menu.
 */
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/desktop/shell.hpp"

namespace vellomire::desktop {

// Menu objects that only hold what they show: the menus of a run without a tray, and the base
// of the test shell's recording ones.
class PlainMenuItem : public MenuItem {
 public:
  PlainMenuItem(std::string id, std::string label) : id_(std::move(id)), label_(std::move(label)) {}
  [[nodiscard]] std::string id() const override { return id_; }
  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] bool enabled() const override { return enabled_; }
  Result<> update(std::string label, bool enabled) override {
    label_ = std::move(label);
    enabled_ = enabled;
    return {};
  }

 private:
  std::string id_, label_;
  // Items start enabled; only update changes that.
  bool enabled_ = true;
};

class PlainCheckMenuItem : public CheckMenuItem {
 public:
  PlainCheckMenuItem(std::string id, std::string label, bool checked)
      : item_(std::move(id), std::move(label)), checked_(checked) {}
  [[nodiscard]] std::string id() const override { return item_.id(); }
  [[nodiscard]] std::string label() const override { return item_.label(); }
  [[nodiscard]] bool enabled() const override { return item_.enabled(); }
  Result<> update(std::string label, bool enabled) override {
    return item_.update(std::move(label), enabled);
  }
  [[nodiscard]] bool checked() const override { return checked_; }
  Result<> set_checked(bool checked) override {
    checked_ = checked;
    return {};
  }

 private:
  // Holding a PlainMenuItem instead of deriving from it keeps a single MenuItem base, the one
  // CheckMenuItem brings.
  PlainMenuItem item_;
  bool checked_;
};

class PlainMenu : public Menu {
 public:
  explicit PlainMenu(std::vector<std::shared_ptr<MenuItem>> items) : items_(std::move(items)) {}
  // Returns a copy of the vector, but the items in it are the shared ones.
  [[nodiscard]] std::vector<std::shared_ptr<MenuItem>> items() const override { return items_; }

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace vellomire::desktop
