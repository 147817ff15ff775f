#!/usr/bin/python3
"""The tray on a real Wayland panel: sway on its headless backend with waybar's tray, the app on
Qt's Wayland platform (from the installed bundle's own plugins).

    /usr/bin/python3 wayland_tray.py --bundle BUNDLE_DIR --identifier APP_ID SCENARIO
    /usr/bin/python3 wayland_tray.py --bundle BUNDLE_DIR --identifier APP_ID \\
        --photograph docs/tray-waybar-sway.png item_registers_and_its_menu_works

sway refuses to run as root, so when started as root everything runs as a test user
("vellomire-wayland", made when missing) on a copy of the bundle it can reach. Scenario: the item
registers with waybar's watcher, waybar draws its icon (photographed on request), the menu
waybar reads holds the four entries, and Quit chosen from it ends the app with status 0. The
headless backend has no pointer device, so the menu is driven over D-Bus as waybar drives it on
a click. Exit 0 passed, 1 failed, 77 could not run here.
"""
import argparse
import json
import os
import pwd
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import panel as P  # noqa: E402
from test_user import reachable_bundle, test_user  # noqa: E402

SKIP, Skip = P.SKIP, P.Skip
USER = "vellomire-wayland"
STARTED = "[INFO][sidecar] Vellomire server started successfully"
MENU = ["Open", "Start on Boot", "Check for Updates", "Quit"]

SWAY_CONFIG = """
output HEADLESS-1 resolution 800x140 bg #2b303b solid_color
default_border none
seat seat0 hide_cursor 100000
xwayland disable
exec waybar -c {folder}/waybar.json -s {folder}/waybar.css > {folder}/waybar.log 2>&1
"""
WAYBAR_CONFIG = {"layer": "top", "position": "top", "height": 34,
                 "modules-left": ["sway/workspaces"], "modules-right": ["tray", "clock"],
                 "tray": {"icon-size": 22, "spacing": 8}, "clock": {"format": "14:05"}}
WAYBAR_STYLE = """
* { font-family: sans-serif; font-size: 13px; }
window#waybar { background: #1e222a; color: #e6e6e6; }
#tray, #clock { padding: 0 10px; }
"""


def check(condition, message, describe=None):
    if not condition:
        raise AssertionError(message + ("\n" + describe() if describe else ""))


