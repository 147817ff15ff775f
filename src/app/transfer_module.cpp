#include <atomic>
#include <mutex>

#include "core/transfer/functions.hpp"
#include "platform/own_executable.hpp"

// The app's executable links none of the network, signature and archive libraries: it opens the
// module beside itself the first time an update check, an installation or a crash report needs
// one of them. A command-line run never does.
namespace vellomire::transfer {

Result<const Functions*> functions() {
  static std::atomic<const Functions*> opened{nullptr};
  static std::mutex opening;
  if (const Functions* table = opened.load(std::memory_order_acquire)) return table;
  const std::lock_guard lock(opening);
  if (const Functions* table = opened.load(std::memory_order_relaxed)) return table;
  // Beside the executable as the kernel knows it now, by absolute path: the bundle works
  // wherever it was put, no library search path decides which module is loaded, and a process
  // whose bundle an update moved aside still finds the module of its own build.
  auto executable = platform::own_executable();
  if (!executable) return fail(std::string(kCannotLoad) + executable.error());
  auto table = open_module(executable->parent_path() / VELLOMIRE_TRANSFER_MODULE);
  // A failure is not kept: the next check or report tries again.
  if (!table) return table;
  opened.store(*table, std::memory_order_release);
  return *table;
}

}  // namespace vellomire::transfer
