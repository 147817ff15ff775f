#!/usr/bin/python3
"""The tray on the desktops most people use, run as they run them: GNOME Shell (headless,
Wayland) with Debian's AppIndicator extension, and KDE Plasma on X11 (Xvfb, kded's
status-notifier watcher, kwin, plasmashell).

    /usr/bin/python3 desktops.py --desktop gnome|plasma --bundle BUNDLE_DIR \\
        --identifier APP_ID SCENARIO
    /usr/bin/python3 desktops.py --desktop gnome --bundle BUNDLE_DIR --identifier APP_ID \\
        --photograph docs/tray-gnome.png either_click_opens_the_menu

GNOME Shell runs as an ordinary user, so when started as root the script runs itself again as
the test user "vellomire-desktops" (made when missing) on a copy of the bundle it can reach;
everything then belongs to that user: the buses, the shell and the app. Each scenario starts
its own session: a session bus, a second bus given as the system bus, the shell, and the app in
a private home with a stand-in for xdg-open that records what it was given. The shells are
driven as a person drives them: the pointer clicks the icon and the menu's entries (on GNOME
through a virtual pointer of the compositor, on Plasma through the X server), and what the shell
shows is read from the shell itself (GNOME: org.gnome.Shell.Eval, which a test-only extension
opens) or from the screen's pixels (Plasma). Exit 0 passed, 1 failed, 77 could not run here.
"""
import argparse
import contextlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import panel as P  # noqa: E402
from test_user import reachable_bundle, test_user  # noqa: E402

SKIP, Skip = P.SKIP, P.Skip
USER = "vellomire-desktops"
STARTED = "[INFO][sidecar] Vellomire server started successfully"
MENU = ["Open", "Start on Boot", "Check for Updates", "Quit"]
APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
# How long after its start the app's icon must show, at login as at any other time.
ICON_WITHIN = 20.0
LOGIN_RUNS = 20
# The app waits a while for a tray before it tells the desktop it has none; the rest is the
# shell's and a loaded machine's.
NOTIFICATION_WITHIN = 40.0


def check(condition, message, describe=None):
    if not condition:
        raise AssertionError(message + ("\n" + describe() if describe else ""))


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


# ---------------------------------------------------------------- pixels


def png(path, width, height, rows):
    """Writes 8-bit RGB rows (bytes of width * 3 each) as a PNG file."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                                      0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


class Screen:
    """The picture on an Xvfb screen, read from the file it keeps it in (XWD, 32 bits a
    pixel)."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields = struct.unpack(">25I", data[:100])
        header, width, height = fields[0], fields[4], fields[5]
        self.bytes_per_line, colours = fields[12], fields[19]
        check(fields[11] == 32, "Xvfb keeps %d bits a pixel" % fields[11])
        self.width, self.height = width, height
        self.pixels = data[header + 12 * colours:]

    def rgb(self, x, y):
        i = y * self.bytes_per_line + 4 * x
        b, g, r = self.pixels[i:i + 3]
        return r, g, b

    def find(self, match, region=None):
        """Pixels for which match(r, g, b) holds, as (count, centre x, centre y), within region
        (x, y, width, height)."""
        x0, y0, w, h = region or (0, 0, self.width, self.height)
        count = sx = sy = 0
        for y in range(y0, y0 + h):
            row = self.pixels[y * self.bytes_per_line:(y + 1) * self.bytes_per_line]
            for x in range(x0, x0 + w):
                b, g, r = row[4 * x:4 * x + 3]
                if match(r, g, b):
                    count += 1
                    sx += x
                    sy += y
        return (count, sx // count, sy // count) if count else (0, None, None)

    def save(self, path, region):
        x0, y0, w, h = region
        rows = []
        for y in range(y0, y0 + h):
            line = bytearray()
            for x in range(x0, x0 + w):
                line += bytes(self.rgb(x, y))
            rows.append(bytes(line))
        png(path, w, h, rows)


def icon_colour(item):
    """The colour of the icon's disc: the one most opaque pixels of the item's largest picture
    have (ARGB, as panels are given it)."""
    _, _, argb = max(item.icon_pixmaps(), key=lambda pixmap: pixmap[0])
    opaque = [tuple(argb[i + 1:i + 4]) for i in range(0, len(argb), 4) if argb[i] == 255]
    return max(set(opaque), key=opaque.count)


def near(colour, tolerance=12):
    return lambda r, g, b: (abs(r - colour[0]) <= tolerance and abs(g - colour[1]) <= tolerance
                            and abs(b - colour[2]) <= tolerance)


# ---------------------------------------------------------------- sessions


class Monitor:
    """Watches the calls hosts make to items, menus and the notification daemon on the session
    bus (a monitoring connection): what a host asked and in which order, for checks and for
    saying what went wrong."""

    RULES = ["type='method_call',interface='%s'" % i for i in
             (P.ITEM_IFACE, P.MENU_IFACE, "org.freedesktop.Notifications")]

    def __init__(self, address):
        self.calls = []
        self.connection = P.dbus.bus.BusConnection(address)
        self.connection.add_message_filter(self._seen)
        self.connection.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.Monitoring", "BecomeMonitor", "asu",
                                      (self.RULES, 0))

    def _seen(self, connection, message):
        if message.get_type() == 1:  # a method call
            self.calls.append((message.get_member(), [P.plain(a) for a in message.get_args_list()]))
        return P.dbus.lowlevel.HANDLER_RESULT_HANDLED

    def members(self):
        return [member for member, _ in self.calls]

    def close(self):
        self.connection.close()


