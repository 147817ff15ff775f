/*
 * Opens a URL in the user's browser without waiting. After a strict parse that also demands a
 * scheme, macOS goes through QDesktopServices and other systems start xdg-open detached, with its
 * input from the null device.
 */
#include "shell/qt_url_opener.hpp"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace vellomire::shell {

Result<> QtUrlOpener::open(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  // "example.com" parses as a relative URL with no scheme and is refused here.
  if (!parsed.isValid() || parsed.scheme().isEmpty()) return fail("not a valid URL: " + url);

#if defined(Q_OS_MACOS)
  if (!QDesktopServices::openUrl(parsed)) return fail("no application could open " + url);
  return {};
#else
  const QString program = QStandardPaths::findExecutable(QString::fromLatin1(kXdgOpen));
  if (program.isEmpty()) return fail(std::string(kXdgOpen) + " was not found on PATH");
  QProcess process;
  process.setProgram(program);
  // Passed in its fully percent-encoded form.
  process.setArguments({parsed.toString(QUrl::FullyEncoded)});
  process.setStandardInputFile(QProcess::nullDevice());
  // Detached: the browser may run for as long as the user likes, beyond this app's life.
  if (!process.startDetached())
    return fail("could not start " + program.toStdString() + ": " +
                process.errorString().toStdString());
  return {};
#endif
}

}  // namespace vellomire::shell
