"""A desktop panel for end-to-end tests of the tray: an X server (Xvfb), a private D-Bus
session bus, and a panel that hosts status-notifier items and reads their menus the way desktop
panels do (org.kde.StatusNotifierWatcher, org.kde.StatusNotifierItem, com.canonical.dbusmenu).

Runs under the system Python (/usr/bin/python3) with python3-dbus and python3-gi. Everything is
single-threaded: waits pump the GLib main context, and calls to the app are made asynchronously
so that the app may call the panel while the panel waits for the app.
"""
import ctypes
import ctypes.util
import os
import shutil
import signal
import subprocess
import sys
import traceback
import tempfile
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
INTROSPECT_IFACE = "org.freedesktop.DBus.Introspectable"

# Generous: the machine may be loaded; nothing here measures speed.
TIMEOUT = 60.0


class HarnessError(AssertionError):
    pass


def pump(seconds=0.05):
    """Runs the GLib main context for about `seconds`."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.01)
    while context.pending():
        context.iteration(False)


def wait_until(predicate, what, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise HarnessError("timed out waiting for " + what)
        pump(0.05)


def call(method, *args, timeout=TIMEOUT, **kwargs):
    """Calls a D-Bus method without blocking the main context, and returns its reply."""
    outcome = {}
    method(*args,
           reply_handler=lambda *reply: outcome.setdefault("reply", reply),
           error_handler=lambda error: outcome.setdefault("error", error),
           timeout=timeout, **kwargs)
    wait_until(lambda: outcome, "a reply from " + getattr(method, "_method_name", "D-Bus"), timeout)
    if "error" in outcome:
        raise outcome["error"]
    reply = outcome["reply"]
    return reply[0] if len(reply) == 1 else reply


# ---------------------------------------------------------------- processes of the desktop


class Desktop:
    """Xvfb and a private session bus, both ended with the object."""

    def __init__(self, workdir, screen="1024x768x24", framebuffer=False, abstract_only=False):
        """`framebuffer`: Xvfb keeps its screen in workdir/Xvfb_screen0 (XWD), for reading
        pixels. `abstract_only`: the server listens on its abstract socket only, as a user who
        may not write /tmp/.X11-unix (made by root without the sticky mode for all) needs."""
        self.workdir = workdir
        self.screen = screen
        self.framebuffer = framebuffer
        self.abstract_only = abstract_only
        self.processes = []
        self.display = None
        self.bus_address = None
        self.bus = None
        self.panels = []

    def __enter__(self):
        self.start_x()
        self._start_bus()
        return self

    def __exit__(self, *exc):
        for panel in self.panels:
            panel.close()
        if self.bus is not None:
            self.bus.close()
        for process in reversed(self.processes):
            stop_process(process)
        return False

    def start_x(self):
        read_fd, write_fd = os.pipe()
        # -noreset: left to itself Xvfb resets whenever its last client leaves, and a connection
        # made during the reset fails. In a desktop session the window manager keeps the server
        # from ever resetting; here the app may be the only client, and a restart that connects
        # while the process it replaces lets go would find no display.
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen, "-nolisten", "tcp",
             "-noreset"] + (["-fbdir", self.workdir] if self.framebuffer else []) +
            (["-nolisten", "unix"] if self.abstract_only else []),
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.workdir, "xvfb.log"), "wb"))
        os.close(write_fd)
        self.processes.append(xvfb)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise HarnessError("Xvfb did not start; see xvfb.log")
                number += chunk
        self.display = ":" + number.decode().strip()

    def _start_bus(self):
        # A session bus that starts no services: what the scenario runs is all there is, whatever
        # this machine could start on demand (a desktop's notification server, say).
        config = os.path.join(self.workdir, "session-bus.conf")
        with open(config, "w") as f:
            f.write(SESSION_BUS_CONFIG)
        bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                "--print-address"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.processes.append(bus)
        self.bus_address = bus.stdout.readline().decode().strip()
        if not self.bus_address:
            raise HarnessError("dbus-daemon did not start")
        self.bus = dbus.bus.BusConnection(self.bus_address)

    def env(self):
        return {"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address}

    def start_panel(self, host_registered=True):
        panel = Panel(self.bus, host_registered)
        self.panels.append(panel)
        return panel

    def start_notifications(self):
        """A desktop's notification server (org.freedesktop.Notifications) on the session bus."""
        server = NotificationServer(self.bus)
        self.panels.append(server)
        return server

    def start_hung_watcher(self):
        """A process that owns org.kde.StatusNotifierWatcher and never answers a call: a panel
        that hangs. Ended (and the name freed) by stop_process or with the desktop."""
        process = subprocess.Popen(
            [sys.executable, "-c", HUNG_WATCHER, self.bus_address], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.processes.append(process)
        if process.stdout.readline().strip() != b"owned":
            raise HarnessError("the hung watcher could not own its name")
        return process

    def start_tint2(self):
        """tint2, a real panel whose system tray is XEmbed only, along the top of the screen.
        Returns None when tint2 is not installed."""
        if not shutil.which("tint2"):
            return None
        config = os.path.join(self.workdir, "tint2rc")
        with open(config, "w") as f:
            f.write(TINT2_CONFIG)
        process = subprocess.Popen(
            ["tint2", "-c", config], env=dict(os.environ, **self.env()),
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.workdir, "tint2.log"), "wb"))
        self.processes.append(process)
        wait_until(lambda: self.windows("tint2"), "tint2 to show its panel")
        return process

    def windows(self, classname, only_visible=True):
        """X windows of this class name (xdotool), as a list of ids."""
        found = subprocess.run(
            ["xdotool", "search"] + (["--onlyvisible"] if only_visible else []) +
            ["--classname", classname],
            env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True)
        return found.stdout.split()

    def ancestors(self, window):
        """The X windows above `window`, nearest first, up to the root (libX11's XQueryTree)."""
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XQueryTree.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
            ctypes.POINTER(ctypes.c_uint)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(self.display.encode())
        if not display:
            raise HarnessError("cannot open display " + self.display)
        found = []
        try:
            current = int(window)
            while True:
                root, parent = ctypes.c_ulong(), ctypes.c_ulong()
                children, count = ctypes.c_void_p(), ctypes.c_uint()
                if not x11.XQueryTree(display, current, ctypes.byref(root), ctypes.byref(parent),
                                      ctypes.byref(children), ctypes.byref(count)):
                    return found
                if children.value:
                    x11.XFree(children)
                if not parent.value or parent.value == root.value:
                    return found
                found.append(parent.value)
                current = parent.value
        finally:
            x11.XCloseDisplay(display)

    def docked_in(self, window, classname):
        """Whether `window` lies inside a window of that class (a panel's tray)."""
        theirs = {int(w) for w in self.windows(classname, only_visible=False)}
        return any(a in theirs for a in self.ancestors(window))

    def click_window(self, window, button=1):
        """Moves the pointer to the middle of the window and clicks there."""
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                                  env=dict(os.environ, DISPLAY=self.display),
                                  capture_output=True, text=True, check=True).stdout
        values = dict(line.split("=", 1) for line in geometry.split())
        x = int(values["X"]) + int(values["WIDTH"]) // 2
        y = int(values["Y"]) + int(values["HEIGHT"]) // 2
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)],
                       env=dict(os.environ, DISPLAY=self.display), check=True)