class Session:
    """A desktop session: its buses and programs, all ended with the object. Subclasses start
    the shell."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.processes = []
        self.runtime = os.path.join(workdir, "runtime")
        self.home = os.path.join(workdir, "shell-home")
        for folder in (self.runtime, self.home):
            os.makedirs(folder, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8",
                    "USER": os.environ.get("USER", "user"), "XDG_RUNTIME_DIR": self.runtime}
        self.bus = None
        self.monitor = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def start(self):
        # Without a system bus GNOME Shell stops at start-up; a second session bus stands in.
        for variable in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"):
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
            self.processes.append(bus)
            self.env[variable] = bus.stdout.readline().decode().strip()
            check(self.env[variable], "dbus-daemon did not start")
        self.bus = P.dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])
        self.monitor = Monitor(self.env["DBUS_SESSION_BUS_ADDRESS"])

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            stop_group(process)
        self.processes = []
        for connection in (self.monitor, self.bus):
            if connection is not None:
                connection.close()
        self.monitor = self.bus = None
        return False

    def share_environment(self):
        """Programs the bus starts on demand (kactivitymanagerd, kglobalaccel, ...) get the
        session's variables, as a desktop's start-up arranges."""
        for address in (self.env["DBUS_SESSION_BUS_ADDRESS"], self.env["DBUS_SYSTEM_BUS_ADDRESS"]):
            bus = P.dbus.bus.BusConnection(address)
            bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "UpdateActivationEnvironment", "a{ss}",
                              (self.env,))
            bus.close()

    def spawn(self, argv, log, env=None):
        """Starts a program of the desktop in a process group of its own, which it shares with
        the helpers it starts and which ends with it."""
        with open(os.path.join(self.workdir, log), "ab") as out:
            process = subprocess.Popen(argv, env=env or self.env, cwd=self.workdir,
                                       stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(process)
        return process

    def app_env(self):
        """What the shell gives the programs it starts."""
        return {k: v for k, v in self.env.items() if k not in ("HOME", "PATH", "USER")}

    def start_up_trouble(self):
        """What the host's log says went wrong with the item before it showed, as a note after
        a run that showed it all the same."""
        return ""

    def describe(self):
        calls = "\n".join("%s %r" % call for call in self.monitor.calls[-40:])
        return ("--- calls to the item, its menu and the notification daemon\n" + calls +
                "\n--- the notification daemon: " + self.notification_daemon())

    def notification_daemon(self):
        """Who answers for notifications on this bus: a desktop's own daemon, or a program the
        bus started on demand."""
        try:
            daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         introspect=False)
            pid = int(P.call(daemon.GetConnectionUnixProcessID, "org.freedesktop.Notifications",
                             dbus_interface="org.freedesktop.DBus", timeout=5))
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return "pid %d, %r" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace"))
        except (P.dbus.exceptions.DBusException, P.HarnessError, OSError) as error:
            return "unknown (%s)" % error

    def registered_items(self):
        try:
            watcher = self.bus.get_object(P.WATCHER_NAME, P.WATCHER_PATH, introspect=False)
            return P.plain(P.call(watcher.Get, P.WATCHER_IFACE, "RegisteredStatusNotifierItems",
                                  dbus_interface=P.PROPS_IFACE, timeout=5))
        except P.dbus.exceptions.DBusException:
            return []


class Plasma(Session):
    """KDE Plasma on X11: Xvfb, kded (whose module is the status-notifier watcher), kwin and
    plasmashell, with the session's variables Plasma's own start-up sets."""

    SIZE = (1280, 800)

    def __init__(self, workdir):
        super().__init__(workdir)
        self.x = P.Desktop(workdir, screen="%dx%dx24" % self.SIZE, framebuffer=True,
                           abstract_only=True)
        self.colour = None

    def start(self):
        self.x.start_x()
        self.processes[:0] = self.x.processes
        super().start()
        self.env.update({"DISPLAY": self.x.display, "XDG_CURRENT_DESKTOP": "KDE",
                         "KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": "5",
                         "XDG_SESSION_TYPE": "x11", "QT_QPA_PLATFORM": "xcb"})
        self.share_environment()

    def start_shell(self):
        self.spawn(["kded5"], "kded.log")
        self.spawn(["kwin_x11"], "kwin.log")
        self.spawn(["plasmashell", "--no-respawn"], "plasmashell.log")

    def screen(self):
        return Screen(os.path.join(self.workdir, "Xvfb_screen0"))

    def icon(self):
        """Where the app's icon shows: (x, y) of its middle, or None. Its disc's blue is found
        nowhere else on the panel (the pointer above it would lighten it: clicks move the
        pointer away)."""
        if self.colour is None:
            if not self.registered_items():
                return None
            self.colour = near(icon_colour(self.item()))
        count, x, y = self.screen().find(self.colour, region=self.panel_region())
        return (x, y) if count >= 20 else None

    def panel_region(self):
        # Plasma's default panel lies along the bottom of the screen.
        w, h = self.SIZE
        return (0, h - 80, w, 80)

    def click(self, where, button):
        subprocess.run(["xdotool", "mousemove", str(where[0]), str(where[1]), "click", str(button),
                        "mousemove", str(self.SIZE[0] // 2), "100"], env=self.env, check=True)

    def popups(self):
        """Plasma's windows now shown that are menus: override-redirect ones, such as the menu
        of a tray item."""
        found = []
        for window in self.x.windows("plasmashell"):
            attributes = subprocess.run(["xwininfo", "-id", window], env=self.env,
                                        capture_output=True, text=True).stdout
            if "Override Redirect State: yes" in attributes:
                found.append(window)
        return found

    def press(self, *keys):
        subprocess.run(["xdotool", "key", "--delay", "100"] + list(keys), env=self.env, check=True)

    def item(self):
        service, _, path = self.registered_items()[0].partition("/")
        return P.Item(self.bus, service, "/" + path)

    def menu_window(self):
        """Plasma's menu window now shown, as (x, y, width, height), or None. Plasma shows an
        item's menu in a window of its own; a tooltip is lower than a menu of four entries."""
        for window in self.popups():
            info = subprocess.run(["xwininfo", "-id", window], env=self.env,
                                  capture_output=True, text=True).stdout
            values = dict(line.strip().split(":", 1) for line in info.splitlines()
                          if ":" in line)
            box = [int(values[k].strip()) for k in ("Absolute upper-left X",
                                                    "Absolute upper-left Y", "Width", "Height")]
            if box[3] >= 4 * 16:
                return box
        return None

    def open_menu_items(self):
        """The entries of the app's menu while Plasma shows it, as (label, checked): what
        Plasma read from the app to draw it."""
        if self.menu_window() is None:
            return None
        return [(label, bool(checked)) for label, _, checked, _ in self.item().visible_menu()]

    def choose(self, label):
        # The menu takes the keyboard while it is open: the arrow keys walk its entries.
        self.press(*(["Down"] * (MENU.index(label) + 1) + ["Return"]))

    def close_menus(self):
        if self.menu_window() is not None:
            self.press("Escape")
            P.wait_until(lambda: self.menu_window() is None, "the menu to close", 10)

    def photograph(self, path):
        icon = self.icon()
        x, y, w, h = self.menu_window()
        left = max(0, min(x, icon[0]) - 40)
        top = max(0, y - 16)
        right = min(self.SIZE[0], max(x + w, icon[0]) + 60)
        self.screen().save(path, (left, top, right - left, self.SIZE[1] - top))

    def _kded(self, method):
        kded = self.bus.get_object("org.kde.kded5", "/kded", introspect=False)
        P.call(getattr(kded, method), "statusnotifierwatcher", dbus_interface="org.kde.kded5")

    def stop_tray(self):
        self._kded("unloadModule")

    def start_tray(self):
        self._kded("loadModule")

    def describe(self):
        return super().describe() + "".join(
            "\n--- %s\n%s" % (name, tail(os.path.join(self.workdir, name)))
            for name in ("kded.log", "plasmashell.log"))


