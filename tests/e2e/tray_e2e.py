#!/usr/bin/python3
"""End-to-end tests of the tray icon and its menu, seen through a scripted desktop panel.

    /usr/bin/python3 tray_e2e.py --bundle BUNDLE_DIR --identifier APP_ID SCENARIO

Each scenario starts its own X server, session bus and (usually) panel, runs the built app from
BUNDLE_DIR in a private home, and exits 0 when it passed, 1 when it failed, 77 when it could not
run here. Without a scenario, the list of scenarios is printed. The menu offering an update is
in update_e2e.py, which runs the app against a local release server.
"""
import argparse
import http.client
import os
import time
import re
import shutil
import signal
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import panel as P  # noqa: E402

SKIP, Skip = P.SKIP, P.Skip
STARTED = "[INFO][sidecar] Vellomire server started successfully"
# Seconds a start or an end may take beside a panel that never answers (see that scenario).
HUNG_WATCHER_BOUND = 5.0
DROPPED = "[INFO][vellomire_desktop_lib] The panel dropped the tray icon; registering it again"
NOTIFIED = ("[INFO][vellomire_desktop_lib] No tray shows the icon; a desktop notification tells "
            "where the page is")
# The least time between two registrations that the app allows (its pace), less some room: the
# watcher sees the calls a little apart from when they were sent.
LEAST_REGISTRATION_GAP = 0.8

FIRST_MENU = [
    ("Open", "plain", None, True),
    ("Start on Boot", "checkmark", False, True),
    ("Check for Updates", "plain", None, True),
    ("Quit", "plain", None, True),
]
# What only the transfer module (libvellomire-transfer.so) brings: itself and its libraries.
TRANSFER_LIBRARIES = ["libvellomire-transfer", "libcurl", "libssl", "libcrypto", "libsodium",
                      "libarchive"]


def check(condition, message, app=None):
    if not condition:
        raise AssertionError(message + ("\n" + app.describe() if app else ""))


def with_autostart(menu, checked):
    return [(label, kind, checked if label == "Start on Boot" else mark, enabled)
            for label, kind, mark, enabled in menu]


def wait_for_menu(item, expected, app):
    try:
        return P.wait_until(lambda: item.visible_menu() == expected, "the menu %r" % (expected,))
    except P.HarnessError:
        raise AssertionError("menu is %r, expected %r\n%s" % (item.visible_menu(), expected,
                                                              app.describe()))


def luminance(rgb):
    def linear(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    """The contrast ratio of two colours, as accessibility guidelines measure it."""
    la, lb = sorted((luminance(a), luminance(b)))
    return (lb + 0.05) / (la + 0.05)


def server_answers(port):
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        connection.request("GET", "/")
        connection.getresponse().read()
        connection.close()
        return True
    except OSError:
        return False


def server_pid(app):
    found = re.search(r"Shutting down Vellomire server \(pid (\d+)\)\.\.\.", app.out())
    return int(found.group(1)) if found else None


def server_port(app):
    """The port the app chose for its server: 8030 unless something else holds it."""
    found = re.search(r"Starting Vellomire server sidecar on port (\d+)\.\.\.", app.out())
    check(found is not None, "no server launch logged", app)
    return int(found.group(1))


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie is gone for every purpose that matters here.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def children_of(pid):
    """The pids of a process's children, from each of its threads."""
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            found += [int(child) for child in f.read().split()]
    return found


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, stat.S_IRWXU)
    return path


def recording_browser(workdir):
    """A browser for BROWSER that writes its address and the activation variables it got, one a
    line, to the file it returns the path of (then a new file for each start: got.1, got.2)."""
    recorded = os.path.join(workdir, "browser-got")
    write_script(os.path.join(workdir, "browser"),
                 'n=1; while [ -e "%s.$n" ]; do n=$((n+1)); done\n'
                 'printf "%%s\\n" "$@" "${XDG_ACTIVATION_TOKEN-unset}" "${DESKTOP_STARTUP_ID-unset}"'
                 ' > "%s.part" && mv "%s.part" "%s.$n"\n' % (recorded, recorded, recorded, recorded))
    return os.path.join(workdir, "browser"), recorded


