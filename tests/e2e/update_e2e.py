#!/usr/bin/python3
"""End-to-end tests of the update check and installation: test variants of the built app, a
release made by tools/make-release, published by a local HTTPS server with a test CA, and the
scripted desktop panel of the tray tests.

    /usr/bin/python3 update_e2e.py --update-dir DIR --port PORT --identifier APP_ID SCENARIO

DIR is the build folder's e2e-update: bundles/old (2026.45.0) and bundles/new (2026.46.0), both
asking https://127.0.0.1:PORT and trusting DIR/ca/ca.pem, which the first scenario makes (again when it is a day from expiry), and
keys/ with the signing key their public key belongs to. Exit status 0 passed, 1 failed, 77
could not run here.
"""
import argparse
import collections
import contextlib
import ctypes
import filecmp
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import panel as P  # noqa: E402
import release_site as R  # noqa: E402
from tray_e2e import STARTED, FIRST_MENU, check, process_gone, server_port, wait_for_menu, with_autostart  # noqa: E402

SKIP, Skip = P.SKIP, P.Skip
OLD, NEW = "2026.45.0", "2026.46.0"
UPDATE_ITEM = "Update Available (v%s)" % NEW
UPDATE_MENU = [FIRST_MENU[0], FIRST_MENU[1], (UPDATE_ITEM, "plain", None, True), FIRST_MENU[3]]
DOWNLOADING = "[INFO][updater] Downloading and installing update..."
INSTALLED = "[INFO][updater] Update installed, restarting..."
FAILED = "[ERROR][updater] Failed to install update: "
ABORTED = "[ERROR][updater] Aborting update install because the sidecar did not stop cleanly"
LATEST = "[INFO][updater] Already on latest version"
STOPPED = "[INFO][sidecar] Vellomire server stopped"
DOWNLOADING_ITEM = "Downloading v%s\u2026" % NEW
NOT_OFFERED = "[WARN][updater] Not offering version %s again: it did not start" % NEW
IDENTITY = "vellomire-bundle.json"
QUIT_ABORTED = "[WARN][updater] Aborting update install because the app is quitting"
NO_ROOM = "Not enough free space for the update in "
DELTA_FALLBACK = "[WARN][updater] The update's delta cannot be used, installing from the full archive: "
DELTA = "/releases/%s/vellomire-desktop-%s-from-%s-linux-x86_64.delta" % (NEW, NEW, OLD)
ARCHIVE = "/releases/%s/vellomire-desktop-%s-linux-x86_64.tar.gz" % (NEW, NEW)


def write_identity(bundle, version, identifier):
    """The bundle's identity file, naming what the folder holds."""
    entries = sorted(set(os.listdir(bundle)) | {IDENTITY})
    with open(os.path.join(bundle, IDENTITY), "w") as f:
        json.dump({"identifier": identifier, "version": version, "platform": "linux-x86_64",
                   "entries": entries}, f)


def leftovers(bundle):
    """What installations left beside the bundle."""
    return [n for n in os.listdir(os.path.dirname(bundle))
            if n.startswith("." + os.path.basename(bundle) + ".update-")]


def tree_size(folder):
    """Room a folder's files take on a filesystem of 4 KiB pages (tmpfs)."""
    total = 0
    for root, dirs, files in os.walk(folder):
        total += 4096 * (len(dirs) + len(files))
        for name in files:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                total += (os.path.getsize(path) + 4095) // 4096 * 4096
    return total


class SmallDisk:
    """A tmpfs of `size` bytes mounted on `folder` while the block runs (root only)."""

    def __init__(self, folder, size):
        self.folder, self.size = folder, size

    def __enter__(self):
        os.makedirs(self.folder, exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % self.size,
                                  "tmpfs", self.folder], capture_output=True, text=True)
        if mounted.returncode != 0:
            raise Skip("cannot mount a small filesystem here: " + mounted.stderr.strip())
        return self

    def __exit__(self, *exc):
        subprocess.run(["umount", "-l", self.folder], capture_output=True)
        return False


def checking(port, channel):
    return "[INFO][updater] Checking for updates on %s channel: https://127.0.0.1:%d/channels/%s.json" % (
        channel, port, channel)


def in_order(text, needles):
    """True when the needles occur in `text` in this order."""
    at = 0
    for needle in needles:
        at = text.find(needle, at)
        if at < 0:
            return False
        at += len(needle)
    return True


def same_tree(a, b, ignore=()):
    """The same files with the same contents, apart from the top-level names in `ignore`."""
    compared = filecmp.dircmp(a, b, ignore=list(ignore))
    if compared.left_only or compared.right_only or compared.diff_files or compared.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, compared.common_files, shallow=False)
    return not mismatch and not errors and all(
        same_tree(os.path.join(a, d), os.path.join(b, d)) for d in compared.common_dirs)


def answers_http(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=5) as reply:
            return reply.status == 200
    except OSError:
        return False


# What a scenario has once the app offers the release.
Offered = collections.namedtuple("Offered", "server desktop panel app item")


def last_server_answers(app):
    """Whether the server the app started last answers. "started successfully" is logged once
    the server is spawned, before it listens: a single try may come too early."""
    port = server_port_last(app.out())
    try:
        return P.wait_until(lambda: answers_http(port), "the server on port %d to answer" % port)
    except P.HarnessError:
        return False


def connection_pid(bus, service):
    daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus", introspect=False)
    return int(P.call(daemon.GetConnectionUnixProcessID, service, dbus_interface="org.freedesktop.DBus"))


class Ptrace:
    """Holds a process as its tracer. The end of a traced process is shown to its tracer
    first: until the tracer lets go, the process's parent cannot see that it ended."""
    SEIZE, WALL = 0x4206, 0x40000000

    def __init__(self, pid):
        self.pid = pid
        libc = ctypes.CDLL(None, use_errno=True)
        libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        if libc.ptrace(self.SEIZE, pid, None, None) != 0:
            raise Skip("cannot trace the server here (%s)" % os.strerror(ctypes.get_errno()))

    def release(self):
        """Reaps the tracee once it has ended, which hands its end on to its parent."""
        try:
            while True:
                pid, status = os.waitpid(self.pid, self.WALL)
                if os.WIFEXITED(status) or os.WIFSIGNALED(status):
                    return
        except ChildProcessError:
            return