def stop_group(process, grace=10.0):
    """Ends a process and what else is left in its process group (the helpers a desktop
    program starts, programs the bus started on demand)."""
    P.stop_process(process, grace)
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def tail(path, lines=30):
    try:
        with open(path, "rb") as f:
            return "\n".join(f.read()[-8192:].decode("utf-8", "replace").splitlines()[-lines:])
    except OSError:
        return ""


# A test-only extension that lets org.gnome.Shell.Eval answer, for reading what the shell shows
# and driving its pointer.
EVAL_EXTENSION = "vellomire-test-eval@tests.vellomire"
EVAL_EXTENSION_JS = """
class Extension {
    enable() { global.context.unsafe_mode = true; }
    disable() { global.context.unsafe_mode = false; }
}
function init() { return new Extension(); }
"""

# The app's icons in the top bar as the AppIndicator extension shows them, with their menus.
GNOME_ICONS = """(() => {
    const box = a => {
        const [x, y] = a.get_transformed_position();
        const [w, h] = a.get_transformed_size();
        return {x, y, w, h};
    };
    return Object.entries(Main.panel.statusArea)
        .filter(([key, button]) => key.startsWith('appindicator-') && button && button._indicator)
        .map(([key, button]) => ({
            key,
            id: button._indicator.id,
            shown: button.visible && button.mapped && !!button._icon &&
                button._icon.mapped && button._icon.width > 0 &&
                !!(button._icon.gicon || button._icon.icon_name),
            box: box(button),
            menuOpen: button.menu.isOpen,
            menuBox: button.menu.isOpen ? box(button.menu.actor) : null,
            items: button.menu._getMenuItems().filter(i => i.visible).map(i => ({
                label: i.label ? i.label.text : null,
                checked: i._ornament === imports.ui.popupMenu.Ornament.CHECK,
                box: box(i),
            })),
        }));
})()"""

