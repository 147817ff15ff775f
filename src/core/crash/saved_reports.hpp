#pragma once
#include <atomic>
#include <filesystem>
#include <functional>

#include "core/crash/report.hpp"

namespace vellomire::crash {

// What became of one report handed to the service.
enum class Delivery {
  Accepted,  // the service took it
  Refused,   // it was tried: the service said no, or could not be reached
  NotTried,  // cancelled or timed out: the try does not count
};

// Hands one report to the service.
using Deliver = std::function<Delivery(const CrashReport&)>;

inline constexpr int kMaxSendTries = 3;

// Sends the reports that fatal signals left in `folder`, oldest first, and deletes each once it
// was delivered or after its third try. A try counts from the moment it starts, so a run that
// dies while sending has used one; a send that was cancelled or timed out gives it back.
// Several instances may start at once: a report is sent by the one that holds its lock, and
// only while it still bears the name it was found under. Files of other kinds are left alone;
// unreadable reports are deleted. The folder is opened as report_folder.hpp says: a link or
// another user's folder is not looked into. Stops soon once `cancel` is set, also in the midst
// of reading, naming or sending a report.
void send_saved_reports(const std::filesystem::path& folder, const Deliver& deliver,
                        const std::atomic<bool>& cancel);

}  // namespace vellomire::crash