def browser_start(recorded, number):
    """What the browser's `number`th start got: [address, XDG_ACTIVATION_TOKEN,
    DESKTOP_STARTUP_ID], "unset" for a variable it did not get."""
    path = "%s.%d" % (recorded, number)
    P.wait_until(lambda: os.path.exists(path), "browser start %d" % number)
    with open(path) as f:
        return f.read().splitlines()


def leave(app):
    """Ends the app with SIGTERM and checks it left cleanly."""
    status = app.stop()
    check(status == 0, "app exit status %r" % status, app)


class Scenarios:
    def __init__(self, bundle, identifier, workdir):
        self.bundle = bundle
        self.identifier = identifier
        self.workdir = workdir

    def app(self, desktop, extra_env=None, name="app"):
        return P.App(self.bundle, self.identifier, self.workdir, desktop.env(), extra_env, name)

    # ------------------------------------------------------------------ scenarios

    def first_menu(self):
        """At first start: the icon, and Open, Start on Boot (unchecked), Check for Updates,
        Quit, with no separators, all enabled."""
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            item = panel.wait_for_item()
            check(item.visible_menu() == FIRST_MENU, "first menu %r" % item.visible_menu(), app)
            check(len(item.menu_layout()) == 4, "entries %r" % item.menu_layout(), app)
            props = item.properties()
            check(props["Status"] == "Active", "status %r" % props["Status"], app)
            check(props["ToolTip"][2:] == ["", ""], "tooltip %r" % props["ToolTip"], app)
            self.check_icon(item, app)
            self.check_no_transfer_libraries(app)
            leave(app)

    def check_no_transfer_libraries(self, app):
        """With its tray up and before its first update check, the app has mapped none of the
        network, signature and archive libraries: only the check opens the module that links
        them."""
        with open("/proc/%d/maps" % app.process.pid) as f:
            mapped = {line.split()[-1] for line in f if "/" in line}
        # Read after the maps: the check says so before its first transfer.
        check("Checking for updates" not in app.out(), "the first check came before the maps", app)
        check(any("libQt6Core" in path for path in mapped), "maps without Qt: %r" % sorted(mapped),
              app)
        found = sorted(path for path in mapped
                       if any(name in os.path.basename(path) for name in TRANSFER_LIBRARIES))
        check(not found, "mapped before the first check: %r" % found, app)

    def check_icon(self, item, app):
        """Panels draw the pixels as they are: the icon is a badge that reads on dark and light
        panels alike, drawn at the sizes panels use."""
        pixmaps = item.icon_pixmaps()
        sizes = sorted((w, h) for w, h, _ in pixmaps)
        check(sizes == [(s, s) for s in (16, 22, 24, 32, 48, 64)], "icon sizes %r" % sizes, app)
        for w, h, argb in pixmaps:
            check(len(argb) == w * h * 4, "icon data of %d bytes at %d" % (len(argb), w), app)
        _, _, argb = next(p for p in pixmaps if p[:2] == (22, 22))
        opaque = [tuple(argb[i + 1:i + 4]) for i in range(0, len(argb), 4) if argb[i] == 255]
        check(opaque, "no opaque pixel in the icon", app)
        disc = max(set(opaque), key=opaque.count)
        for panel in ((0x35, 0x35, 0x35), (0xe4, 0xe4, 0xe4)):
            ratio = contrast(disc, panel)
            check(ratio >= 3.0, "icon colour %r on panel %r: contrast %.2f" % (disc, panel, ratio),
                  app)
        glyph = (0xff, 0xff, 0xff)
        check(glyph in opaque and contrast(glyph, disc) >= 4.0, "no white glyph on the badge", app)

    def autostart_on_at_start(self):
        """With start at login on, the item is checked from the start."""
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            os.makedirs(os.path.dirname(app.autostart_file()))
            with open(app.autostart_file(), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Vellomire\nExec=/bin/true\n")
            item = panel.wait_for_item()
            check(item.visible_menu() == with_autostart(FIRST_MENU, True),
                  "menu %r" % item.visible_menu(), app)
            leave(app)

    def left_click_opens_the_menu(self):
        """On a status-notifier host the item is a menu (ItemIsMenu): a left click shows the
        exported menu, drawn by the host, as a right click does. A host that asks every item to
        activate first (Plasma's tray) gets an error from it, which is how it knows to show the
        menu; the app draws no window of its own for either."""
        if not shutil.which("xdotool"):
            raise Skip("xdotool is not installed")
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            item = panel.wait_for_item()
            props = item.properties()
            check(props["ItemIsMenu"] is True, "item is not a menu: %r" % props, app)
            check(props["Menu"] != "/", "no exported menu", app)
            check(item.left_click() == FIRST_MENU, "left click showed %r" % item.left_click(), app)
            shown = item.left_click(asks_activate_first=True)
            check(shown == FIRST_MENU, "left click on a host that activates first showed %r"
                  % (shown,), app)
            try:
                P.call(item.proxy.Activate, P.dbus.Int32(700), P.dbus.Int32(10),
                       dbus_interface=P.ITEM_IFACE)
                check(False, "Activate succeeded on an item that is a menu", app)
            except P.dbus.exceptions.DBusException as error:
                check(error.get_dbus_name() == "org.freedesktop.DBus.Error.NotSupported",
                      "Activate failed with %s" % error.get_dbus_name(), app)
            # Once the app answered a later call too, any window it made is on the X server.
            item.properties()
            check(desktop.windows("vellomire-desktop") == [], "the app showed a window", app)
            leave(app)

    def activate_fails_while_the_menu_works(self):
        """Beside the failing Activate, all else a host asks works: its menu is read and its
        items chosen, and ContextMenu (for hosts that draw no menus) pops the app's own."""
        if not shutil.which("xdotool"):
            raise Skip("xdotool is not installed")
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            item = panel.wait_for_item()
            check(item.left_click(asks_activate_first=True) == FIRST_MENU, "no menu shown", app)
            item.click("Start on Boot")
            wait_for_menu(item, with_autostart(FIRST_MENU, True), app)
            check(item.left_click(asks_activate_first=True) == with_autostart(FIRST_MENU, True),
                  "menu after the toggle", app)
            P.call(item.proxy.ContextMenu, P.dbus.Int32(700), P.dbus.Int32(10),
                   dbus_interface=P.ITEM_IFACE)
            P.wait_until(lambda: desktop.windows("vellomire-desktop"), "the app's own menu")
            item.click("Quit")
            status = app.wait_for_exit()
            check(status == 0, "exit status %r" % status, app)

    def watcher_forgets_the_item_and_it_registers_again(self):
        """A watcher that drops the item and says so (GNOME's extension does, for an item that
        registers while the shell starts) gets it again, as often as it drops it, never faster
        than the app's pace; the app logs the loss once. The menu works afterwards."""
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            item = panel.wait_for_item()
            for _ in range(3):
                registered = panel.watcher.items[0]
                panel.watcher.forget(registered)
                P.wait_until(lambda: panel.watcher.items, "the item to register again")
                check(panel.watcher.items == [registered], "items %r" % panel.watcher.items, app)
            times = [at for at, _ in panel.watcher.registrations]
            check(len(times) == 4, "registrations %r" % panel.watcher.registrations, app)
            gaps = [b - a for a, b in zip(times, times[1:])]
            check(min(gaps) >= LEAST_REGISTRATION_GAP, "registrations %r s apart" % gaps, app)
            wait_for_menu(item, FIRST_MENU, app)
            check(app.out().count(DROPPED) == 1, "the loss logged %d times" %
                  app.out().count(DROPPED), app)
            item.click("Quit")
            status = app.wait_for_exit()
            check(status == 0, "exit status %r" % status, app)

    def panel_restarts_and_gets_the_item_again(self):
        """A panel that ends and starts again (a new watcher) shows the item again."""
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            panel.wait_for_item()
            panel.close()
            app.wait_for_output(DROPPED)
            panel = desktop.start_panel()
            item = panel.wait_for_item()
            wait_for_menu(item, FIRST_MENU, app)
            item.click("Quit")
            status = app.wait_for_exit()
            check(status == 0, "exit status %r" % status, app)

    def open_passes_the_activation_token_once(self):
        """The token a host hands the item (ProvideXdgActivationToken) goes to the next program
        Open starts, as XDG_ACTIVATION_TOKEN and, on X11, DESKTOP_STARTUP_ID; the start after it
        gets none."""
        if not shutil.which("xdg-open"):
            raise Skip("xdg-open is not installed")
        browser, recorded = recording_browser(self.workdir)
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop, {"BROWSER": browser, "XDG_ACTIVATION_TOKEN": "app-start",
                                     "DESKTOP_STARTUP_ID": "app-start_TIME1"})
            item = panel.wait_for_item()
            app.wait_for_output(STARTED)
            address = "http://127.0.0.1:%d" % server_port(app)
            P.call(item.proxy.ProvideXdgActivationToken, "plasma-1", dbus_interface=P.ITEM_IFACE)
            P.call(item.proxy.ProvideXdgActivationToken, "plasma-2_TIME99",
                   dbus_interface=P.ITEM_IFACE)
            item.click("Open")
            got = browser_start(recorded, 1)
            check(got == [address, "plasma-2_TIME99", "plasma-2_TIME99"], "browser got %r" % got,
                  app)
            item.click("Open")
            got = browser_start(recorded, 2)
            check(got == [address, "unset", "unset"], "second start got %r" % got, app)
            check("plasma-" not in app.out(), "a token was logged", app)
            leave(app)

    def xembed_left_click_opens_the_menu(self):
        """On tint2, a real panel with an XEmbed tray only, the icon docks and a left click on
        it opens the app's menu."""
        if not shutil.which("xdotool"):
            raise Skip("xdotool is not installed")
        with P.Desktop(self.workdir) as desktop:
            if desktop.start_tint2() is None:
                raise Skip("tint2 is not installed")
            app = self.app(desktop)
            icon = P.wait_until(lambda: desktop.windows("vellomire-desktop", only_visible=False),
                                "the icon to dock in the tray")[0]
            P.wait_until(lambda: icon in desktop.windows("vellomire-desktop"),
                         "the docked icon to be shown")
            desktop.click_window(icon)
            P.wait_until(lambda: set(desktop.windows("vellomire-desktop")) - {icon},
                         "the menu to be shown")
            leave(app)

    def xembed_icon_docks_again_after_the_tray_restarts(self):
        """tint2 ends and starts again: the icon docks in the new tray, and its click opens the
        menu."""
        if not shutil.which("xdotool"):
            raise Skip("xdotool is not installed")
        with P.Desktop(self.workdir) as desktop:
            tint2 = desktop.start_tint2()
            if tint2 is None:
                raise Skip("tint2 is not installed")
            app = self.app(desktop)

            def docked_icon():
                return next((w for w in desktop.windows("vellomire-desktop")
                             if desktop.docked_in(w, "tint2")), None)
            P.wait_until(docked_icon, "the icon to dock in the tray")
            P.stop_process(tint2)
            P.wait_until(lambda: docked_icon() is None, "the icon to leave the ended tray")
            desktop.start_tint2()
            icon = P.wait_until(docked_icon, "the icon to dock in the new tray")
            desktop.click_window(icon)
            P.wait_until(lambda: set(desktop.windows("vellomire-desktop")) - {icon},
                         "the menu to be shown")
            leave(app)

    def no_tray_host_sends_one_notification(self):
        """With neither a status-notifier host nor an XEmbed tray, a desktop notification says
        that the app runs and where its page is; its action opens the page as the menu's Open
        does. A panel that comes later shows the icon as always."""
        if not shutil.which("xdg-open"):
            raise Skip("xdg-open is not installed")
        browser, recorded = recording_browser(self.workdir)
        with P.Desktop(self.workdir) as desktop:
            notifications = desktop.start_notifications()
            app = self.app(desktop, {"BROWSER": browser})
            shown = notifications.wait_for_notification()
            address = "http://127.0.0.1:%d" % server_port(app)
            check(shown["app_name"] == "Vellomire", "notification %r" % shown, app)
            check(shown["summary"] == "Vellomire is running", "notification %r" % shown, app)
            for words in (address, "no tray icons", "AppIndicator"):
                check(words in shown["body"], "%r not in %r" % (words, shown["body"]), app)
            actions = dict(zip(shown["actions"][::2], shown["actions"][1::2]))
            check(actions.get("open") == "Open", "actions %r" % shown["actions"], app)
            check(shown["hints"].get("desktop-entry") == self.identifier, "hints %r"
                  % shown["hints"], app)
            app.wait_for_output(NOTIFIED)

            notifications.invoke(shown["id"], "open", token="shell-token-5")
            got = browser_start(recorded, 1)
            check(got == [address, "shell-token-5", "shell-token-5"], "browser got %r" % got, app)

            panel = desktop.start_panel()
            item = panel.wait_for_item()
            wait_for_menu(item, FIRST_MENU, app)
            check(len(notifications.shown) == 1, "notifications %r" % notifications.shown, app)
            leave(app)

    def headless_sends_no_notification(self):
        """Without a display nobody would see a notification: none is sent, also once the time
        to send one has passed."""
        with P.Desktop(self.workdir) as desktop:
            notifications = desktop.start_notifications()
            app = P.App(self.bundle, self.identifier, self.workdir,
                        {"DBUS_SESSION_BUS_ADDRESS": desktop.bus_address})
            app.wait_for_output("No display available")
            app.wait_for_output(STARTED)
            # Beyond the time a run with a display waits before it tells the user.
            P.pump(12.0)
            check(notifications.shown == [], "notifications %r" % notifications.shown, app)
            leave(app)

    def hung_watcher_never_holds_the_app(self):
        """A panel that owns the status-notifier watcher's name and never answers holds neither
        the start nor the end. A call that waited for its answer would hold either for the bus's
        reply timeout, 25 s; the bound of 5 s is far below that and far above what a loaded
        machine adds to a start or an end."""
        with P.Desktop(self.workdir) as desktop:
            desktop.start_hung_watcher()
            started = time.monotonic()
            app = self.app(desktop)
            P.wait_until(lambda: STARTED in app.out() or app.process.poll() is not None,
                         "the server to start", 10)
            port = server_port(app)
            P.wait_until(lambda: server_answers(port), "the server to answer", 10)
            took = time.monotonic() - started
            check(took <= HUNG_WATCHER_BOUND, "the server answered %.2f s after the start" % took, app)

            asked = time.monotonic()
            app.process.send_signal(signal.SIGTERM)
            status = app.wait_for_exit(10)
            took = time.monotonic() - asked
            check(status == 0, "exit status %r" % status, app)
            check(took <= HUNG_WATCHER_BOUND, "SIGTERM took %.2f s to end the app" % took, app)

    def hung_watcher_then_a_working_panel(self):
        """After a hung panel, the icon appears once a working panel takes the watcher's name,
        with its menu, and Quit works."""
        with P.Desktop(self.workdir) as desktop:
            hung = desktop.start_hung_watcher()
            app = self.app(desktop)
            app.wait_for_output(STARTED)
            P.stop_process(hung)
            panel = desktop.start_panel()
            item = panel.wait_for_item()
            wait_for_menu(item, FIRST_MENU, app)
            self.check_icon(item, app)
            item.click("Quit")
            status = app.wait_for_exit()
            check(status == 0, "exit status %r" % status, app)

    def start_on_boot_twice(self):
        """Choosing Start on Boot writes the autostart entry and checks the item; choosing it
        again removes both."""
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            item = panel.wait_for_item()
            wait_for_menu(item, FIRST_MENU, app)
            entry = app.autostart_file()

            item.click("Start on Boot")
            wait_for_menu(item, with_autostart(FIRST_MENU, True), app)
            check(os.path.exists(entry), "no autostart entry at " + entry, app)
            with open(entry) as f:
                text = f.read()
            executable = os.path.join(self.bundle, "vellomire-desktop")
            icon = os.path.join(self.bundle, "icons", "128x128.png")
            check(text == "[Desktop Entry]\nType=Application\nName=Vellomire\n"
                  "Comment=Keeps the Vellomire server running and opens its web interface\n"
                  "Icon=%s\nTryExec=%s\nExec=\"%s\"\n" % (icon, executable, executable),
                  "entry text %r" % text, app)
            check(os.path.isfile(icon), "no icon at " + icon, app)

            item.click("Start on Boot")
            wait_for_menu(item, FIRST_MENU, app)
            check(not os.path.exists(entry), "autostart entry left at " + entry, app)
            check("[ERROR]" not in app.out(), "errors logged", app)
            leave(app)

    def start_on_boot_failure(self):
        """An autostart folder that cannot be made: the error is logged with the system's
        reason, and the mark stays off, as start at login is (Qt's own flip of the mark on a
        click is taken back)."""
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            folder = os.path.dirname(app.autostart_file())
            os.makedirs(os.path.dirname(folder))
            with open(folder, "w") as f:
                f.write("a file where the autostart folder belongs")
            item = panel.wait_for_item()
            wait_for_menu(item, FIRST_MENU, app)
            item.click("Start on Boot")
            expected = ("[ERROR][vellomire_desktop_lib] Failed to toggle autostart: Failed to create %s: "
                        "Not a directory (os error 20)\n" % folder)
            P.wait_until(lambda: expected in app.out(), "the error record")
            wait_for_menu(item, FIRST_MENU, app)
            leave(app)

    def open_hands_the_address_to_the_browser(self):
        """Open hands http://127.0.0.1:8030 (or the port the server got, when another program
        holds 8030) to the default browser: xdg-open, which honours BROWSER outside a desktop
        session."""
        if not shutil.which("xdg-open"):
            raise Skip("xdg-open is not installed")
        recorded = os.path.join(self.workdir, "browser-got")
        browser = write_script(os.path.join(self.workdir, "browser"),
                               'printf "%%s\\n" "$@" > "%s.part" && mv "%s.part" "%s"\n'
                               % (recorded, recorded, recorded))
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop, {"BROWSER": browser})
            item = panel.wait_for_item()
            app.wait_for_output(STARTED)
            port = server_port(app)
            if port != 8030:
                print("note: port 8030 was taken; the server got %d" % port)
            item.click("Open")
            P.wait_until(lambda: os.path.exists(recorded), "the browser to be started")
            with open(recorded) as f:
                got = f.read()
            check(got == "http://127.0.0.1:%d\n" % port, "browser got %r" % got, app)
            leave(app)

    def open_in_chromium(self):
        """The address Open hands over shows the server's page in a real (headless) browser."""
        chromium = next((shutil.which(n) for n in ("chromium", "chromium-browser", "google-chrome")
                         if shutil.which(n)), None)
        if not chromium:
            raise Skip("Chromium is not installed")
        page = os.path.join(self.workdir, "page.html")
        browser = write_script(
            os.path.join(self.workdir, "browser"),
            '"%s" --headless --no-sandbox --disable-gpu --user-data-dir="%s" --dump-dom "$1" '
            '> "%s.part" 2>/dev/null && mv "%s.part" "%s"\n'
            % (chromium, os.path.join(self.workdir, "chromium"), page, page, page))
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop, {"BROWSER": browser})
            item = panel.wait_for_item()
            app.wait_for_output(STARTED)
            app.wait_for_output("Vellomire server listening on http://127.0.0.1:%d" % server_port(app))
            item.click("Open")
            P.wait_until(lambda: os.path.exists(page), "the browser to dump the page", 120)
            with open(page) as f:
                html = f.read()
            check("Vellomire" in html and str(server_port(app)) in html, "page %r" % html[:2000], app)
            leave(app)

    def quit_stops_the_server_and_exits_zero(self):
        """Quit stops the server first; then the app exits with status 0."""
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            item = panel.wait_for_item()
            app.wait_for_output(STARTED)
            item.click("Quit")
            status = app.wait_for_exit()
            check(status == 0, "exit status %r" % status, app)
            out = app.out()
            pid = server_pid(app)
            check(pid is not None, "no server stop logged", app)
            check("[INFO][sidecar] Vellomire server stopped" in out, "server stop not logged", app)
            check("Restarting in 2 seconds" not in out, "server was restarted", app)
            # Stopped once, by Quit: the exit path found the slot empty.
            check(out.count("Shutting down Vellomire server") == 1, "stopped more than once", app)
            P.wait_until(lambda: process_gone(pid), "server %d to be gone" % pid)

    def late_panel(self):
        """A panel that appears after the app started still gets the icon; meanwhile the app
        runs without one and supervises its server."""
        self._late_panel(host_first=True)

    def late_panel_host_registers_after_watcher(self):
        """As late_panel, with a panel whose watcher is on the bus before its host registers."""
        self._late_panel(host_first=False)

    def _late_panel(self, host_first):
        with P.Desktop(self.workdir) as desktop:
            app = self.app(desktop)
            app.wait_for_output(STARTED)
            P.pump(1.0)
            check(app.process.poll() is None, "app ended without a panel", app)
            panel = desktop.start_panel(host_registered=host_first)
            if not host_first:
                P.pump(1.0)
                check(not panel.watcher.items, "item registered before any host", app)
                panel.watcher.announce_host()
            item = panel.wait_for_item()
            wait_for_menu(item, FIRST_MENU, app)
            self.check_icon(item, app)
            item.click("Quit")
            status = app.wait_for_exit()
            check(status == 0, "exit status %r" % status, app)

    # ---------------------------------------- the installed bundle's libraries (lib/, RPATH)

    def foreign_libraries_in_ld_library_path(self):
        """The installed bundle loads its own Qt whatever LD_LIBRARY_PATH names first: here a
        folder of broken files under Qt's names. The tray comes up, and the server inherits
        LD_LIBRARY_PATH as the user set it."""
        if not os.path.isdir(os.path.join(self.bundle, "lib")):
            raise Skip("not an installed bundle (no lib/)")
        hostile = os.path.join(self.workdir, "hostile-lib")
        os.makedirs(hostile)
        with open(os.path.join(hostile, "libQt6Core.so.6"), "wb"):
            pass  # empty
        with open(os.path.join(hostile, "libQt6Gui.so.6"), "wb") as f:
            f.write(b"\x7fELF\x02\x01\x01" + b"\0" * 57)  # an ELF header with nothing behind
        shutil.copy("/bin/true", os.path.join(hostile, "libQt6Widgets.so.6"))  # a program
        shutil.copy("/bin/true", os.path.join(hostile, "libQt6DBus.so.6"))
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop, {"LD_LIBRARY_PATH": hostile})
            item = panel.wait_for_item()
            wait_for_menu(item, FIRST_MENU, app)
            app.wait_for_output(STARTED)
            with open("/proc/%d/maps" % app.process.pid) as f:
                mapped = {line.split()[-1] for line in f if "/" in line}
            qt = sorted(path for path in mapped if "libQt6" in os.path.basename(path))
            check(qt, "no Qt mapped: %r" % sorted(mapped), app)
            lib = os.path.realpath(os.path.join(self.bundle, "lib"))
            check(all(os.path.dirname(os.path.realpath(path)) == lib for path in qt),
                  "Qt from outside the bundle: %r" % qt, app)
            check("Running without a tray icon" not in app.out(), "ran without the tray", app)
            server = children_of(app.process.pid)
            check(len(server) == 1, "servers %r" % server, app)
            with open("/proc/%d/environ" % server[0], "rb") as f:
                entries = f.read().split(b"\0")
            environ = dict(entry.split(b"=", 1) for entry in entries if b"=" in entry)
            check(environ.get(b"LD_LIBRARY_PATH") == hostile.encode(),
                  "the server's LD_LIBRARY_PATH: %r" % environ.get(b"LD_LIBRARY_PATH"), app)
            leave(app)

    def unloadable_shell_module_runs_headless(self):
        """A shell module that cannot be loaded takes the tray icon away, not the server: with a
        display, the app says why in one warning and supervises its server without Qt."""
        bundle = os.path.join(self.workdir, "bundle")
        shutil.copytree(self.bundle, bundle, symlinks=True)
        modules = [name for name in os.listdir(bundle) if "shell" in name and name.endswith(".so")]
        check(len(modules) == 1, "shell modules %r" % modules)
        with open(os.path.join(bundle, modules[0]), "wb") as f:
            f.write(b"not a library\n")
        with P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = P.App(bundle, self.identifier, self.workdir, desktop.env())
            app.wait_for_output(STARTED)
            out = app.out()
            why = ("[WARN][vellomire_desktop_lib] Running without a tray icon: "
                   "cannot load the shell: ")
            check(out.count(why) == 1, "no single warning saying why", app)
            check(modules[0] in out.split(why, 1)[1].split("\n", 1)[0], "the module unnamed", app)
            check("No display available" not in out, "taken for a run without a display", app)
            check(not panel.watcher.items, "an item registered", app)
            leave(app)


def scenario_names():
    return sorted(n for n in vars(Scenarios)
                  if not n.startswith("_") and n not in ("app", "check_icon"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--identifier", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("scenario", nargs="?")
    args = parser.parse_args()
    return P.run_scenario(args, scenario_names(), ("Xvfb", "dbus-daemon"),
                          lambda workdir: Scenarios(os.path.abspath(args.bundle), args.identifier, workdir))


if __name__ == "__main__":
    sys.exit(main())