class EventReceiver:
    """The crash-report service on a port of the kernel's choice: records each envelope posted."""

    def __init__(self):
        events = self.events = []

        class Receiver(http.server.BaseHTTPRequestHandler):
            def log_message(self, format, *args):  # noqa: A002 - the base class's name
                pass

            def do_POST(self):  # noqa: N802 - the base class's name
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                # Header line, item header line, the event.
                events.append(json.loads(body.split(b"\n")[2]))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.dsn = "http://testkey@127.0.0.1:%d/1" % self.httpd.server_address[1]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


class Scenarios:
    def __init__(self, update_dir, port, identifier, workdir):
        self.update_dir = update_dir
        self.port = port
        self.identifier = identifier
        self.workdir = workdir
        # Copies of the built variants with their identity files (a release names what it holds).
        self.old_bundle = os.path.join(workdir, "built", "old")
        self.new_bundle = os.path.join(workdir, "built", "new")
        for built, version in ((self.old_bundle, OLD), (self.new_bundle, NEW)):
            shutil.copytree(os.path.join(update_dir, "bundles", os.path.basename(built)), built,
                            symlinks=True)
            write_identity(built, version, identifier)
        self.ca = os.path.join(update_dir, "ca")
        self.key = os.path.join(update_dir, "keys", "release.key")
        self.pub = os.path.join(update_dir, "keys", "release.pub")
        self.site = os.path.join(workdir, "site")
        # The installed app: a copy of the old bundle that the update may replace.
        self.bundle = os.path.join(workdir, "installed", "Vellomire")
        shutil.copytree(self.old_bundle, self.bundle, symlinks=True)
        R.ensure_ca(self.ca)
        self.others = []  # processes that are not our children (restarted apps) to end at the end

    def release(self, channel="stable", key=None, pub=None, bundle=None, version=NEW, extra=()):
        return R.make_release(bundle or self.new_bundle, version, channel, self.site, self.port,
                              key or self.key, pub or self.pub, notes="Test release " + NEW,
                              extra=extra)

    def broken_release(self, name, change):
        """A release of the new version changed by `change(folder)`."""
        folder = os.path.join(self.workdir, name)
        shutil.copytree(self.new_bundle, folder, symlinks=True)
        change(folder)
        return self.release(bundle=folder)

    def server(self):
        return R.ReleaseServer(self.site, self.port, self.ca)

    def app(self, desktop, extra_env=None, args=()):
        command = [os.path.join(self.bundle, "vellomire-desktop")] + list(args)
        return P.App(self.bundle, self.identifier, self.workdir, desktop.env(), extra_env, command=command)

    def cli(self, *args, env):
        return subprocess.run([os.path.join(self.bundle, "vellomire-desktop")] + list(args), env=env,
                              capture_output=True, text=True, timeout=60)

    def end_others(self):
        for pid in self.others:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            P.wait_until(lambda: process_gone(pid), "restarted app %d to end" % pid)

    def offered(self, app, item, started_at=None):
        """Waits for the first periodic check to find the update and the menu to offer it."""
        app.wait_for_output(checking(self.port, "stable"))
        found_after = time.monotonic() - started_at if started_at else None
        app.wait_for_output("[INFO][updater] Update available: v" + NEW)
        wait_for_menu(item, UPDATE_MENU, app)
        return found_after

    @contextlib.contextmanager
    def offered_update(self, extra_env=None):
        """The app beside a scripted panel and the release host, once its first check offers the
        release in the menu. The app is stopped at the end, whatever happened."""
        with self.server() as server, P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop, extra_env)
            try:
                item = panel.wait_for_item()
                app.wait_for_output(STARTED)
                self.offered(app, item)
                yield Offered(server, desktop, panel, app, item)
            finally:
                app.stop()

    def check_debug_files(self, folder):
        """Beside the archive: the debug data of each ELF object of the bundle, named by the
        GNU build id that crash reports name the object by."""
        objects = 0
        for name in sorted(os.listdir(self.new_bundle)):
            path = os.path.join(self.new_bundle, name)
            if not os.path.isfile(path):
                continue
            notes = subprocess.run(["readelf", "-n", path], capture_output=True, text=True).stdout
            found = re.search(r"Build ID: ([0-9a-f]+)", notes)
            if found:
                objects += 1
                check(os.path.isfile(os.path.join(folder, found.group(1) + ".debug")),
                      "no debug file for %s in %s" % (name, folder))
        check(objects >= 2, "only %d objects with build ids in the bundle" % objects)

    # ------------------------------------------------------------------ scenarios

    def update_installs_and_restarts(self):
        """The old version finds 2026.46.0 about 5 s after start, offers it third in the menu,
        installs it on a click and comes back as the new version with a new pid and server."""
        archive = self.release()
        self.check_debug_files(os.path.join(os.path.dirname(archive), "debug"))
        with self.server() as server, P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            started_at = time.monotonic()
            # An argument the app accepts and ignores, to see it passed on to the new version.
            app = self.app(desktop, args=["--version"])
            try:
                item = panel.wait_for_item()
                app.wait_for_output(STARTED)
                old_port = server_port(app)
                found_after = self.offered(app, item, started_at)
                check(found_after >= 5.0, "first check after %.1f s" % found_after, app)
                print("first check logged %.1f s after start" % found_after)
                check(server.requests == ["/channels/stable.json"], "requests %r" % server.requests, app)

                item.click(UPDATE_ITEM)
                status = app.wait_for_exit()
                check(status == 0, "old app exit status %r" % status, app)
                P.wait_until(lambda: len(panel.watcher.items) >= 2, "the new version's tray item")
                new_item = P.Item(desktop.bus, *panel.watcher.items[1])
                new_pid = connection_pid(desktop.bus, new_item.service)
                self.others.append(new_pid)
                check(new_pid != app.process.pid, "same pid after the restart", app)
                wait_for_menu(new_item, FIRST_MENU, app)

                # Its own server, and its own first check, which finds nothing newer.
                P.wait_until(lambda: app.out().count(STARTED) == 2, "the new version's server")
                app.wait_for_output(LATEST, writer=new_pid)
                out = app.out()
                old_server = int(out.split("Shutting down Vellomire server (pid ", 1)[1].split(")")[0])
                check(in_order(out, [checking(self.port, "stable"), "Update available: v" + NEW,
                                     DOWNLOADING, "Shutting down Vellomire server (pid %d)..." % old_server,
                                     STOPPED, INSTALLED, STARTED, checking(self.port, "stable"), LATEST]),
                      "records out of order", app)
                check(FAILED not in out and "[ERROR][updater]" not in out, "update errors logged", app)
                check(process_gone(old_server), "old server still runs", app)
                new_port = int(out.rsplit("Starting Vellomire server sidecar on port ", 1)[1].split("...")[0])
                check(answers_http(new_port), "new server does not answer on %d" % new_port, app)
                print("old server port %d, new server port %d" % (old_port, new_port))

                # The installed bundle is the new version, and the new process runs it.
                check(same_tree(self.bundle, self.new_bundle), "installed bundle is not the new one", app)
                exe = os.readlink("/proc/%d/exe" % new_pid)
                check(exe == os.path.join(os.path.realpath(self.bundle), "vellomire-desktop"),
                      "new process runs %r" % exe, app)
                with open("/proc/%d/cmdline" % new_pid, "rb") as f:
                    args = f.read().split(b"\0")[1:-1]
                check(args == [b"--version"], "new process got the arguments %r" % args, app)
                check(server.requests[-2:] == ["/releases/%s/%s" % (NEW, os.path.basename(archive)),
                                               "/channels/stable.json"],
                      "requests %r" % server.requests, app)
            finally:
                self.end_others()
                app.stop()

    def _refused(self, prepare, expected, users_files=()):
        """The offered update cannot be installed: the failure is logged, the server never
        stopped (everything that can fail happens before the stop), and the installed bundle is
        the old one, intact and still runnable."""
        with self.offered_update() as (server, desktop, panel, app, item):
            prepare(server)
            item.click(UPDATE_ITEM)
            app.wait_for_output(FAILED)
            # The item offers the update again.
            wait_for_menu(item, UPDATE_MENU, app)
            out = app.out()
            line = out[out.index(FAILED):].split("\n", 1)[0]
            check(expected in line, "failure %r, expected it to hold %r" % (line, expected), app)
            check(in_order(out, [DOWNLOADING, FAILED]), "records out of order", app)
            check(STOPPED not in out and out.count(STARTED) == 1, "the server was disturbed", app)
            check(INSTALLED not in out, "installed anyway", app)
            check(app.process.poll() is None, "app ended", app)
            check(last_server_answers(app), "the server does not answer", app)
            check(same_tree(self.bundle, self.old_bundle, users_files), "installed bundle changed", app)
            check(leftovers(self.bundle) == [], "left %r" % leftovers(self.bundle), app)
            answer = self.cli("channel", env=app.env)
            check(answer.returncode == 0 and answer.stdout == "stable\n",
                  "old bundle no longer runs: %r" % (answer,), app)
            # The descriptor went with the failed installation: a second click does nothing.
            item.click(UPDATE_ITEM)
            P.pump(1.0)
            check(app.out().count(DOWNLOADING) == 1, "installed twice", app)
            leave(app)

    def update_signed_by_another_key_is_refused(self):
        """An archive signed by a key other than the app's is not installed."""
        # tools/make-release refuses to publish such a release (it checks the signature with
        # the bundle's own key), so a proper release is signed again afterwards, as an attacker
        # with another key would.
        archive = self.release()
        secret, _ = R.make_key(os.path.join(self.workdir, "other-key"))
        R.sign_again(archive, secret, self.site, "stable", NEW)
        self._refused(lambda server: None, "different key")

    def tampered_archive_is_refused(self):
        """An archive changed after signing is not installed."""
        archive = self.release()
        with open(archive, "r+b") as f:
            f.seek(os.path.getsize(archive) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0xFF]))
        self._refused(lambda server: None, "verification failed")

    def release_server_gone_before_download(self):
        """The release server stops between the check and the click: nothing is installed."""
        self.release()
        self._refused(lambda server: server.stop(), "")

    def unconfirmed_stop_aborts_the_install(self):
        """A server that ignores SIGTERM and whose end the app cannot see after the force-kill:
        the installation is abandoned after its download and the staged files are removed, the
        stop request is withdrawn (the server is relaunched once its end shows), and a second
        click does nothing."""
        self.release()
        with self.server() as server, P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop, {"VELLOMIRE_SERVER_TEST_IGNORE_SIGTERM": "1"})
            tracer = None
            try:
                item = panel.wait_for_item()
                app.wait_for_output(STARTED)
                self.offered(app, item)
                server_pid = self.server_pid(app)
                tracer = Ptrace(server_pid)
                item.click(UPDATE_ITEM)
                app.wait_for_output(ABORTED, timeout=120)
                out = app.out()
                check(in_order(out, [DOWNLOADING, "Shutting down Vellomire server (pid %d)..." % server_pid,
                                     "[WARN][sidecar] Sidecar did not exit within 20s; forcing",
                                     "Sidecar %d still has not reported termination after force-kill"
                                     % server_pid, ABORTED]), "records out of order", app)
                check(leftovers(self.bundle) == [], "left %r" % leftovers(self.bundle), app)
                item.click(UPDATE_ITEM)
                P.pump(1.0)
                check(app.out().count(DOWNLOADING) == 1, "a second installation started", app)

                # Once the end shows, the monitor relaunches the server: the stop was withdrawn.
                tracer.release()
                tracer = None
                P.wait_until(lambda: app.out().count(STARTED) == 2, "the server's relaunch")
                check("Restarting in 2 seconds..." in app.out(), "no relaunch after the end", app)
                check(same_tree(self.bundle, self.old_bundle), "installed bundle changed", app)
                leave(app)
            finally:
                if tracer:
                    os.kill(tracer.pid, signal.SIGKILL)
                    tracer.release()
                app.stop()

    def _rolled_back(self, archive_change, reason, items, event_reason):
        """A release that cannot start: the old process watches the new version, puts the
        previous bundle back, names the failed version at Error and starts the old version,
        which does not offer that version again."""
        self.broken_release("broken", archive_change)
        receiver = EventReceiver()
        with self.offered_update({"VELLOMIRE_TEST_CRASH_REPORT_DSN": receiver.dsn}) as (
                server, desktop, panel, app, item):
            try:
                item.click(UPDATE_ITEM)
                app.wait_for_output(INSTALLED)
                app.wait_for_output("[ERROR][updater] Version %s %s; putting back version %s"
                                    % (NEW, reason, OLD), timeout=120)
                status = app.wait_for_exit(timeout=120)
                check(status == 0, "watcher exit status %r" % status, app)
                check(same_tree(self.bundle, self.old_bundle), "the old bundle is not back", app)
                check(leftovers(self.bundle) == [], "left %r" % leftovers(self.bundle), app)
                # The old version again, as the instance, with its own tray item and server.
                # `items` tray items by now: the first, the new version's if it got that far,
                # and the old version's again.
                P.wait_until(lambda: len(panel.watcher.items) >= items, "the old version's tray item")
                again = P.Item(desktop.bus, *panel.watcher.items[items - 1])
                again_pid = connection_pid(desktop.bus, again.service)
                self.others.append(again_pid)
                app.wait_for_output(NOT_OFFERED, timeout=60, writer=again_pid)
                wait_for_menu(again, FIRST_MENU, app)
                with open(os.path.join(app.state_home, self.identifier, "update-failed-version")) as f:
                    check(f.read() == NEW + "\n", "failed version not remembered", app)
                # The version put back sends the rollback's one event, kept for it by the watcher.
                # (A new version that cannot load its shell module reports its own failed start
                # as well.)
                reports = os.path.join(app.state_home, self.identifier, "crash-reports")

                def rollbacks():
                    return [e for e in receiver.events
                            if e["exception"]["values"][0]["type"] == "UpdateRolledBack"]
                P.wait_until(lambda: rollbacks() and os.path.isdir(reports) and not os.listdir(reports),
                             "the rollback's event to be sent")
                check(len(rollbacks()) == 1, "events %r" % receiver.events, app)
                event = rollbacks()[0]
                check(event["exception"]["values"][0]["type"] == "UpdateRolledBack" and
                      event["message"]["formatted"].startswith(
                          "Update to version %s was rolled back to version %s on linux-x86_64: "
                          % (NEW, OLD)) and
                      event["tags"]["update_version"] == NEW and
                      event["tags"]["previous_version"] == OLD and
                      event["tags"]["rollback_reason"] == event_reason,
                      "event %r" % event, app)
            finally:
                self.end_others()
                receiver.stop()

    def release_with_a_broken_shell_module_rolls_back(self):
        """The new version cannot even load its shell module."""
        def break_shell(folder):
            with open(os.path.join(folder, "libvellomire-shell.so"), "wb") as f:
                f.write(b"not a shared object")
        self._rolled_back(break_shell, "ended before its server started", items=2,
                          event_reason="exited")

    def release_whose_server_exits_at_once_rolls_back(self):
        """The new version runs, but its server ends at once, again and again: no server answers
        within a minute."""
        def break_server(folder):
            server = os.path.join(folder, "vellomire-server")
            with open(server, "w") as f:
                f.write("#!/bin/sh\nexit 1\n")
            os.chmod(server, 0o755)
        self._rolled_back(break_server, "did not start its server within 60s", items=3,
                          event_reason="no_answer")

    def previous_version_removed_during_probation_is_named(self):
        """The previous bundle is removed while the new version is on probation and its server
        never answers: nothing can be put back. The watcher says so at Error, names the version
        left in place and what to do, and leaves the new version running."""
        def break_server(folder):
            server = os.path.join(folder, "vellomire-server")
            with open(server, "w") as f:
                f.write("#!/bin/sh\nexit 1\n")
            os.chmod(server, 0o755)
        self.broken_release("broken", break_server)
        with self.offered_update() as (server, desktop, panel, app, item):
            try:
                item.click(UPDATE_ITEM)
                app.wait_for_output(INSTALLED)
                P.wait_until(lambda: leftovers(self.bundle), "the previous bundle beside the new one")
                for name in leftovers(self.bundle):
                    shutil.rmtree(os.path.join(os.path.dirname(self.bundle), name))
                app.wait_for_output(
                    "[ERROR][updater] Version %s has not started its server, and the previous version %s is "
                    "gone, so it cannot be put back; version %s stays in place at %s. Download and install "
                    "a release again to repair the app" % (NEW, OLD, NEW, os.path.realpath(self.bundle)),
                    timeout=120)
                status = app.wait_for_exit(timeout=60)
                check(status == 0, "watcher exit status %r" % status, app)
                P.wait_until(lambda: len(panel.watcher.items) >= 2, "the new version's tray item")
                new_pid = connection_pid(desktop.bus, panel.watcher.items[1][0])
                self.others.append(new_pid)
                check(not process_gone(new_pid), "the new version was ended", app)
                check(same_tree(self.bundle, os.path.join(self.workdir, "broken")),
                      "the installed bundle is not the new version", app)
                check("putting back" not in app.out(), "a rollback was tried", app)
            finally:
                self.end_others()

    def folder_with_a_users_file_is_refused(self):
        """The app kept in a folder beside a file of the user's: the update is refused before
        any download, the file is kept and the server never stops."""
        self.release()
        notes = os.path.join(self.bundle, "notes.txt")
        with open(notes, "w") as f:
            f.write("mine")
        servers = []
        self._refused(servers.append, "%s holds files that are not part of the app: \"notes.txt\""
                      % os.path.realpath(self.bundle), users_files=["notes.txt"])
        check(not any(r.startswith("/releases/") for r in servers[0].requests),
              "downloaded anyway: %r" % servers[0].requests)
        with open(notes) as f:
            check(f.read() == "mine", "the user's file changed")

    def full_disk_refuses_the_update_and_keeps_the_app(self):
        """The app's folder lies on a filesystem with room for the archive (three times over,
        as the download asks) but not for the bundle unpacked from it: the update is refused
        before anything is unpacked, the installed app stays whole and its server runs on."""
        archive = self.release()
        archive_size = os.path.getsize(archive)
        with tarfile.open(archive) as release:
            unpacked = sum(4096 + (m.size + 4095) // 4096 * 4096 for m in release.getmembers())
        free = max(3 * archive_size, archive_size + unpacked // 2)
        if free - archive_size >= unpacked:
            raise Skip("the release compresses too little to fill the disk with its unpack")
        disk = os.path.join(self.workdir, "disk")
        with SmallDisk(disk, tree_size(self.old_bundle) + free + (1 << 20)):
            self.bundle = os.path.join(disk, "Vellomire")
            shutil.copytree(self.old_bundle, self.bundle, symlinks=True)
            self._refused(lambda server: None, NO_ROOM + os.path.join(os.path.realpath(disk),
                                                                      ".Vellomire.update-"))

    def quit_during_a_long_unpack_exits_promptly(self):
        """A release of 150,000 files: a Quit while it is unpacked ends the app without waiting
        for the rest of the unpack, and the installed version stays."""
        def many_files(folder):
            data = os.path.join(folder, "data")
            for i in range(150):
                part = os.path.join(data, "%03d" % i)
                os.makedirs(part)
                for j in range(1000):
                    with open(os.path.join(part, "%03d" % j), "w") as f:
                        f.write("x")
            write_identity(folder, NEW, self.identifier)
        self.broken_release("many", many_files)
        with self.offered_update() as (server, desktop, panel, app, item):
            item.click(UPDATE_ITEM)
            P.wait_until(lambda: leftovers(self.bundle) and os.path.isdir(
                os.path.join(os.path.dirname(self.bundle), leftovers(self.bundle)[0], "bundle", "data")),
                "the unpack to begin", timeout=120)
            asked = time.monotonic()
            item.click("Quit")
            status = app.wait_for_exit(timeout=20)
            print("the app ended %.1f s after the Quit" % (time.monotonic() - asked))
            check(status == 0, "exit status %r" % status, app)
            out = app.out()
            check(INSTALLED not in out and STOPPED in out, "not a plain Quit", app)
            check(same_tree(self.bundle, self.old_bundle), "installed bundle changed", app)

    def read_only_folder_says_why_the_app_cannot_be_replaced(self):
        """The app's folder cannot be written and no privilege helper is installed: the update
        fails with the reason, and the installed version goes on with its server."""
        if shutil.which("pkexec"):
            raise Skip("a privilege helper is installed here")
        self.release()
        disk = os.path.join(self.workdir, "disk")
        with SmallDisk(disk, tree_size(self.old_bundle) + (4 << 20)):
            self.bundle = os.path.join(disk, "Vellomire")
            shutil.copytree(self.old_bundle, self.bundle, symlinks=True)
            remount = subprocess.run(["mount", "-o", "remount,ro", disk], capture_output=True, text=True)
            if remount.returncode != 0:
                raise Skip("cannot make the folder read-only: " + remount.stderr.strip())
            temp = os.path.join(self.workdir, "tmp")
            os.makedirs(temp)
            with self.server(), P.Desktop(self.workdir) as desktop:
                panel = desktop.start_panel()
                app = self.app(desktop, {"TMPDIR": temp})
                try:
                    item = panel.wait_for_item()
                    app.wait_for_output(STARTED)
                    self.offered(app, item)
                    item.click(UPDATE_ITEM)
                    app.wait_for_output(FAILED)
                    P.wait_until(lambda: app.out().count(STARTED) == 2, "the server's relaunch")
                    out = app.out()
                    line = out[out.index(FAILED):].split("\n", 1)[0]
                    check("Failed to move the new app into place: no privilege helper is installed" in line,
                          "failure %r" % line, app)
                    check(INSTALLED not in out, "installed anyway", app)
                    check(last_server_answers(app), "the server does not answer", app)
                    check(same_tree(self.bundle, self.old_bundle), "installed bundle changed", app)
                    check(leftovers(self.bundle) == [], "left %r" % leftovers(self.bundle), app)
                    check(os.listdir(temp) == [], "left %r in the temporary folder" % os.listdir(temp), app)
                    leave(app)
                finally:
                    app.stop()

    def quit_while_the_server_stops_for_the_swap_keeps_the_installed_version(self):
        """A Quit while the server takes seconds to stop for the swap: the update stops before
        the swap, its staged files go and the installed version stays; the next start is that
        version with its server."""
        self.release()
        with self.server(), P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop, {"VELLOMIRE_SERVER_TEST_STOP_DELAY_MS": "3000"})
            again = None
            try:
                item = panel.wait_for_item()
                app.wait_for_output(STARTED)
                self.offered(app, item)
                server_pid = self.server_pid(app)
                item.click(UPDATE_ITEM)
                app.wait_for_output("Shutting down Vellomire server (pid %d)..." % server_pid)
                item.click("Quit")
                status = app.wait_for_exit()
                check(status == 0, "exit status %r" % status, app)
                out = app.out()
                # The installation may not get to say so before the app has gone.
                check(in_order(out, [DOWNLOADING, "Shutting down Vellomire server", STOPPED]),
                      "records out of order", app)
                check(INSTALLED not in out and FAILED not in out, "installed anyway", app)
                check(process_gone(server_pid), "the server still runs", app)
                check(same_tree(self.bundle, self.old_bundle), "installed bundle changed", app)
                check(leftovers(self.bundle) == [], "left %r" % leftovers(self.bundle), app)

                again = P.App(self.bundle, self.identifier, self.workdir, desktop.env(), name="again")
                again.wait_for_output(STARTED)
                check(last_server_answers(again), "the server does not answer", again)
                again.wait_for_output("[INFO][updater] Update available: v" + NEW)
                leave(again)
            finally:
                app.stop()
                if again:
                    again.stop()

    def second_click_during_an_installation_does_nothing(self):
        """The update item chosen twice while the release host holds the archive: one download,
        one staging folder, one swap; the new version then runs with nothing beside the
        bundle."""
        self.release()
        with self.offered_update() as (server, desktop, panel, app, item):
            try:
                server.hold_downloads()
                item.click(UPDATE_ITEM)
                # Again at once (the menu may not show the download yet), and once it does.
                try:
                    item.click(UPDATE_ITEM)
                except P.HarnessError:
                    pass
                wait_for_menu(item, [FIRST_MENU[0], FIRST_MENU[1], (DOWNLOADING_ITEM, "plain", None, False),
                                     FIRST_MENU[3]], app)
                item.click(DOWNLOADING_ITEM)
                # The download waits in its staging folder (the host logs a request once answered).
                P.wait_until(lambda: leftovers(self.bundle), "the staging folder")
                P.pump(1.0)
                check(len(leftovers(self.bundle)) == 1, "staging folders %r" % leftovers(self.bundle), app)
                server.release_downloads()
                app.wait_for_output(INSTALLED)
                P.wait_until(lambda: len(panel.watcher.items) >= 2, "the new version's tray item")
                self.others.append(connection_pid(desktop.bus, panel.watcher.items[1][0]))
                P.wait_until(lambda: leftovers(self.bundle) == [], "the previous bundle to go")
                out = app.out()
                check(out.count(DOWNLOADING) == 1 and out.count(INSTALLED) == 1,
                      "more than one installation", app)
                check(sum(r.startswith("/releases/") for r in server.requests) == 1,
                      "requests %r" % server.requests, app)
                check(same_tree(self.bundle, self.new_bundle), "installed bundle is not the new one", app)
            finally:
                self.end_others()

    def users_folder_named_like_an_update_is_kept(self):
        """A folder of the user's named like an installation's beside the bundle is kept at
        start; one that an installation left (with its marker) is removed, even when a stale
        rollback record names a watcher whose pid now belongs to another program (init)."""
        R.write_manifest(self.site, "stable", OLD)
        parent = os.path.dirname(self.bundle)
        mine = os.path.join(parent, ".Vellomire.update-mine")
        left = os.path.join(parent, ".Vellomire.update-left1")
        os.makedirs(mine)
        with open(os.path.join(mine, "photo"), "w") as f:
            f.write("the user's")
        os.makedirs(os.path.join(left, "bundle"))
        with open(os.path.join(left, ".vellomire-update"), "w") as f:
            f.write("A Vellomire update, removed once it is over\n")
        state = os.path.join(self.workdir, "home", "state", self.identifier)
        os.makedirs(state)
        with open(os.path.join(state, "update-rollback.json"), "w") as f:
            json.dump({"version": NEW, "previous_version": OLD, "bundle": self.bundle,
                       "previous": os.path.join(left, "bundle"), "staging": left, "watcher": 1}, f)
        with self.server():
            app = P.App(self.bundle, self.identifier, self.workdir, {}, name="headless")
            try:
                app.wait_for_output("[INFO][updater] Removed .Vellomire.update-left1 left by an earlier update")
                check(not os.path.exists(left), "the leftover stays", app)
                with open(os.path.join(mine, "photo")) as f:
                    check(f.read() == "the user's", "the user's folder changed", app)
                check("Removed .Vellomire.update-mine" not in app.out(), "the user's folder removed", app)
                check(not os.path.exists(os.path.join(state, "update-rollback.json")),
                      "the stale rollback record stays", app)
            finally:
                leave(app)

    def file_added_during_the_download_is_kept(self):
        """A file the user puts in the app's folder while the update downloads: the folder is
        checked again once the update is unpacked, and the update is refused before the server
        stops; the file is kept and the installed version goes on with its server."""
        self.release()
        notes = os.path.join(self.bundle, "notes.txt")
        with self.offered_update() as (server, desktop, panel, app, item):
            server.hold_downloads()
            item.click(UPDATE_ITEM)
            P.wait_until(lambda: leftovers(self.bundle), "the staging folder")
            with open(notes, "w") as f:
                f.write("mine")
            server.release_downloads()
            app.wait_for_output(FAILED)
            out = app.out()
            check(STOPPED not in out and out.count(STARTED) == 1, "the server was disturbed", app)
            line = out[out.index(FAILED):].split("\n", 1)[0]
            expected = "%s holds files that are not part of the app: \"notes.txt\"" % os.path.realpath(self.bundle)
            check(expected in line, "failure %r" % line, app)
            check(INSTALLED not in out, "installed anyway", app)
            with open(notes) as f:
                check(f.read() == "mine", "the user's file changed", app)
            check(same_tree(self.bundle, self.old_bundle, ["notes.txt"]), "installed bundle changed", app)
            check(leftovers(self.bundle) == [], "left %r" % leftovers(self.bundle), app)
            check(last_server_answers(app), "the server does not answer", app)
            wait_for_menu(item, UPDATE_MENU, app)
            leave(app)

    def download_progress_shows_in_the_menu(self):
        """While the archive downloads, the third item reads "Downloading v2026.46.0…" and is
        disabled; the update then installs."""
        self.release()
        with self.offered_update() as (server, desktop, panel, app, item):
            try:
                server.hold_downloads()
                item.click(UPDATE_ITEM)
                wait_for_menu(item, [FIRST_MENU[0], FIRST_MENU[1], (DOWNLOADING_ITEM, "plain", None, False),
                                     FIRST_MENU[3]], app)
                check(app.out().count(STARTED) == 1 and STOPPED not in app.out(),
                      "the server stopped during the download", app)
                server.release_downloads()
                app.wait_for_output(INSTALLED)
                P.wait_until(lambda: len(panel.watcher.items) >= 2, "the new version's tray item")
                self.others.append(connection_pid(desktop.bus, panel.watcher.items[1][0]))
                P.wait_until(lambda: leftovers(self.bundle) == [], "the previous bundle to go")
                check(same_tree(self.bundle, self.new_bundle), "installed bundle is not the new one", app)
            finally:
                self.end_others()

    def _update_with_deltas(self, change=None):
        """Releases the running version and then the new one, which carries a delta from it;
        `change` spoils something before the app starts. The update installs, and the installed
        bundle is then the new release, file for file. Returns the requests and the log."""
        self.release(bundle=self.old_bundle, version=OLD)
        self.release()
        if change:
            change()
        with self.offered_update() as (server, desktop, panel, app, item):
            try:
                item.click(UPDATE_ITEM)
                app.wait_for_output(INSTALLED)
                P.wait_until(lambda: len(panel.watcher.items) >= 2, "the new version's tray item")
                self.others.append(connection_pid(desktop.bus, panel.watcher.items[1][0]))
                P.wait_until(lambda: leftovers(self.bundle) == [], "the previous bundle to go")
                check(same_tree(self.bundle, self.new_bundle), "installed bundle is not the new one", app)
                check(FAILED not in app.out(), "the installation failed", app)
                return server.requests, app.out()
            finally:
                self.end_others()

    def update_through_a_delta_equals_the_full_archive(self):
        """With a delta from the running version published, only the delta is downloaded, and
        the bundle rebuilt from it is the new release, file for file."""
        requests, out = self._update_with_deltas()
        check(DELTA in requests and ARCHIVE not in requests, "requests %r" % requests)
        check(DELTA_FALLBACK not in out, "the delta was not used:\n" + out)

    def delta_for_another_version_is_ignored(self):
        """A release whose delta applies to another version installs from the full archive and
        says why, once."""
        def other_version():
            path = os.path.join(self.site, "channels", "stable.json")
            with open(path) as f:
                manifest = json.load(f)
            deltas = manifest["platforms"]["linux-x86_64"]["deltas"]
            deltas["2026.44.0"] = deltas.pop(OLD)
            with open(path, "w") as f:
                json.dump(manifest, f)
        requests, out = self._update_with_deltas(other_version)
        check(ARCHIVE in requests and not any(r.endswith(".delta") for r in requests),
              "requests %r" % requests)
        check(out.count(DELTA_FALLBACK) == 1 and
              DELTA_FALLBACK + 'the release has no delta from version "%s"' % OLD in out,
              "no warning that says why:\n" + out)

    def edited_installed_file_falls_back_to_the_full_archive(self):
        """An installed file edited since its release makes the delta unusable: the update says
        which file, removes what it rebuilt and installs from the full archive."""
        icons = os.path.join(self.bundle, "icons")
        name = sorted(n for n in os.listdir(icons) if os.path.isfile(os.path.join(icons, n)))[0]

        def edit():
            with open(os.path.join(icons, name), "ab") as f:
                f.write(b"edited")
        requests, out = self._update_with_deltas(edit)
        check(DELTA in requests and ARCHIVE in requests, "requests %r" % requests)
        check(out.count(DELTA_FALLBACK) == 1 and
              DELTA_FALLBACK + 'the installed "icons/%s" is not the file the delta expects' % name in out,
              "no warning that says why:\n" + out)

    def server_pid(self, app):
        """The server's pid, from the process tree: the app's one child running the server."""
        def find():
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    if int(fields[1]) == app.process.pid and os.readlink(
                            "/proc/%s/exe" % entry).endswith("/vellomire-server"):
                        return int(entry)
                except (OSError, IndexError, ValueError):
                    continue
            return None
        return P.wait_until(find, "the server process")

    def rollout_is_offered_only_when_the_user_asks(self):
        """A release rolling out to 0.01 % of installations: the periodic check of an installation
        whose number lies above that says so and offers nothing; "Check for Updates" offers it."""
        self.release(extra=["--rollout", "0.0001"])
        with self.server(), P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            try:
                item = panel.wait_for_item()
                app.wait_for_output("[INFO][updater] Version %s is rolling out to 0.01 %% of "
                                    "installations and is not offered here yet" % NEW)
                wait_for_menu(item, FIRST_MENU, app)
                number_file = os.path.join(app.state_home, self.identifier, "update-rollout-number")
                check(os.stat(number_file).st_mode & 0o777 == 0o600, "the number is not private", app)
                with open(number_file) as f:
                    number = float(f.read())
                if number < 0.0001:
                    raise Skip("this installation drew %r, inside the rollout" % number)
                item.click("Check for Updates")
                app.wait_for_output("[INFO][updater] Update available: v" + NEW)
                wait_for_menu(item, UPDATE_MENU, app)
                leave(app)
            finally:
                app.stop()

    def canary_from_the_command_line_applies_to_the_next_check(self):
        """The first check asks the stable channel (nothing newer there); the channel is switched
        to canary on the command line while the app runs; "Check for Updates" then asks the
        canary channel, which offers the update."""
        R.write_manifest(self.site, "stable", OLD)
        self.release(channel="canary")
        with self.server() as server, P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            try:
                item = panel.wait_for_item()
                app.wait_for_output(LATEST)
                wait_for_menu(item, FIRST_MENU, app)
                answer = self.cli("channel", "canary", env=app.env)
                check(answer.returncode == 0, "channel canary: %r" % (answer,), app)
                item.click("Check for Updates")
                app.wait_for_output(checking(self.port, "canary"))
                app.wait_for_output("[INFO][updater] Update available: v" + NEW)
                wait_for_menu(item, UPDATE_MENU, app)
                check(server.requests == ["/channels/stable.json", "/channels/canary.json"],
                      "requests %r" % server.requests, app)
                leave(app)
            finally:
                app.stop()

    def no_network_fails_the_check_and_the_app_goes_on(self):
        """Without any network (a private network namespace with nothing but its loopback, which
        the app's own server needs) the periodic check logs "Check failed: {}" and the app keeps
        supervising its server."""
        offline = ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$0"']
        if subprocess.run(offline + ["true"], capture_output=True).returncode != 0:
            raise Skip("cannot make a network namespace here (unshare -rn, ip)")
        env = P.App(self.bundle, self.identifier, self.workdir, {}, name="probe",
                    command=["true"]).env
        env.pop("DISPLAY", None)
        out_path = os.path.join(self.workdir, "offline.out")
        with open(out_path, "wb") as out:
            app = subprocess.Popen(offline + [os.path.join(self.bundle, "vellomire-desktop")],
                                   env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def text():
            with open(out_path, "rb") as f:
                return f.read().decode(errors="replace")
        try:
            P.wait_until(lambda: "[ERROR][updater] Check failed: " in text(), "the failed check")
            log = text()
            check(in_order(log, [STARTED, checking(self.port, "stable"), "[ERROR][updater] Check failed: "]),
                  "records out of order:\n" + log)
            line = log[log.index("Check failed: "):].split("\n", 1)[0]
            check(len(line) > len("Check failed: "), "no reason in %r" % line)
            check(app.poll() is None, "app ended:\n" + log)
            check(log.count(STARTED) == 1 and "Restarting in" not in log, "server disturbed:\n" + log)
        finally:
            app.send_signal(signal.SIGTERM)
            status = app.wait(60)
            check(status == 0, "exit status %r:\n%s" % (status, text()))

    def hostile_manifest(self, name, body):
        """Publishes `body` as the stable manifest and starts the app without a display; the
        periodic check reads it about 5 s after start."""
        os.makedirs(os.path.join(self.site, "channels"), exist_ok=True)
        with open(os.path.join(self.site, "channels", "stable.json"), "w") as f:
            f.write(body)
        return P.App(self.bundle, self.identifier, self.workdir, {}, name=name)

    def nested_manifest_fails_the_check_and_the_app_goes_on(self):
        """A manifest that announces a newer version inside 200,000 levels of nested arrays
        fails the check with a message; the app neither crashes nor disturbs its server."""
        levels = 200000
        body = '{"version": "%s", "url": "https://127.0.0.1:1/a.tar.gz", "signature": "bm9uZQ==", ' \
               '"extra": %s%s}' % (NEW, "[" * levels, "]" * levels)
        with self.server():
            app = self.hostile_manifest("nested", body)
            try:
                app.wait_for_output("[ERROR][updater] Check failed: ")
                out = app.out()
                check("[ERROR][updater] Check failed: error decoding response body: the document "
                      "nests deeper than 64 levels" in out, "another failure", app)
                check(app.process.poll() is None, "app ended", app)
                check(out.count(STARTED) == 1 and "Restarting in" not in out, "server disturbed", app)
            finally:
                leave(app)

    def quit_while_a_huge_manifest_is_read_exits_promptly(self):
        """A manifest of 100,000 platform entries (about 10 MB) is read in a moment, and a Quit
        (SIGTERM) once the app has received it ends the app at once, releasing the instance for
        the next start, instead of after minutes of reading."""
        entries = ", ".join('"p%d-x86_64": {"url": "https://127.0.0.1:1/%d.tar.gz", "signature": "bm9uZQ=="}'
                            % (i, i) for i in range(100000))
        body = '{"version": "%s", "platforms": {%s, "linux-x86_64": {"url": ' \
               '"https://127.0.0.1:1/a.tar.gz", "signature": "bm9uZQ=="}}}' % (NEW, entries)
        with self.server() as server:
            server.watch("/channels/stable.json")
            app = self.hostile_manifest("huge", body)
            try:
                app.wait_for_output(STARTED)
                P.wait_until(lambda: "/channels/stable.json" in server.received(),
                             "the app to receive the whole manifest")
                app.process.send_signal(signal.SIGTERM)
                status = app.wait_for_exit(timeout=30)
                check(status == 0, "exit status %r" % status, app)
                check("[INFO][sidecar] Vellomire server stopped" in app.out(), "server not stopped", app)
            finally:
                if app.process.poll() is None:
                    app.process.kill()
                    app.process.wait()

    def rebuild_with_update_shows_it_third(self):
        """A check that finds an update rebuilds the menu: "Update Available (v2026.46.0)" takes
        the place of Check for Updates, the panel is told of the new menu, and the rebuilt Start
        on Boot still works."""
        self.release()
        with self.server(), P.Desktop(self.workdir) as desktop:
            panel = desktop.start_panel()
            app = self.app(desktop)
            try:
                item = panel.wait_for_item()
                wait_for_menu(item, FIRST_MENU, app)
                # A panel that keeps the layout it read learns of a new one only from a signal:
                # the item's NewMenu or the menu's LayoutUpdated.
                announced = []
                desktop.bus.add_signal_receiver(
                    lambda *args, **where: announced.append(where["member"]),
                    bus_name=item.service, member_keyword="member")
                self.offered(app, item)
                P.wait_until(lambda: {"NewMenu", "LayoutUpdated"} & set(announced),
                             "the new menu to be announced")
                check(len(item.menu_layout()) == 4, "entries %r" % item.menu_layout(), app)
                item.click("Start on Boot")
                wait_for_menu(item, with_autostart(UPDATE_MENU, True), app)
                check(os.path.exists(app.autostart_file()), "no autostart entry", app)
                check("[ERROR]" not in app.out(), "errors logged", app)
                leave(app)
            finally:
                app.stop()


def server_port_last(out):
    return int(out.rsplit("Starting Vellomire server sidecar on port ", 1)[1].split("...")[0])


def leave(app):
    status = app.stop()
    check(status == 0, "app exit status %r" % status, app)


def scenario_names():
    return sorted(n for n in vars(Scenarios)
                  if not n.startswith("_") and n not in ("release", "server", "app", "cli", "end_others",
                                                         "offered", "server_pid", "hostile_manifest",
                                                         "broken_release"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--update-dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--identifier", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("scenario", nargs="?")
    args = parser.parse_args()
    return P.run_scenario(args, scenario_names(), ("Xvfb", "dbus-daemon", "openssl", "minisign"),
                          lambda workdir: Scenarios(os.path.abspath(args.update_dir), args.port, args.identifier,
                                                    workdir))


if __name__ == "__main__":
    sys.exit(main())
