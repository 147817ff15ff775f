/*
 * Captures log records for tests by installing a logger with a single sink and putting the
 * previous logger back on destruction. The sink stores each record and the moment it arrived in a
 * Store that it shares with the RecordingLog through a shared_ptr. Readers copy the records under
 * the store's mutex. The waiting methods sleep on its condition variable, which the sink signals
 * after each record.
 */
#include "support/recording_log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <condition_variable>

namespace vellomire::test {

struct RecordingLog::Store {
  mutable std::mutex mutex;
  // mutable so the const waiting methods can wait on it.
  mutable std::condition_variable changed;
  std::vector<LogRecord> records;
  // Kept in step with records: both are appended and cleared together under the mutex, so entry i
  // of each belongs to the same record.
  std::vector<std::chrono::steady_clock::time_point> times;  // one per record
};

namespace {

// err and critical both become Error; any level not listed, trace included, becomes Trace.
log::Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical:
      return log::Level::Error;
    case spdlog::level::warn:
      return log::Level::Warn;
    case spdlog::level::info:
      return log::Level::Info;
    case spdlog::level::debug:
      return log::Level::Debug;
    default:
      return log::Level::Trace;
  }
}

class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RecordingSink(std::shared_ptr<RecordingLog::Store> store) : store_(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Taken before locking, so the time marks when the sink got the record, not when it won the
    // lock.
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(store_->mutex);
      store_->records.push_back(LogRecord{
          from_spdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
          std::string(msg.payload.data(), msg.payload.size())});
      store_->times.push_back(now);
    }
    // Signalled after unlocking, so woken waiters can take the mutex at once.
    store_->changed.notify_all();
  }
  void flush_() override {}

 private:
  std::shared_ptr<RecordingLog::Store> store_;
};

}  // namespace

RecordingLog::RecordingLog(log::Level threshold) : store_(std::make_shared<Store>()) {
  auto logger = std::make_shared<const log::Logger>(
      std::vector<std::shared_ptr<spdlog::sinks::sink>>{std::make_shared<RecordingSink>(store_)},
      threshold);
  // install hands back the logger it replaced, which the destructor puts back.
  previous_ = log::install(logger);
}

RecordingLog::~RecordingLog() {
  log::install(previous_);
}

std::vector<LogRecord> RecordingLog::records() const {
  std::lock_guard lock(store_->mutex);
  return store_->records;
}

std::vector<LogRecord> RecordingLog::records(std::string_view target) const {
  std::vector<LogRecord> out;
  // Filters a copy, so the lock is not held while comparing.
  for (auto& r : records())
    if (r.target == target) out.push_back(r);
  return out;
}

bool RecordingLog::wait_for(const std::function<bool(const LogRecord&)>& match,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(store_->mutex);
  // Every record held so far is checked, including records from before the call but not records
  // removed by clear().
  return store_->changed.wait_for(lock, timeout, [&] {
    for (const auto& r : store_->records)
      if (match(r)) return true;
    return false;
  });
}

bool RecordingLog::wait_until(const std::function<bool(const std::vector<LogRecord>&)>& done,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(store_->mutex);
  return store_->changed.wait_for(lock, timeout, [&] { return done(store_->records); });
}

bool RecordingLog::wait_for_message(std::string_view message,
                                    std::chrono::milliseconds timeout) const {
  return wait_for([&](const LogRecord& r) { return r.message == message; }, timeout);
}

std::size_t RecordingLog::count(std::string_view message) const {
  std::size_t n = 0;
  for (auto& r : records())
    if (r.message == message) ++n;
  return n;
}

void RecordingLog::clear() {
  std::lock_guard lock(store_->mutex);
  store_->records.clear();
  store_->times.clear();
}

std::vector<TimedRecord> RecordingLog::timed_records() const {
  std::lock_guard lock(store_->mutex);
  std::vector<TimedRecord> out;
  out.reserve(store_->records.size());
  for (std::size_t i = 0; i < store_->records.size(); ++i)
    out.push_back(TimedRecord{store_->records[i], store_->times[i]});
  return out;
}

}  // namespace vellomire::test
