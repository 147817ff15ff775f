/*
 * Checks a date and time string field by field in a single left-to-right pass over a shared cursor
 * `at`. Each helper advances `at` only when it succeeds, so the first bad field ends the check.
 * Each field's range is checked as it is read. The day is checked against its month's length only
 * after the year and month have passed.
 */
#include "core/updates/formats/rfc3339.hpp"

#include <optional>

namespace vellomire::updates {
namespace {

// Reads exactly `count` digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // `at` never passes the end here, because every advance is bounded by the size. With fewer than
  // `count` characters left the read fails and `at` stays put, as for "2026-1" asking two month
  // digits at index 5.
  if (text.size() - at < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

// Consumes one character if it is any of `one_of`, so "Tt" and "Zz" accept either case.
bool expect(std::string_view text, std::size_t& at, std::string_view one_of) {
  if (at >= text.size() || one_of.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

// `month` must be 1 to 12, which is_rfc3339 checks before calling, since it indexes the table
// directly.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years; 1900 is not, so 1900-02-29 fails.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339(std::string_view text) {
  std::size_t at = 0;
  auto year = digits(text, at, 4);
  if (!year || !expect(text, at, "-")) return false;
  auto month = digits(text, at, 2);
  if (!month || *month < 1 || *month > 12 || !expect(text, at, "-")) return false;
  auto day = digits(text, at, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return false;
  if (!expect(text, at, "Tt")) return false;
  auto hour = digits(text, at, 2);
  if (!hour || *hour > 23 || !expect(text, at, ":")) return false;
  auto minute = digits(text, at, 2);
  if (!minute || *minute > 59 || !expect(text, at, ":")) return false;
  auto second = digits(text, at, 2);
  // 60 is let through for a leap second, on any date and at any time.
  if (!second || *second > 60) return false;
  // A fraction needs at least one digit but may have any number. "00." alone fails.
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return false;
  }
  // After Z nothing may follow. Without Z an offset sign is required, so a bare local time fails.
  if (expect(text, at, "Zz")) return at == text.size();
  if (!expect(text, at, "+-")) return false;
  auto offset_hour = digits(text, at, 2);
  if (!offset_hour || *offset_hour > 23 || !expect(text, at, ":")) return false;
  auto offset_minute = digits(text, at, 2);
  return offset_minute && *offset_minute <= 59 && at == text.size();
}

}  // namespace vellomire::updates
