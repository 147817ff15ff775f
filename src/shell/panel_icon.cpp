/*
 * Decodes six embedded PNG badges into ARGB32 images and turns them into the two forms trays take:
 * one QIcon holding every size, and per-image raw pixel buffers laid out as a status-notifier item
 * sends them. panel_icon_images feeds both icon_of and icon_pixmap.
 */
#include "shell/panel_icon.hpp"

#include <QPixmap>
#include <array>
#include <span>

#include "embedded/tray_icon_linux_16.hpp"
#include "embedded/tray_icon_linux_22.hpp"
#include "embedded/tray_icon_linux_24.hpp"
#include "embedded/tray_icon_linux_32.hpp"
#include "embedded/tray_icon_linux_48.hpp"
#include "embedded/tray_icon_linux_64.hpp"

namespace vellomire::shell {

Result<std::vector<QImage>> panel_icon_images() {
  // The result keeps this order, 16 up to 64, smallest first.
  const std::array<std::span<const unsigned char>, 6> pngs = {
      embedded::tray_icon_linux_16, embedded::tray_icon_linux_22, embedded::tray_icon_linux_24,
      embedded::tray_icon_linux_32, embedded::tray_icon_linux_48, embedded::tray_icon_linux_64};
  std::vector<QImage> images;
  for (auto png : pngs) {
    QImage image;
    // One image that fails to decode fails the whole set; no partial list is returned.
    if (!image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"))
      return fail("the tray icon image could not be decoded");
    images.push_back(image.convertToFormat(QImage::Format_ARGB32));
  }
  return images;
}

QIcon icon_of(const std::vector<QImage>& images) {
  QIcon icon;
  for (const auto& image : images) icon.addPixmap(QPixmap::fromImage(image));
  return icon;
}

IconPixmap icon_pixmap(const QImage& image) {
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  IconPixmap out{argb.width(), argb.height(), {}};
  // Four bytes per pixel: a 22×22 image reserves 1936 bytes.
  out.argb.reserve(argb.width() * argb.height() * 4);
  for (int y = 0; y < argb.height(); ++y)
    for (int x = 0; x < argb.width(); ++x) {
      const QRgb px = argb.pixel(x, y);
      // Bytes are appended alpha, red, green, blue whatever the host's byte order, which gives
      // network byte order.
      out.argb.append(static_cast<char>(qAlpha(px)));
      out.argb.append(static_cast<char>(qRed(px)));
      out.argb.append(static_cast<char>(qGreen(px)));
      out.argb.append(static_cast<char>(qBlue(px)));
    }
  return out;
}

}  // namespace vellomire::shell
