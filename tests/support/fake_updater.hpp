#pragma once
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/services/self_updater.hpp"

namespace vellomire::test {

// A descriptor as a check of the release server would give it, for `version`.
updates::UpdateDescriptor descriptor(std::string version);

// The self-updater without a network. Checks answer from a queue (nothing when it is empty) and
// can be held until released, so tests control when each one ends; installations answer with
// `install_result`. Every call is recorded.
class FakeUpdaterService : public updates::UpdaterService {
 public:
  using CheckAnswer = Result<std::optional<updates::UpdateDescriptor>>;

  Result<std::unique_ptr<updates::SelfUpdater>> create(std::vector<std::string> endpoints) override;
  boost::asio::awaitable<Result<std::unique_ptr<updates::StagedUpdate>>> stage(
      const updates::UpdateDescriptor& update, updates::ChunkCallback on_chunk,
      updates::FinishCallback on_finish) override;
  boost::asio::awaitable<Result<>> swap(std::unique_ptr<updates::StagedUpdate> staged) override;
  double rollout_number() override { return installation_number; }

  // The answers of the next checks, in order.
  void answer_checks_with(std::vector<CheckAnswer> answers);
  // While held, checks wait (without blocking a worker) until release_checks().
  void hold_checks();
  void release_checks();
  // Waits until this many checks have started (held or not).
  bool wait_for_checks_started(std::size_t count, std::chrono::milliseconds timeout);

  [[nodiscard]] std::vector<std::vector<std::string>> created_with() const;
  [[nodiscard]] std::size_t checks_started() const;
  // Versions swapped in (whatever the swap's result).
  [[nodiscard]] std::vector<std::string> installed_versions() const;
  [[nodiscard]] std::vector<std::string> staged_versions() const;
  // Staged updates that went without being swapped in (their files removed).
  [[nodiscard]] std::vector<std::string> dropped_versions() const;

  std::optional<std::string> fail_create;
  Result<> stage_result;
  Result<> install_result;           // the swap's
  double installation_number = 0.0;  // this installation's number for staged rollouts
  // Run at the start of each staging and each swap, on its worker thread (to look at the app
  // then).
  std::function<void()> on_stage;
  std::function<void()> on_install;

 private:
  struct Hold;
  class Updater;
  class Staged;
  friend class Updater;
  friend class Staged;
  boost::asio::awaitable<CheckAnswer> next_answer();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<CheckAnswer> answers_;
  std::vector<std::vector<std::string>> created_;
  std::vector<std::string> installed_;
  std::vector<std::string> staged_;
  std::vector<std::string> dropped_;
  std::size_t checks_started_ = 0;
  std::shared_ptr<Hold> hold_;
};

}  // namespace vellomire::test