SESSION_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# Owns the watcher's name, says so, and then never reads the bus again.
HUNG_WATCHER = """
import signal, sys
import dbus
bus = dbus.bus.BusConnection(sys.argv[1])
if bus.request_name("org.kde.StatusNotifierWatcher", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != 1:
    sys.exit(1)
print("owned", flush=True)
while True:
    signal.pause()
"""

# A light panel along the top: the clock and the system tray.
TINT2_CONFIG = """panel_items = SC
panel_position = top center horizontal
panel_size = 100% 32
panel_background_id = 1
background_color = #e4e4e4 100
systray_padding = 6 0 8
systray_icon_size = 22
time1_format = %H:%M
clock_font_color = #202020 100
"""


def stop_process(process, grace=10.0):
    if process.poll() is not None:
        return process.returncode
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


# ---------------------------------------------------------------- the panel


WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="values" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml_data" type="s" direction="out"/></method>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    """org.kde.StatusNotifierWatcher with its properties declared in its introspection data,
    which is how the app's toolkit finds out whether a tray host exists."""

    def __init__(self, bus, host_registered):
        super().__init__(bus, WATCHER_PATH)
        self.items = []  # (bus name, object path), in the order they registered
        self.host_registered = host_registered
        # (monotonic time, service as given) of every registration call, repeats included
        self.registrations = []

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(
                ["%s%s" % item for item in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.host_registered),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(INTROSPECT_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._properties()[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties()

    @dbus.service.method(PROPS_IFACE, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        raise dbus.exceptions.DBusException("read-only property",
                                            name="org.freedesktop.DBus.Error.PropertyReadOnly")

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.registrations.append((time.monotonic(), str(service)))
        # Items name either their bus name or (as some toolkits do) only their object path.
        if service.startswith("/"):
            item = (sender, service)
        else:
            item = (service, "/StatusNotifierItem")
        if item not in self.items:
            self.items.append(item)
            self.StatusNotifierItemRegistered("%s%s" % item)

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.announce_host()

    def announce_host(self):
        if not self.host_registered:
            self.host_registered = True
            self.StatusNotifierHostRegistered()
            self.PropertiesChanged(WATCHER_IFACE, {"IsStatusNotifierHostRegistered": True}, [])

    def forget(self, item):
        """Drops a registered item and says so, as a watcher does that could not read an item
        (or as a panel does that lost it)."""
        self.items.remove(item)
        self.StatusNotifierItemUnregistered("%s%s" % item)

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass


class Panel:
    """Owns the watcher name and plays the host that shows the items."""

    def __init__(self, bus, host_registered=True):
        self.bus = bus
        self.watcher = Watcher(bus, host_registered)
        self.names = [WATCHER_NAME, "org.kde.StatusNotifierHost-%d" % os.getpid()]
        for name in self.names:
            reply = bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
            if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
                raise HarnessError("could not own " + name)
        pump(0.1)

    def close(self):
        """The panel goes away: names released, watcher object removed."""
        if not self.names:
            return
        for name in self.names:
            try:
                self.bus.release_name(name)
            except dbus.exceptions.DBusException:
                pass
        self.watcher.remove_from_connection()
        self.names = []

    def wait_for_item(self, timeout=TIMEOUT):
        wait_until(lambda: self.watcher.items, "a status-notifier item to register", timeout)
        service, path = self.watcher.items[0]
        return Item(self.bus, service, path)


def plain(value):
    """D-Bus values as plain Python values."""
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, dbus.Dictionary):
        return {plain(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        if isinstance(value, dbus.Array) and value.signature == "y":
            return bytes(value)
        return [plain(v) for v in value]
    return value


class Item:
    """A status-notifier item as a panel sees it: properties, icon and menu."""

    def __init__(self, bus, service, path):
        self.bus = bus
        self.service = service
        self.path = path
        self.proxy = bus.get_object(service, path, introspect=False)

    def properties(self):
        props = call(self.proxy.GetAll, ITEM_IFACE, dbus_interface=PROPS_IFACE)
        return plain(props)

    def icon_pixmaps(self):
        """The item's icon images as (width, height, ARGB32 bytes in network order)."""
        props = self.properties()
        return [(w, h, data) for w, h, data in props.get("IconPixmap", [])]

    def _menu(self):
        menu_path = self.properties()["Menu"]
        return self.bus.get_object(self.service, menu_path, introspect=False)

    def menu_layout(self):
        """The top-level menu entries, each a dict of the item's properties plus its "id".

        An item may announce itself a moment before its menu is on the bus; like a panel that
        reads the menu again on the next signal, this asks again until it is there."""
        outcome = []

        def read():
            try:
                outcome.append(self._read_layout())
                return True
            except dbus.exceptions.DBusException as error:
                if error.get_dbus_name() != "org.freedesktop.DBus.Error.UnknownObject":
                    raise
                return False
        wait_until(read, "the item's menu to be on the bus")
        return outcome[-1]

    def _read_layout(self):
        menu = self._menu()
        call(menu.AboutToShow, dbus.Int32(0), dbus_interface=MENU_IFACE)
        _revision, layout = call(menu.GetLayout, dbus.Int32(0), dbus.Int32(-1),
                                 dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
        _root_id, _root_props, children = layout
        entries = []
        for child in children:
            child_id, props, _grandchildren = child
            entry = plain(props)
            entry["id"] = int(child_id)
            entries.append(entry)
        return entries

    def left_click(self, asks_activate_first=False):
        """What a host does on a left click. Most hosts (Xfce, waybar, GNOME's extension) show
        the exported menu of an item that is a menu (ItemIsMenu), drawn by the host, and ask any
        other item to activate. Others (`asks_activate_first`, as Plasma's tray does) ask every
        item to activate, and show its menu when that call fails. Returns the shown menu, or
        None when the item took the activation."""
        props = self.properties()
        has_menu = props.get("Menu", "/") != "/"
        if not asks_activate_first and props.get("ItemIsMenu") and has_menu:
            return self.visible_menu()
        try:
            call(self.proxy.Activate, dbus.Int32(700), dbus.Int32(10), dbus_interface=ITEM_IFACE)
        except dbus.exceptions.DBusException:
            if asks_activate_first and has_menu:
                return self.visible_menu()
            raise
        return None

    def visible_menu(self):
        """What a person sees: (label, kind, checked, enabled) per shown entry."""
        shown = []
        for entry in self.menu_layout():
            if not entry.get("visible", True):
                continue
            if entry.get("type") == "separator":
                shown.append(("-", "separator", None, True))
                continue
            toggle = entry.get("toggle-type", "")
            checked = bool(entry.get("toggle-state", 0) == 1) if toggle else None
            shown.append((entry.get("label", ""), toggle or "plain", checked,
                          entry.get("enabled", True)))
        return shown

    def click(self, label):
        """Chooses the entry with this label, as a panel does on a click."""
        menu = self._menu()
        for entry in self.menu_layout():
            if entry.get("label") == label:
                try:
                    call(menu.Event, dbus.Int32(entry["id"]), "clicked",
                         dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time()) & 0xffffffff),
                         dbus_interface=MENU_IFACE, signature="isvu")
                except dbus.exceptions.DBusException as error:
                    # A click that ends the app (Quit) may end it before its answer left: the
                    # answer is lost with the process, as a panel would find. What the click did
                    # the caller checks.
                    if error.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply" or \
                            "disconnected" not in str(error):
                        raise
                return
        raise HarnessError("no menu entry labelled %r in %r" % (label, self.visible_menu()))


# ---------------------------------------------------------------- notifications


NOTIFICATIONS_NAME = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
NOTIFICATIONS_IFACE = "org.freedesktop.Notifications"


class Notifications(dbus.service.Object):
    """org.freedesktop.Notifications as a desktop's notification server offers it: remembers
    each notification and, as a user would, invokes its actions."""

    def __init__(self, bus):
        super().__init__(bus, NOTIFICATIONS_PATH)
        self.shown = []  # dicts, in the order they came; "id" is the number handed out

    @dbus.service.method(NOTIFICATIONS_IFACE, in_signature="susssasa{sv}i", out_signature="u",
                         sender_keyword="sender")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout,
               sender=None):
        number = len(self.shown) + 1
        self.shown.append({"id": number, "app_name": str(app_name), "icon": str(icon),
                           "summary": str(summary), "body": str(body),
                           "actions": [str(a) for a in actions], "hints": plain(hints),
                           "timeout": int(timeout), "sender": str(sender)})
        return dbus.UInt32(number)

    @dbus.service.method(NOTIFICATIONS_IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(["actions", "body"], signature="s")

    @dbus.service.method(NOTIFICATIONS_IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("panel.py", "vellomire tests", "1", "1.2")

    @dbus.service.method(NOTIFICATIONS_IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, number):
        self.NotificationClosed(number, dbus.UInt32(3))

    @dbus.service.signal(NOTIFICATIONS_IFACE, signature="us")
    def ActionInvoked(self, number, action):
        pass

    @dbus.service.signal(NOTIFICATIONS_IFACE, signature="us")
    def ActivationToken(self, number, token):
        pass

    @dbus.service.signal(NOTIFICATIONS_IFACE, signature="uu")
    def NotificationClosed(self, number, reason):
        pass


class NotificationServer:
    """Owns the notification server's name; see Notifications."""

    def __init__(self, bus):
        self.bus = bus
        self.server = Notifications(bus)
        reply = bus.request_name(NOTIFICATIONS_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            raise HarnessError("could not own " + NOTIFICATIONS_NAME)
        self.names = [NOTIFICATIONS_NAME]
        pump(0.1)

    @property
    def shown(self):
        return self.server.shown

    def wait_for_notification(self, timeout=TIMEOUT):
        wait_until(lambda: self.server.shown, "a desktop notification", timeout)
        return self.server.shown[0]

    def invoke(self, number, action, token=None):
        """The user chose `action` on notification `number`; `token` comes first, as servers that
        hand out activation tokens do."""
        if token is not None:
            self.server.ActivationToken(dbus.UInt32(number), token)
        self.server.ActionInvoked(dbus.UInt32(number), action)
        self.server.NotificationClosed(dbus.UInt32(number), dbus.UInt32(2))

    def close(self):
        if not self.names:
            return
        try:
            self.bus.release_name(NOTIFICATIONS_NAME)
        except dbus.exceptions.DBusException:
            pass
        self.server.remove_from_connection()
        self.names = []


# ---------------------------------------------------------------- the app


# Every app a scenario started, so that none outlives a scenario that failed before it could
# stop it: a running app would keep its server, its port and its executable busy.
STARTED_APPS = []


class App:
    """The built app in a private home, its output collected in files. `command` runs in place
    of the bundle's app, in the same home and session."""

    def __init__(self, bundle, identifier, workdir, desktop_env, extra_env=None, name="app",
                 command=None):
        self.workdir = workdir
        self.identifier = identifier
        self.home = os.path.join(workdir, "home")
        self.config_home = os.path.join(self.home, "config")
        self.state_home = os.path.join(self.home, "state")
        runtime_dir = os.path.join(workdir, "runtime")
        for folder in (self.home, runtime_dir, os.path.join(workdir, "data"),
                       os.path.join(workdir, "xdg-dirs")):
            os.makedirs(folder, exist_ok=True)
        os.chmod(runtime_dir, 0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(SESSION_PREFIXES)}
        for name_ in SESSION_VARIABLES:
            env.pop(name_, None)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_STATE_HOME": self.state_home,
            "XDG_DATA_HOME": os.path.join(workdir, "data"),
            "XDG_CACHE_HOME": os.path.join(workdir, "cache"),
            "XDG_RUNTIME_DIR": runtime_dir,
            # No desktop's default applications: the browser comes from BROWSER alone.
            "XDG_DATA_DIRS": os.path.join(workdir, "xdg-dirs"),
            "XDG_CONFIG_DIRS": os.path.join(workdir, "xdg-dirs"),
            "QT_QPA_PLATFORM": "xcb",
        })
        env.update(desktop_env)
        env.update(extra_env or {})
        self.env = env
        self.out_path = os.path.join(workdir, name + ".out")
        self.err_path = os.path.join(workdir, name + ".err")
        self.process = subprocess.Popen(
            command or [os.path.join(bundle, "vellomire-desktop")], env=env, cwd=workdir,
            stdin=subprocess.DEVNULL, stdout=open(self.out_path, "wb"),
            stderr=open(self.err_path, "wb"))
        STARTED_APPS.append(self)

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for_output(self, needle, timeout=TIMEOUT, writer=None):
        """Waits for `needle` on standard output. `writer` is the pid of the process that is to
        print it when that is not the one started here: after a restart, its successor, which
        writes to the same file."""
        def ended():
            if writer is None:
                return self.process.poll() is not None, self.process.returncode
            try:
                with open("/proc/%d/stat" % writer) as f:
                    # A zombie has ended too: nobody may be there to reap it.
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z", "pid %d" % writer
            except OSError:
                return True, "pid %d" % writer

        def seen():
            if needle in self.out():
                return True
            gone, status = ended()
            if gone:
                raise HarnessError("app ended (%s) before printing %r\n%s" % (
                    status, needle, self.describe()))
            return False
        wait_until(seen, repr(needle), timeout)

    def wait_for_exit(self, timeout=TIMEOUT):
        wait_until(lambda: self.process.poll() is not None, "the app to exit", timeout)
        return self.process.returncode

    def autostart_file(self):
        return os.path.join(self.config_home, "autostart", self.identifier + ".desktop")

    def describe(self):
        return "--- app stdout\n%s--- app stderr\n%s" % (self.out(), self.err())

    def stop(self):
        return stop_process(self.process, grace=40.0)


# Variables by which xdg-open and the toolkit would recognise a real desktop session.
SESSION_VARIABLES = ("XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
                     "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID",
                     "MATE_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY", "BROWSER",
                     "QT_QPA_PLATFORMTHEME", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                     "XDG_SESSION_TYPE")
SESSION_PREFIXES = ("GNOME_", "KDE_", "XDG_SESSION_")


SKIP = 77


class Skip(Exception):
    """The scenario cannot run on this machine; it ends with the status SKIP."""


def run_scenario(args, names, tools, make_scenarios):
    """What a scenario script does with its command line: without a scenario it lists them,
    otherwise it runs the one named in a fresh folder and prints PASS, SKIP or FAIL."""
    if not args.scenario:
        print("\n".join(names))
        return 0
    if args.scenario not in names:
        print("unknown scenario %r" % args.scenario, file=sys.stderr)
        return 2
    for tool in tools:
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            return SKIP
    workdir = temporary_folder()
    try:
        getattr(make_scenarios(workdir), args.scenario)()
        print("PASS: " + args.scenario)
        return 0
    except Skip as skip:
        print("SKIP: %s" % skip)
        return SKIP
    except Exception:  # noqa: BLE001 - every failure is reported the same way
        traceback.print_exc()
        show_outputs(workdir)
        print("FAIL: " + args.scenario)
        return 1
    finally:
        for app in STARTED_APPS:
            app.stop()
        if args.keep:
            print("kept " + workdir)
        else:
            remove_folder(workdir)


def show_outputs(workdir, lines=40):
    """The last lines of what the scenario's programs wrote (app.out, xvfb.log, ...), so that a
    failure in CI says what the app did."""
    for name in sorted(os.listdir(workdir)):
        path = os.path.join(workdir, name)
        if not name.endswith((".out", ".err", ".log")) or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            tail = f.read()[-16384:].decode("utf-8", "replace").splitlines()[-lines:]
        print("--- %s (last %d lines)" % (name, len(tail)))
        for line in tail:
            print("    " + line)


def temporary_folder():
    return tempfile.mkdtemp(prefix="vellomire-e2e-")


def remove_folder(path):
    shutil.rmtree(path, ignore_errors=True)
