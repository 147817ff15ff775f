#!/usr/bin/python3
"""The installed bundle on a machine that never built the app: a minimal Debian system
(mmdebstrap --variant=minbase) holding only the base set of libraries, entered with chroot.

    /usr/bin/python3 bundle_system.py --bundle INSTALL_DIR --cache FOLDER --suite SUITE \\
        --identifier APP_ID SCENARIO

The system is made once per suite and kept under FOLDER (rootfs-SUITE); it is made again when
the package list below changes. The bundle is copied to /opt/vellomire inside. Each scenario
runs the app in the chroot, in a mount namespace of its own (its /proc, /dev and the test's
folder are mounted there and vanish with it); the X server and the session bus stay outside and
are reached through their abstract sockets, which a chroot shares. Exit 0 when it passed, 1
when it failed, 77 when it could not run here (not root, no chroot, no mirror).
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import panel as P  # noqa: E402

SKIP, Skip = P.SKIP, P.Skip
STARTED = "[INFO][sidecar] Vellomire server started successfully"
MIRROR = "http://deb.debian.org/debian"
INSIDE = "/opt/vellomire"

# The base set (cmake/Bundle.cmake) as Debian packages: what every desktop session has, and
# nothing more. The suites name GLib's package differently.
BASE_PACKAGES = ["libc6", "libstdc++6", "libgcc-s1", "zlib1g", "libx11-6", "libx11-xcb1",
                 "libxcb1", "libxkbcommon0", "libwayland-client0", "libwayland-cursor0",
                 "libwayland-egl1", "libgl1", "libopengl0", "libegl1", "libfontconfig1",
                 "libfreetype6",
                 "libdbus-1-3"]
GLIB = {"bookworm": "libglib2.0-0", "trixie": "libglib2.0-0t64"}

# Runs in a fresh mount namespace: mounts what the app needs inside the system, then becomes
# the command inside it (exec, so signals sent to the process reach the app itself).
ENTER = r"""
set -e
root=$1; shift
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
while [ "$1" != -- ]; do
  mkdir -p "$root$1"
  mount --bind "$1" "$root$1"
  shift
