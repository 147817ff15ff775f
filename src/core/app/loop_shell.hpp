#pragma once
#include <functional>
#include <memory>

#include "core/desktop/shell.hpp"
#include "core/state/app.hpp"

namespace vellomire {

// The shell a run is given: the tray's (Qt, in the shell module) or the headless one. The run
// makes every other part once and drives them the same way with either; what tells the two
// apart is behind this seam. The run owns it from before its other parts are made until after
// they are gone, so whatever it catches (the exit signals) stays caught through the exit path.
class LoopShell {
 public:
  virtual ~LoopShell() = default;

  // The desktop shell the application handle reaches.
  virtual desktop::Shell& shell() = 0;

  // The URL opener that fits this shell.
  virtual std::unique_ptr<desktop::UrlOpener> make_url_opener() = 0;

  // Runs the main thread's loop for `app` on the calling (main) thread: `set_up` once the loop
  // runs (false: it failed and reported why; the loop then ends with status 1), later starts'
  // open requests on `listener_fd` (-1: none) through `open_page` once set-up has run, until an
  // exit is requested. Returns the exit status once no request is taken any more.
  virtual int run(App& app, const std::function<bool()>& set_up, int listener_fd,
                  const std::function<void()>& open_page) = 0;

  // Whether the loop ended with a restart requested.
  [[nodiscard]] virtual bool restart_requested() const = 0;
};

}  // namespace vellomire
