#pragma once
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vellomire::supervision {

// Lines kept back to back in one buffer: a batch costs two allocations however many lines it
// holds, and hands its lines out as views.
class LineBatch {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    Iterator(const LineBatch* batch, std::size_t index) : batch_(batch), index_(index) {}
    std::string_view operator*() const { return (*batch_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const LineBatch* batch_ = nullptr;
    std::size_t index_ = 0;
  };

  void add(std::string_view line) {
    bytes_.append(line);
    ends_.push_back(bytes_.size());
  }
  // One line made of two pieces, without joining them elsewhere first.
  void add(std::string_view head, std::string_view tail) {
    bytes_.append(head);
    bytes_.append(tail);
    ends_.push_back(bytes_.size());
  }

  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] bool empty() const { return ends_.empty(); }

  std::string_view operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + start, ends_[i] - start};
  }
  [[nodiscard]] Iterator begin() const { return {this, 0}; }
  [[nodiscard]] Iterator end() const { return {this, ends_.size()}; }

  [[nodiscard]] std::vector<std::string> to_strings() const {
    return std::vector<std::string>(begin(), end());
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;  // where each line ends in bytes_
};

}  // namespace vellomire::supervision
