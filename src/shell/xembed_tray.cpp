#include "shell/xembed_tray.hpp"

#include <QGuiApplication>
#include <cstdlib>
#include <string>

#if defined(VELLOMIRE_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace vellomire::shell {

#if defined(VELLOMIRE_HAVE_XCB)

namespace {

// The screen number the display name selects (":0.1" -> 1), 0 by default.
int default_screen() {
  const char* display = std::getenv("DISPLAY");
  if (!display) return 0;
  const std::string name(display);
  const auto colon = name.rfind(':');
  const auto dot = name.find('.', colon == std::string::npos ? 0 : colon);
  if (dot == std::string::npos) return 0;
  return std::atoi(name.c_str() + dot + 1);
}

}  // namespace

bool xembed_tray_present() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return false;

  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(default_screen());
  auto atom_cookie =
      xcb_intern_atom(connection, 1, static_cast<uint16_t>(selection.size()), selection.c_str());
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, atom_cookie, nullptr);
  // only_if_exists: no such atom means no tray ever claimed it.
  if (!atom) return false;
  const xcb_atom_t tray_atom = atom->atom;
  std::free(atom);
  if (tray_atom == XCB_ATOM_NONE) return false;

  auto owner_cookie = xcb_get_selection_owner(connection, tray_atom);
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, owner_cookie, nullptr);
  if (!owner) return false;
  const bool present = owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return present;
}

#else

// Built without the X11 client library: no way to look, so no tray is assumed.
bool xembed_tray_present() {
  return false;
}

#endif

}  // namespace vellomire::shell
