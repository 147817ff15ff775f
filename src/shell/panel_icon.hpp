#pragma once
#include <QIcon>
#include <QImage>
#include <vector>

#include "core/result.hpp"
#include "shell/dbus_types.hpp"

namespace vellomire::shell {

// The tray icon Linux panels show. They draw an icon's pixels as they are (only macOS tints a
// mask to suit its menu bar), on backgrounds anywhere from near black to white, and nothing
// tells the app which: many desktops pair a light theme with a dark panel. So the mask is
// replaced there by a badge that reads on any of them: the glyph in white on a disc of a
// mid-luminance blue, 3:1 or better against dark and light panels alike (tools/make-icons).
// Drawn at each size panels ask for, smallest first.
Result<std::vector<QImage>> panel_icon_images();

// The images as one icon, for trays that take a QIcon.
QIcon icon_of(const std::vector<QImage>& images);

// An image as a status-notifier item sends it: ARGB32, network byte order.
IconPixmap icon_pixmap(const QImage& image);

}  // namespace vellomire::shell
