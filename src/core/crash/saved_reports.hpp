#pragma once
#include <atomic>
#include <filesystem>
#include <functional>

#include "core/crash/report.hpp"

namespace vellomire::crash {

// Hands one report to the service; true when it was accepted.
using Deliver = std::function<bool(const CrashReport&)>;

inline constexpr int kMaxSendTries = 3;

// Sends the reports that fatal signals left in `folder`, oldest first, and deletes each once it
// was delivered or after its third try; a try counts from the moment it starts, so a run that
// ends while sending has used one. Several instances may start at once: a report is sent by the
// one that holds its lock, and only while it still bears the name it was found under. Files of
// other kinds are left alone; unreadable reports are deleted. Stops early once `cancel` is set.
void send_saved_reports(const std::filesystem::path& folder, const Deliver& deliver,
                        const std::atomic<bool>& cancel);

}  // namespace vellomire::crash