done
shift
exec chroot "$root" "$@"
"""


def check(condition, message, app=None):
    if not condition:
        raise AssertionError(message + ("\n" + app.describe() if app else ""))


def packages(suite):
    return sorted(BASE_PACKAGES + [GLIB.get(suite, "libglib2.0-0")])


def mirror_reachable(suite):
    try:
        with urllib.request.urlopen("%s/dists/%s/Release" % (MIRROR, suite), timeout=20) as reply:
            return reply.status == 200
    except OSError:
        return False


def prepare_system(cache, suite):
    """The minimal system of this suite, made once and reused while the package list holds."""
    folder = os.path.join(cache, "rootfs-" + suite)
    stamp = os.path.join(folder, ".vellomire-packages")
    wanted = "\n".join(packages(suite)) + "\n"
    try:
        with open(stamp) as f:
            if f.read() == wanted:
                return folder
    except OSError:
        pass
    if os.geteuid() != 0:
        raise Skip("making and entering the minimal system needs root (mmdebstrap, chroot, mount)")
    if not shutil.which("mmdebstrap"):
        raise Skip("mmdebstrap is not installed (tools/install-deps installs it)")
    if not mirror_reachable(suite):
        raise Skip("the package mirror %s does not serve %s here" % (MIRROR, suite))
    partial = folder + ".part"
    shutil.rmtree(partial, ignore_errors=True)
    made = subprocess.run(["mmdebstrap", "--variant=minbase", "--include=" + ",".join(packages(suite)),
                           suite, partial, MIRROR], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        shutil.rmtree(partial, ignore_errors=True)
        raise AssertionError("mmdebstrap failed:\n" + made.stdout.decode(errors="replace")[-4000:])
    with open(os.path.join(partial, ".vellomire-packages"), "w") as f:
        f.write(wanted)
    shutil.rmtree(folder, ignore_errors=True)
    os.rename(partial, folder)
    return folder


def enter(root, command, binds=()):
    """The command line that runs `command` inside the system, with `binds` (host folders)
    mounted at the same paths."""
    return (["unshare", "--mount", "--propagation", "private", "sh", "-c", ENTER, "sh", root]
            + list(binds) + ["--"] + command)


def inside_env(workdir):
    return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": os.path.join(workdir, "home"),
            "XDG_CONFIG_HOME": os.path.join(workdir, "home", "config"),
            "XDG_STATE_HOME": os.path.join(workdir, "home", "state"),
            "XDG_DATA_HOME": os.path.join(workdir, "data"), "LANG": "C.UTF-8"}


def elf_files(folder):
    for base, _, files in os.walk(folder):
        for name in sorted(files):
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield path


class Scenarios:
    def __init__(self, workdir, args):
        self.workdir = workdir
        self.identifier = args.identifier
        if os.geteuid() != 0:
            raise Skip("entering the minimal system needs root (chroot, mount)")
        for tool in ("unshare", "chroot", "mount"):
            if not shutil.which(tool):
                raise Skip("%s is not installed" % tool)
        if not os.path.isfile(os.path.join(args.bundle, "vellomire-bundle.json")):
            raise AssertionError("%s is no installed bundle (cmake --install BUILD --prefix DIR)"
                                 % args.bundle)
        self.root = prepare_system(args.cache, args.suite)
        probe = subprocess.run(enter(self.root, ["/bin/true"]), capture_output=True)
        if probe.returncode != 0:
            raise Skip("chroot into the minimal system is refused here: "
                       + probe.stderr.decode(errors="replace").strip())
        # A fresh copy of the bundle each time: the system is kept, the bundle is the build's.
        target = self.root + INSIDE
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(args.bundle, target, symlinks=True)
        for folder in ("home", "data"):
            os.makedirs(os.path.join(workdir, folder), exist_ok=True)

    def run_inside(self, command, timeout=120):
        return subprocess.run(enter(self.root, command, [self.workdir]), env=inside_env(self.workdir),
                              capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def ldd_resolves(self):
        """The identity file lists exactly the bundle's top, and every ELF file of the bundle
        finds all its libraries: the bundle's own or the base set's."""
        with open(os.path.join(self.root + INSIDE, "vellomire-bundle.json")) as f:
            identity = json.load(f)
        check(identity["entries"] == sorted(os.listdir(self.root + INSIDE)),
              "identity %r, bundle %r" % (identity["entries"], sorted(os.listdir(self.root + INSIDE))))
        check(identity["identifier"] == self.identifier and identity["platform"] == "linux-" + os.uname().machine,
              "identity %r" % identity)
        unresolved = []
        files = list(elf_files(self.root + INSIDE))
        check(len(files) > 50, "only %d ELF files in the bundle" % len(files))
        for path in files:
            inside = path[len(self.root):]
            done = self.run_inside(["/usr/bin/ldd", inside])
            if done.returncode != 0 or "not found" in done.stdout:
                unresolved.append("%s:\n%s%s" % (inside, done.stdout, done.stderr))
        check(not unresolved, "unresolved libraries:\n" + "\n".join(unresolved))

    def cli_answers(self):
        """The command line answers inside the system, and sets what it is asked to."""
        app = INSIDE + "/vellomire-desktop"
        done = self.run_inside([app, "channel"])
        check(done.returncode == 0 and done.stdout == "stable\n",
              "channel: %d %r %r" % (done.returncode, done.stdout, done.stderr))
        done = self.run_inside([app, "feature", "mcp", "enabled"])
        check(done.returncode == 0, "feature mcp enabled: %d %r" % (done.returncode, done.stderr))
        done = self.run_inside([app, "feature", "mcp"])
        check(done.stdout == "enabled\n", "feature mcp: %r %r" % (done.stdout, done.stderr))
        done = self.run_inside([app, "--help"])
        check(done.returncode == 0 and "channel" in done.stdout, "--help: %r" % done.stdout)

    def headless_supervises_the_server(self):
        """Without a display the app starts the bundle's server, which answers; SIGTERM stops
        both, and no launcher entry is written."""
        app = P.App(INSIDE, self.identifier, self.workdir, {}, extra_env=inside_env(self.workdir),
                    command=enter(self.root, [INSIDE + "/vellomire-desktop"], [self.workdir]))
        try:
            app.wait_for_output(STARTED)
            # Started is the spawn; the server answers once it says it listens.
            app.wait_for_output("Vellomire server listening on")
            port = int(app.out().split("sidecar on port ")[1].split("...")[0])
            with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=10) as reply:
                check(reply.status == 200, "server answered %d" % reply.status, app)
            app.process.send_signal(signal.SIGTERM)
            status = app.wait_for_exit()
            check(status == 0, "exit status %r" % status, app)
            check("Vellomire server stopped" in app.out(), "no server stop logged", app)
            check(not os.path.exists(os.path.join(self.workdir, "data", "applications")),
                  "a headless run wrote a launcher entry", app)
        finally:
            app.stop()

    def tray_menu_and_quit(self):
        """Under Xvfb and a status-notifier panel outside the system, the app inside shows its
        icon and menu with the bundle's own Qt plugins (not those QT_PLUGIN_PATH and
        QT_QPA_PLATFORM_PLUGIN_PATH name), writes its launcher entry for the bundle's place, and
        Quit exits 0."""
        if not shutil.which("Xvfb") or not shutil.which("dbus-daemon"):
            raise Skip("Xvfb and dbus-daemon are needed for the panel")
        with P.Desktop(self.workdir) as desktop:
            binds = [self.workdir]
            address = desktop.bus_address
            if "path=" in address:
                binds.append(os.path.dirname(address.split("path=")[1].split(",")[0]))
            panel = desktop.start_panel()
            env = inside_env(self.workdir)
            env.update({"XDG_RUNTIME_DIR": os.path.join(self.workdir, "runtime")})
            # Plugins elsewhere that the user's environment names: Qt must not take them.
            foreign = os.path.join(self.workdir, "foreign-plugins")
            shutil.copytree(self.root + INSIDE + "/plugins", foreign)
            env.update({"QT_PLUGIN_PATH": foreign,
                        "QT_QPA_PLATFORM_PLUGIN_PATH": os.path.join(foreign, "platforms")})
            app = P.App(INSIDE, self.identifier, self.workdir, desktop.env(), extra_env=env,
                        command=enter(self.root, [INSIDE + "/vellomire-desktop"], binds))
            try:
                item = panel.wait_for_item()
                with open("/proc/%d/maps" % app.process.pid) as f:
                    mapped = {line.split()[-1] for line in f if "/plugins/" in line}
                # Seen from outside, the paths inside the system start with its root.
                check(self.root + INSIDE + "/plugins/platforms/libqxcb.so" in mapped
                      and not any(foreign in path for path in mapped),
                      "plugins mapped: %r" % sorted(mapped), app)
                labels = [entry[0] for entry in item.visible_menu()]
                check(labels == ["Open", "Start on Boot", "Check for Updates", "Quit"],
                      "menu %r" % labels, app)
                app.wait_for_output(STARTED)
                entry = os.path.join(self.workdir, "data", "applications",
                                     self.identifier + ".desktop")
                P.wait_until(lambda: os.path.exists(entry), "the launcher entry")
                with open(entry) as f:
                    text = f.read()
                check("\nTryExec=%s/vellomire-desktop\n" % INSIDE in text, "entry:\n" + text, app)
                check("\nIcon=%s/icons/128x128.png\n" % INSIDE in text, "entry:\n" + text, app)
                item.click("Quit")
                status = app.wait_for_exit()
                check(status == 0, "exit status %r" % status, app)
            finally:
                app.stop()


NAMES = ["ldd_resolves", "cli_answers", "headless_supervises_the_server", "tray_menu_and_quit"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bundle", required=True, help="an installed bundle")
    parser.add_argument("--cache", required=True, help="folder that keeps the minimal systems")
    parser.add_argument("--suite", default="bookworm", choices=sorted(GLIB))
    parser.add_argument("--identifier", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the scenario's folder")
    parser.add_argument("scenario", nargs="?")
    args = parser.parse_args()
    args.bundle = os.path.abspath(args.bundle)
    args.cache = os.path.abspath(args.cache)
    return P.run_scenario(args, NAMES, [], lambda workdir: Scenarios(workdir, args))


if __name__ == "__main__":
    sys.exit(main())
