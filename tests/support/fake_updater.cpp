/*
 * Fakes the update service. create hands out an Updater whose check() takes the next scripted
 * answer from the service, stage records a version and returns a Staged object, and swap records
 * its install. Tests script answers with answer_checks_with, park newly started checks with
 * hold_checks until release_checks, and read back what was created, staged, installed or dropped.
 * One mutex guards every recorded list and the answer queue, and a condition variable lets
 * wait_for_checks_started block. A Staged destroyed without a successful swap adds its version to
 * the dropped list.
 */
#include "support/fake_updater.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellomire::test {

namespace asio = boost::asio;

updates::UpdateDescriptor descriptor(std::string version) {
  updates::UpdateDescriptor d;
  d.url = "https://releases.test/vellomire-" + version + ".tar.gz";
  d.signature = "c2lnbmF0dXJlIG9mIA==";
  d.current_version = "2026.45.0";
  d.raw_manifest = R"({"version": ")" + version + R"("})";
  d.version = std::move(version);
  return d;
}

// Held checks look at the flag every few milliseconds on a timer of their own: a worker is
// never blocked, and no timer is touched from another thread.
struct FakeUpdaterService::Hold {
  // Set only by release_checks.
  std::atomic<bool> released{false};
};

class FakeUpdaterService::Updater : public updates::SelfUpdater {
 public:
  explicit Updater(FakeUpdaterService& service) : service_(service) {}
  // Checks from every updater made by create share the service's one answer queue.
  asio::awaitable<CheckAnswer> check() override { co_return co_await service_.next_answer(); }

 private:
  FakeUpdaterService& service_;
};

// The endpoints are recorded even when creation fails. The Updater keeps a reference, so the
// service must outlive it.
Result<std::unique_ptr<updates::SelfUpdater>> FakeUpdaterService::create(
    std::vector<std::string> endpoints) {
  std::lock_guard lock(mutex_);
  created_.push_back(std::move(endpoints));
  if (fail_create) return fail(*fail_create);
  return std::make_unique<Updater>(*this);
}

// The hold is captured as the check starts, so a check begun before hold_checks runs straight
// through. A held check polls every 5 ms on a timer of its own executor. as_tuple returns wait
// errors instead of throwing, so a cancelled wait just polls again.
asio::awaitable<FakeUpdaterService::CheckAnswer> FakeUpdaterService::next_answer() {
  std::shared_ptr<Hold> hold;
  {
    std::lock_guard lock(mutex_);
    ++checks_started_;
    hold = hold_;
  }
  changed_.notify_all();
  if (hold) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!hold->released.load()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  std::lock_guard lock(mutex_);
  // With no scripted answer left, a check yields an empty descriptor.
  if (answers_.empty()) co_return std::optional<updates::UpdateDescriptor>{};
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  co_return answer;
}

// A staged update that counts its own removal.
class FakeUpdaterService::Staged : public updates::StagedUpdate {
 public:
  Staged(FakeUpdaterService& service, std::string version)
      : service_(service), version_(std::move(version)) {}
  // swapped_ is set only by a successful swap of this object.
  ~Staged() override {
    if (swapped_) return;
    std::lock_guard lock(service_.mutex_);
    service_.dropped_.push_back(version_);
  }
  [[nodiscard]] const std::string& version() const override { return version_; }
  bool swapped_ = false;

 private:
  FakeUpdaterService& service_;
  std::string version_;
};

// on_stage runs first. The version is recorded and both callbacks run, two 4096-byte chunks of
// 8192 then finish, even when stage_result makes staging fail.
asio::awaitable<Result<std::unique_ptr<updates::StagedUpdate>>> FakeUpdaterService::stage(
    const updates::UpdateDescriptor& update, updates::ChunkCallback on_chunk,
    updates::FinishCallback on_finish) {
  if (on_stage) on_stage();
  {
    std::lock_guard lock(mutex_);
    staged_.push_back(update.version);
  }
  // The callbacks the app passes must be callable, whatever they do.
  on_chunk(4096, std::optional<std::uint64_t>(8192));
  on_chunk(4096, std::optional<std::uint64_t>(8192));
  on_finish();
  if (!stage_result) co_return fail(stage_result.error());
  co_return std::make_unique<Staged>(*this, update.version);
}

// The version counts as installed whatever install_result is. Only a successful install of a
// Staged from this fake is marked swapped. Otherwise, destroying it at the end of the coroutine
// lists it in dropped_versions.
asio::awaitable<Result<>> FakeUpdaterService::swap(std::unique_ptr<updates::StagedUpdate> staged) {
  if (on_install) on_install();
  auto* ours = dynamic_cast<Staged*>(staged.get());
  {
    std::lock_guard lock(mutex_);
    installed_.push_back(staged->version());
  }
  if (ours && install_result) ours->swapped_ = true;
  co_return install_result;
}

std::vector<std::string> FakeUpdaterService::staged_versions() const {
  std::lock_guard lock(mutex_);
  return staged_;
}

std::vector<std::string> FakeUpdaterService::dropped_versions() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// Appends to any answers still queued.
void FakeUpdaterService::answer_checks_with(std::vector<CheckAnswer> answers) {
  std::lock_guard lock(mutex_);
  for (auto& a : answers) answers_.push_back(std::move(a));
}

void FakeUpdaterService::hold_checks() {
  std::lock_guard lock(mutex_);
  hold_ = std::make_shared<Hold>();
}

// Clearing the hold under the lock means later checks run unheld. Waiting checks see the flag on
// their next poll.
void FakeUpdaterService::release_checks() {
  std::shared_ptr<Hold> hold;
  {
    std::lock_guard lock(mutex_);
    hold = std::exchange(hold_, nullptr);
  }
  if (hold) hold->released.store(true);
}

// checks_started_ counts every check that entered next_answer, held or not.
bool FakeUpdaterService::wait_for_checks_started(std::size_t count,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return checks_started_ >= count; });
}

std::vector<std::vector<std::string>> FakeUpdaterService::created_with() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::size_t FakeUpdaterService::checks_started() const {
  std::lock_guard lock(mutex_);
  return checks_started_;
}

std::vector<std::string> FakeUpdaterService::installed_versions() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

}  // namespace vellomire::test