# A pointer click through the compositor's own input path, as a mouse makes it.
GNOME_CLICK = """(() => {
    const { Clutter, GLib } = imports.gi;
    if (!globalThis.vellomirePointer)
        globalThis.vellomirePointer = Clutter.get_default_backend().get_default_seat()
            .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
    const pointer = globalThis.vellomirePointer;
    const now = GLib.get_monotonic_time();
    pointer.notify_absolute_motion(now, %(x)f, %(y)f);
    pointer.notify_button(now + 10000, %(button)d, Clutter.ButtonState.PRESSED);
    pointer.notify_button(now + 60000, %(button)d, Clutter.ButtonState.RELEASED);
    return true;
})()"""

# The notifications the shell holds, from every source.
GNOME_NOTIFICATIONS = """(() => Main.messageTray.getSources().flatMap(source =>
    source.notifications.map(n => ({
        source: source.title, title: n.title, body: n.bannerBodyText,
        actions: n.actions.map(a => a.label) }))))()"""

GNOME_INVOKE_ACTION = """(() => {
    for (const source of Main.messageTray.getSources())
        for (const n of source.notifications)
            for (const action of n.actions)
                if (action.label === %s) { action.callback(); return true; }
    return false;
})()"""


class Gnome(Session):
    """GNOME Shell on Wayland, headless with a virtual monitor, with Debian's AppIndicator
    extension (unless told otherwise) and the extension that opens Eval."""

    SIZE = (1280, 800)

    def __init__(self, workdir, appindicator=True):
        super().__init__(workdir)
        self.appindicator = appindicator
        self.shell = None

    def start(self):
        super().start()
        self.env.update({"XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "wayland",
                         "XDG_SESSION_DESKTOP": "gnome", "GSETTINGS_BACKEND": "keyfile",
                         "QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": "wayland-0"})
        self.share_environment()

    def start_shell(self):
        """Starts the shell and returns once its display accepts clients (before its start-up
        is complete: the moment a session starts the programs that start at login)."""
        version = subprocess.run(["gnome-shell", "--version"], capture_output=True,
                                 text=True).stdout.split()[-1].split(".")[0]
        extensions = os.path.join(self.home, ".local", "share", "gnome-shell", "extensions",
                                  EVAL_EXTENSION)
        os.makedirs(extensions)
        with open(os.path.join(extensions, "metadata.json"), "w") as f:
            json.dump({"uuid": EVAL_EXTENSION, "name": "Eval for tests",
                       "description": "Lets org.gnome.Shell.Eval answer",
                       "shell-version": [version]}, f)
        with open(os.path.join(extensions, "extension.js"), "w") as f:
            f.write(EVAL_EXTENSION_JS)
        enabled = [EVAL_EXTENSION] + ([APPINDICATOR] if self.appindicator else [])
        settings = os.path.join(self.home, ".config", "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gnome/shell]\nenabled-extensions=%r\n"
                    "welcome-dialog-last-shown-version='%s'\n\n"
                    "[org/gnome/desktop/interface]\nenable-animations=false\n" %
                    (enabled, "999"))
        self.shell = self.spawn(["gnome-shell", "--headless", "--wayland", "--no-x11",
                                 "--virtual-monitor", "%dx%d" % self.SIZE], "gnome-shell.log")
        socket = os.path.join(self.runtime, "wayland-0")
        P.wait_until(lambda: os.path.exists(socket) or self.shell.poll() is not None,
                     "GNOME Shell's display")
        check(self.shell.poll() is None, "GNOME Shell ended", self.describe)

    def wait_until_started(self):
        """Until the shell's start-up is complete (its extensions enabled)."""
        P.wait_until(lambda: self.eval("!Main.layoutManager._startingUp", "Eval to answer"),
                     "GNOME Shell to finish starting")

    def eval(self, code, what="Eval"):
        """The value of JavaScript run inside the shell; waits for Eval to answer."""
        shell = self.bus.get_object("org.gnome.Shell", "/org/gnome/Shell", introspect=False)
        outcome = []

        def answered():
            try:
                ok, value = P.call(shell.Eval, code, dbus_interface="org.gnome.Shell", timeout=10)
            except P.dbus.exceptions.DBusException:
                return False
            if ok:
                outcome.append(json.loads(value) if value else None)
            elif value:
                raise AssertionError("Eval failed: %s" % value)
            return ok
        P.wait_until(answered, what)
        return outcome[0]

    def icons(self):
        return self.eval(GNOME_ICONS)

    def icon(self):
        shown = [icon for icon in self.icons() if icon["shown"]]
        if not shown:
            return None
        box = shown[0]["box"]
        return (box["x"] + box["w"] / 2, box["y"] + box["h"] / 2)

    def click(self, where, button):
        self.eval(GNOME_CLICK % {"x": where[0], "y": where[1], "button": button})

    def open_menu_items(self):
        """The entries of the app's open menu as (label, checked), or None while it is closed."""
        for icon in self.icons():
            if icon["menuOpen"]:
                return [(i["label"], i["checked"]) for i in icon["items"]]
        return None

    def menu_entry(self, label):
        for icon in self.icons():
            for item in icon["items"]:
                if icon["menuOpen"] and item["label"] == label:
                    return item["box"]
        return None

    def close_menus(self):
        self.eval("Main.panel.menuManager.activeMenu && "
                  "Main.panel.menuManager.activeMenu.close(false), true")

    def choose(self, label):
        box = self.menu_entry(label)
        check(box is not None, "no menu entry %r shown" % label, self.describe)
        self.click((box["x"] + box["w"] / 2, box["y"] + box["h"] / 2), 1)

    def photograph(self, path):
        """The top bar's right end with the open menu (org.gnome.Shell.Screenshot, which
        answers the name GNOME's screenshot tool owns)."""
        icon = next(i for i in self.icons() if i["menuOpen"])
        menu = icon["menuBox"]
        # The padlock the shell shows in unsafe mode is the test's doing: no user sees it.
        self.eval("Main.panel.statusArea.quickSettings._unsafeMode.hide(), true")
        left = int(min(menu["x"], icon["box"]["x"])) - 120
        width = self.SIZE[0] - left
        height = int(menu["y"] + menu["h"]) + 30
        self.bus.request_name("org.gnome.Screenshot", P.dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        screenshot = self.bus.get_object("org.gnome.Shell.Screenshot",
                                         "/org/gnome/Shell/Screenshot", introspect=False)
        shot = os.path.join(self.workdir, "shot.png")
        ok, _ = P.call(screenshot.ScreenshotArea, left, 0, width, height, False, shot,
                       dbus_interface="org.gnome.Shell.Screenshot")
        check(ok, "the screenshot failed", self.describe)
        shutil.copyfile(shot, path)

    def _extensions(self, method):
        extensions = self.bus.get_object("org.gnome.Shell", "/org/gnome/Shell", introspect=False)
        P.call(getattr(extensions, method), APPINDICATOR,
               dbus_interface="org.gnome.Shell.Extensions")

    def stop_tray(self):
        self._extensions("DisableExtension")

    def start_tray(self):
        self._extensions("EnableExtension")

    # What the AppIndicator extension logs when it loses the item's properties at its start.
    LOST_PROPERTIES = ("Impossible to get basic properties", "While initalizing proxy")

    def start_up_trouble(self):
        try:
            with open(os.path.join(self.workdir, "gnome-shell.log"), errors="replace") as log:
                text = log.read()
        except OSError:
            return ""
        lost = [line for line in text.splitlines()
                if any(sign in line for sign in self.LOST_PROPERTIES)]
        return " (after the extension lost it: %s)" % lost[-1].strip() if lost else ""

    def describe(self):
        try:
            icons = json.dumps(self.icons())
        except Exception as error:  # noqa: BLE001 - a description never fails
            icons = "(not readable: %s)" % error
        return super().describe() + "\n--- AppIndicator icons in the top bar: %s\n" % icons + \
            "--- items registered with the watcher: %r" % self.registered_items() + \
            "\n--- gnome-shell.log\n" + tail(
            os.path.join(self.workdir, "gnome-shell.log"))


# ---------------------------------------------------------------- scenarios


class Scenarios:
    def __init__(self, workdir, args):
        self.workdir = workdir
        self.args = args
        self.Session = {"gnome": Gnome, "plasma": Plasma}[args.desktop]
        self.recorded = os.path.join(workdir, "opener-got")

    def app(self, session, folder=None):
        """The app as the session starts it, with xdg-open replaced by a stand-in that records
        the address and the variables it was given."""
        folder = folder or self.workdir
        bin_folder = os.path.join(folder, "bin")
        os.makedirs(bin_folder, exist_ok=True)
        write_script(os.path.join(bin_folder, "xdg-open"),
                     '{ printf "url=%%s\\n" "$1"\n'
                     '  printf "XDG_ACTIVATION_TOKEN=%%s\\n" "${XDG_ACTIVATION_TOKEN-}"\n'
                     '  printf "DESKTOP_STARTUP_ID=%%s\\n" "${DESKTOP_STARTUP_ID-}"\n'
                     '} > "%s.part" && mv "%s.part" "%s"\n'
                     % ((self.recorded,) * 3))
        return P.App(self.args.bundle, self.args.identifier, folder, session.app_env(),
                     {"PATH": bin_folder + ":/usr/bin:/bin"})

    def describe(self, session, app):
        return lambda: app.describe() + "\n" + session.describe()

    @contextlib.contextmanager
    def started(self):
        """A session whose shell is up and shows the app's icon, and the app; the app is ended
        with the session when the scenario did not end it."""
        with self.Session(self.workdir) as session:
            session.start_shell()
            if isinstance(session, Gnome):
                session.wait_until_started()
            app = self.app(session)
            try:
                self.wait_for_icon(session, app)
                yield session, app
            finally:
                app.stop()

    def wait_for_icon(self, session, app, timeout=ICON_WITHIN, what="the icon to show"):
        try:
            return P.wait_until(session.icon, what, timeout)
        except P.HarnessError as error:
            raise AssertionError("%s\n%s" % (error, self.describe(session, app)()))

    def wait_for_menu(self, session, app, button, expected):
        """Clicks the icon with that button and waits for the menu (label, checked) list. When
        the icon went away after the click (a host that dropped the item, which then registered
        again), the click had nothing to open, and the new icon is clicked, as a person would."""
        shown = [None]
        end = time.monotonic() + ICON_WITHIN
        while True:
            try:
                where = P.wait_until(session.icon, "the icon", max(1.0, end - time.monotonic()))
            except P.HarnessError as error:
                raise AssertionError("%s\n%s" % (error, self.describe(session, app)()))
            session.click(where, button)
            vanished = []

            def opened():
                shown[0] = session.open_menu_items()
                if shown[0] is None and session.icon() is None:
                    vanished.append(True)
                return shown[0] == expected
            try:
                P.wait_until(opened, "the menu", 10)
                return
            except P.HarnessError:
                if not vanished or time.monotonic() > end:
                    raise AssertionError(
                        "after a click with button %d the menu is %r, expected %r\n%s" % (
                            button, shown[0], expected, self.describe(session, app)()))

    def opened(self):
        if not os.path.exists(self.recorded):
            return None
        with open(self.recorded) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    # -------------------------------------------------------------- the scenarios

    def icon_at_login_every_time(self):
        """The app started at login, before the shell is up (on Wayland: as soon as the
        shell's display takes clients; on X11: before the shell starts), shows its icon within
        ICON_WITHIN seconds, in every one of LOGIN_RUNS runs."""
        failures = []
        for run in range(LOGIN_RUNS):
            folder = os.path.join(self.workdir, "login-%02d" % run)
            os.makedirs(folder)
            with self.Session(folder) as session:
                if isinstance(session, Gnome):
                    session.start_shell()
                    app = self.app(session, folder)
                else:
                    app = self.app(session, folder)
                try:
                    if not isinstance(session, Gnome):
                        session.start_shell()
                    started = time.monotonic()
                    try:
                        P.wait_until(session.icon, "the icon", ICON_WITHIN)
                        print("run %d: the icon showed after %.1f s%s" % (
                            run + 1, time.monotonic() - started, session.start_up_trouble()))
                    except P.HarnessError:
                        failures.append("run %d: no icon after %.0f s\n%s" % (
                            run + 1, ICON_WITHIN, self.describe(session, app)()))
                        print("run %d: no icon" % (run + 1))
                finally:
                    status = app.stop()
                check(status == 0, "run %d: exit status %r" % (run + 1, status), app.describe)
            if not failures or not failures[-1].startswith("run %d:" % (run + 1)):
                shutil.rmtree(folder, ignore_errors=True)
        check(not failures, "%d of %d runs showed no icon:\n%s" % (
            len(failures), LOGIN_RUNS, "\n".join(failures)))

    def either_click_opens_the_menu(self):
        """A right click and a left click each open the menu with its four entries."""
        with self.started() as (session, app):
            unchecked = [(label, False) for label in MENU]
            failures = []
            for button in (3, 1):
                try:
                    self.wait_for_menu(session, app, button, unchecked)
                    if self.args.photograph and button == 3:
                        session.photograph(self.args.photograph)
                except AssertionError as error:
                    failures.append(str(error))
                session.close_menus()
            check(not failures, "\n".join(failures))
            check(app.stop() == 0, "the app did not exit cleanly", self.describe(session, app))

    def start_on_boot_toggles_its_mark(self):
        """Start on Boot chosen from the shell's menu writes the autostart entry and the mark
        shows; chosen again, both go."""
        with self.started() as (session, app):
            entry = app.autostart_file()
            for on in (True, False):
                self.wait_for_menu(session, app, 3, [(label, not on and label == "Start on Boot")
                                                     for label in MENU])
                session.choose("Start on Boot")
                P.wait_until(lambda: os.path.exists(entry) == on,
                             "the autostart entry to be %s" % ("written" if on else "removed"))
                self.wait_for_menu(session, app, 3, [(label, on and label == "Start on Boot")
                                                     for label in MENU])
                session.close_menus()
            check(app.stop() == 0, "the app did not exit cleanly", self.describe(session, app))

    def open_passes_the_activation_token(self):
        """Open chosen from the shell's menu starts the URL opener with the page's address and
        the activation token the shell gave for that click."""
        with self.started() as (session, app):
            app.wait_for_output(STARTED)
            self.wait_for_menu(session, app, 3, [(label, False) for label in MENU])
            session.choose("Open")
            try:
                got = P.wait_until(self.opened, "the URL opener to be started")
            except P.HarnessError as error:
                raise AssertionError("%s\n%s" % (error, self.describe(session, app)()))
            port = server_port(app)
            check(got["url"] == "http://127.0.0.1:%d" % port, "the opener got %r" % got,
                  self.describe(session, app))
            tokens = [args[0] for member, args in session.monitor.calls
                      if member == "ProvideXdgActivationToken"]
            check(tokens, "the shell provided no activation token", self.describe(session, app))
            # Plasma on X11 provides empty tokens: then the opener gets none either.
            check(got["XDG_ACTIVATION_TOKEN"] == tokens[-1],
                  "the opener's XDG_ACTIVATION_TOKEN is %r; the shell gave %r" % (
                      got["XDG_ACTIVATION_TOKEN"], tokens[-1]), self.describe(session, app))
            check(app.stop() == 0, "the app did not exit cleanly", self.describe(session, app))

    def quit_exits_zero_and_the_icon_goes(self):
        """Quit chosen from the shell's menu ends the app with status 0, and its icon goes."""
        with self.started() as (session, app):
            self.wait_for_menu(session, app, 3, [(label, False) for label in MENU])
            session.choose("Quit")
            try:
                status = app.wait_for_exit()
            except P.HarnessError as error:
                raise AssertionError("%s\n%s" % (error, self.describe(session, app)()))
            check(status == 0, "exit status %r" % status, self.describe(session, app))
            P.wait_until(lambda: session.icon() is None, "the icon to go")

    def icon_returns_after_the_tray_restarts(self):
        """The tray goes and comes back (GNOME: the AppIndicator extension is disabled and
        enabled; Plasma: kded's status-notifier watcher is unloaded and loaded): the icon shows
        again, with its menu."""
        with self.started() as (session, app):
            session.stop_tray()
            P.wait_until(lambda: session.icon() is None, "the icon to go with the tray")
            session.start_tray()
            self.wait_for_icon(session, app, what="the icon to show again")
            self.wait_for_menu(session, app, 3, [(label, False) for label in MENU])
            session.close_menus()
            check(app.stop() == 0, "the app did not exit cleanly", self.describe(session, app))

    def icon_returns_after_the_watcher_drops_it(self):
        """The AppIndicator extension drops the item while the app runs (it announces it
        unregistered, as it does when it fails to set the item up at the shell's start): the
        app registers again and the icon shows again, with its menu."""
        with self.started() as (session, app):
            session.eval("Object.entries(Main.panel.statusArea).filter(([key, button]) => "
                         "key.startsWith('appindicator-') && button && button._indicator)"
                         ".forEach(([key, button]) => button._indicator.destroy()), true")
            P.wait_until(lambda: session.icon() is None, "the extension to drop the icon")
            self.wait_for_icon(session, app, what="the icon to show again")
            self.wait_for_menu(session, app, 3, [(label, False) for label in MENU])
            session.close_menus()
            check(app.stop() == 0, "the app did not exit cleanly", self.describe(session, app))

    def without_a_tray_a_notification_opens_the_page(self):
        """GNOME without the AppIndicator extension shows no tray icons: the app says so in a
        desktop notification with its page's address, and the notification's Open action
        opens the page."""
        with Gnome(self.workdir, appindicator=False) as session:
            session.start_shell()
            session.wait_until_started()
            app = self.app(session)
            try:
                self._notification_opens_the_page(session, app)
            finally:
                app.stop()

    def _notification_opens_the_page(self, session, app):
        app.wait_for_output(STARTED)
        port = server_port(app)
        address = "http://127.0.0.1:%d" % port
        found = []

        def notified():
            found[:] = [n for n in session.eval(GNOME_NOTIFICATIONS)
                        if address in (n["body"] or "") + (n["title"] or "")]
            return found
        try:
            P.wait_until(notified, "a notification naming " + address, NOTIFICATION_WITHIN)
        except P.HarnessError as error:
            raise AssertionError("%s\n%s" % (error, self.describe(session, app)()))
        check("Open" in found[0]["actions"], "the notification %r has no Open action" %
              found[0], self.describe(session, app))
        session.eval(GNOME_INVOKE_ACTION % json.dumps("Open"))
        got = P.wait_until(self.opened, "the URL opener to be started")
        check(got["url"] == address, "the opener got %r" % got, self.describe(session, app))
        check(app.stop() == 0, "the app did not exit cleanly", self.describe(session, app))


def server_port(app):
    found = re.search(r"Starting Vellomire server sidecar on port (\d+)\.\.\.", app.out())
    check(found is not None, "no server launch logged", app.describe)
    return int(found.group(1))


SCENARIOS = {
    "gnome": ["icon_at_login_every_time", "either_click_opens_the_menu",
              "start_on_boot_toggles_its_mark", "open_passes_the_activation_token",
              "quit_exits_zero_and_the_icon_goes", "icon_returns_after_the_tray_restarts",
              "icon_returns_after_the_watcher_drops_it",
              "without_a_tray_a_notification_opens_the_page"],
    "plasma": ["icon_at_login_every_time", "either_click_opens_the_menu",
               "start_on_boot_toggles_its_mark", "open_passes_the_activation_token",
               "quit_exits_zero_and_the_icon_goes", "icon_returns_after_the_tray_restarts"],
}
TOOLS = {"gnome": ["gnome-shell", "dbus-daemon"],
         "plasma": ["plasmashell", "kded5", "kwin_x11", "Xvfb", "xdotool", "xwininfo",
                    "dbus-daemon"]}


def as_test_user(args):
    """Runs this script again as the test user on a copy of the bundle it can reach; returns
    its exit status."""
    user = test_user(USER)
    folder = tempfile.mkdtemp(prefix="vellomire-desktops-")
    try:
        bundle = reachable_bundle(args.bundle, folder, user)
        # The harness too: the checkout may lie where the user cannot enter.
        harness = os.path.join(folder, "harness")
        os.makedirs(harness)
        here = os.path.dirname(os.path.abspath(__file__))
        for name in ("desktops.py", "panel.py", "test_user.py"):
            shutil.copyfile(os.path.join(here, name), os.path.join(harness, name))
        os.chmod(harness, 0o755)
        argv = [sys.executable, os.path.join(harness, "desktops.py"), "--desktop", args.desktop,
                "--bundle", bundle, "--identifier", args.identifier]
        picture = os.path.join(folder, "photograph.png")
        if args.photograph:
            argv += ["--photograph", picture]
        if args.keep:
            argv.append("--keep")
        env = {"PATH": "/usr/bin:/bin", "HOME": user.pw_dir, "USER": user.pw_name,
               "LANG": "C.UTF-8"}
        status = subprocess.run(argv + [args.scenario], env=env, user=user.pw_uid,
                                group=user.pw_gid, extra_groups=[], cwd=folder).returncode
        # The picture is taken after the right click, even when a later step fails.
        if args.photograph and os.path.exists(picture):
            shutil.copyfile(picture, args.photograph)
        return status
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--desktop", choices=sorted(SCENARIOS), required=True)
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--identifier", required=True)
    parser.add_argument("--photograph", help="save the icon with its open menu here (PNG)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("scenario", nargs="?")
    args = parser.parse_args()
    args.bundle = os.path.abspath(args.bundle)
    if args.photograph:
        args.photograph = os.path.abspath(args.photograph)
    if args.scenario and args.scenario in SCENARIOS[args.desktop] and os.geteuid() == 0:
        missing = [tool for tool in TOOLS[args.desktop] if not shutil.which(tool)]
        if missing:
            print("SKIP: %s not installed (tools/install-desktop-peers installs the desktops)"
                  % ", ".join(missing))
            return SKIP
        return as_test_user(args)
    return P.run_scenario(args, SCENARIOS[args.desktop], TOOLS[args.desktop],
                          lambda workdir: Scenarios(workdir, args))


if __name__ == "__main__":
    sys.exit(main())