class Session:
    """sway (headless) with waybar, a private session bus, all as the test user."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.processes = []
        self.user = test_user(USER) if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())
        self.runtime = os.path.join(workdir, "runtime")
        os.makedirs(self.runtime)
        # The user's session writes its logs here.
        for folder in (workdir, self.runtime):
            os.chown(folder, self.user.pw_uid, self.user.pw_gid)
        os.chmod(self.runtime, 0o700)
        with open(os.path.join(workdir, "sway.conf"), "w") as f:
            f.write(SWAY_CONFIG.format(folder=workdir))
        with open(os.path.join(workdir, "waybar.json"), "w") as f:
            json.dump(WAYBAR_CONFIG, f)
        with open(os.path.join(workdir, "waybar.css"), "w") as f:
            f.write(WAYBAR_STYLE)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.user.pw_dir, "USER": self.user.pw_name,
                    "XDG_RUNTIME_DIR": self.runtime, "LANG": "C.UTF-8",
                    "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
                    "WLR_RENDERER": "pixman", "XDG_CURRENT_DESKTOP": "sway"}

    def spawn(self, argv, log, env=None):
        process = subprocess.Popen(
            argv, env=env or self.env, user=self.user.pw_uid, group=self.user.pw_gid,
            extra_groups=[], cwd=self.workdir, stdin=subprocess.DEVNULL,
            stdout=open(os.path.join(self.workdir, log), "wb"), stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def __enter__(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                               user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.processes.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self.spawn(["sway", "-c", os.path.join(self.workdir, "sway.conf")], "sway.log")
        P.wait_until(lambda: any(n.startswith("wayland-") and not n.endswith(".lock")
                                 for n in os.listdir(self.runtime)), "sway's socket")
        self.env["WAYLAND_DISPLAY"] = next(n for n in os.listdir(self.runtime)
                                           if n.startswith("wayland-") and not n.endswith(".lock"))
        return self

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            P.stop_process(process)
        return False

    def as_user(self, argv, **kwargs):
        return subprocess.run(argv, env=self.env, user=self.user.pw_uid, group=self.user.pw_gid,
                              extra_groups=[], capture_output=True, text=True, **kwargs)

    def bus_call(self, *args):
        """gdbus call on the session bus, as the user; its output."""
        done = self.as_user(["gdbus", "call", "--session"] + list(args), timeout=30)
        return done.stdout if done.returncode == 0 else None

    def log(self, name):
        try:
            with open(os.path.join(self.workdir, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Scenarios:
    def __init__(self, workdir, args):
        for tool in ("sway", "waybar", "dbus-daemon", "gdbus"):
            if not shutil.which(tool):
                raise Skip("%s is not installed (tools/install-deps installs sway, waybar and grim)"
                           % tool)
        if args.photograph and not shutil.which("grim"):
            raise Skip("grim is not installed")
        self.workdir = workdir
        self.args = args

    def item_registers_and_its_menu_works(self):
        with Session(self.workdir) as session:
            env = dict(session.env)
            home = os.path.join(self.workdir, "home")
            os.makedirs(home)
            os.chown(home, session.user.pw_uid, session.user.pw_gid)
            env.update({"HOME": home, "XDG_CONFIG_HOME": home + "/config",
                        "XDG_STATE_HOME": home + "/state", "XDG_DATA_HOME": home + "/data"})
            env.pop("WLR_BACKENDS")
            bundle = reachable_bundle(self.args.bundle, os.path.join(self.workdir, "installed"),
                                      session.user)
            app = session.spawn([os.path.join(bundle, "vellomire-desktop")], "app.log", env=env)

            def describe():
                return "\n".join("--- %s\n%s" % (n, session.log(n))
                                 for n in ("app.log", "sway.log", "waybar.log"))

            items = []

            def registered():
                out = session.bus_call("--dest", "org.kde.StatusNotifierWatcher",
                                       "--object-path", "/StatusNotifierWatcher", "--method",
                                       "org.freedesktop.DBus.Properties.Get",
                                       "org.kde.StatusNotifierWatcher",
                                       "RegisteredStatusNotifierItems")
                if out and "'" in out:
                    items[:] = [v for v in out.split("'")[1::2]]
                return bool(items)
            try:
                P.wait_until(registered, "the item to register with waybar")
            except P.HarnessError:
                raise AssertionError("no item registered with waybar\n" + describe())
            check(app.poll() is None, "the app ended", describe)
            service, _, path = items[0].partition("/")
            path = "/" + path if path else "/StatusNotifierItem"
            menu_path = session.bus_call("--dest", service, "--object-path", path, "--method",
                                         "org.freedesktop.DBus.Properties.Get",
                                         "org.kde.StatusNotifierItem", "Menu")
            check(menu_path and "objectpath" in menu_path, "no menu: %r" % menu_path, describe)
            menu_path = menu_path.split("'")[1]

            # What waybar does on a click (the headless backend has no pointer device to click
            # with): ask the item's menu to get ready, read it, and send the chosen entry's event.
            session.bus_call("--dest", service, "--object-path", menu_path, "--method",
                             "com.canonical.dbusmenu.AboutToShow", "0")
            layout = session.bus_call("--dest", service, "--object-path", menu_path, "--method",
                                      "com.canonical.dbusmenu.GetLayout", "0", "@i -1", "@as []")
            check(layout is not None, "no menu layout", describe)
            labels = [part.split("'")[1] for part in layout.split("'label': <")[1:]]
            check(labels == MENU, "menu %r" % labels, describe)
            if self.args.photograph:
                time.sleep(2)  # waybar's first frame with the icon: a picture, not a check
                shot = os.path.join(self.workdir, "shot.png")
                done = session.as_user(["grim", shot])
                check(done.returncode == 0, "grim: " + done.stderr, describe)
                shutil.copyfile(shot, self.args.photograph)
            quit_id = layout.split("'label': <'Quit'>")[0].rsplit("(", 1)[1].split(",")[0]
            session.bus_call("--dest", service, "--object-path", menu_path, "--method",
                             "com.canonical.dbusmenu.Event", quit_id, "clicked", "<0>", "0")
            try:
                status = app.wait(60)
            except subprocess.TimeoutExpired:
                raise AssertionError("Quit did not end the app\n" + describe())
            check(status == 0, "exit status %r" % status, describe)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--identifier", required=True)
    parser.add_argument("--photograph", help="save the screen with the open menu here (PNG)")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("scenario", nargs="?")
    args = parser.parse_args()
    args.bundle = os.path.abspath(args.bundle)
    if args.photograph:
        args.photograph = os.path.abspath(args.photograph)
    return P.run_scenario(args, ["item_registers_and_its_menu_works"], [],
                          lambda workdir: Scenarios(workdir, args))


if __name__ == "__main__":
    sys.exit(main())
