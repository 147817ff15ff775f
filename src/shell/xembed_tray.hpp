#pragma once

namespace vellomire::shell {

// Whether an X11 system tray (a window owning the _NET_SYSTEM_TRAY_S<screen> selection)
// exists now. False when the app does not run on X11.
bool xembed_tray_present();

}  // namespace vellomire::shell
