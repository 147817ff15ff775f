"""A release server on the loopback address for the update scenarios: a test CA made with
openssl, a folder published over HTTPS by a plain static file server, and releases made by
tools/make-release exactly as a release manager makes them.
"""
import fcntl
import functools
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_RELEASE = os.path.join(ROOT, "tools", "make-release")


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(folder):
    """(Re)creates a CA and a certificate for 127.0.0.1 signed by it in `folder`: ca.pem (what
    the test variants of the app trust), server.pem and server.key."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem.part", "-days", "2", "-subj", "/CN=Vellomire test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem.part", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)
    os.replace(os.path.join(folder, "ca.pem.part"), os.path.join(folder, "ca.pem"))


def ensure_ca(folder):
    """The CA of `folder`, made unless one valid for another day is there already: scenarios
    that run side by side share it, and only one of them makes it (under a lock beside it)."""
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    with open(folder + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ca = os.path.join(folder, "ca.pem")
        if os.path.exists(os.path.join(folder, "server.key")) and subprocess.run(
                ["openssl", "x509", "-checkend", "86400", "-noout", "-in", ca],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return
        make_ca(folder)


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        self.server.requests.append(self.path)

    def copyfile(self, source, outputfile):
        # At most `rate` bytes a second when the server is given one (a line of that speed).
        rate = self.server.rate
        if not rate:
            return super().copyfile(source, outputfile)
        chunk = max(rate // 50, 1)
        start, sent = time.monotonic(), 0
        while True:
            data = source.read(chunk)
            if not data:
                return
            outputfile.write(data)
            sent += len(data)
            ahead = sent / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)

    def do_GET(self):  # noqa: N802 - the base class's name
        # An archive waits while the server holds downloads (to see the app during one).
        if self.path.startswith("/releases/"):
            self.server.downloads_go.wait(120)
        super().do_GET()
        if self.path not in self.server.watched:
            return
        # The client lets go of the connection once it holds the whole answer: wait for that.
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            while self.connection.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass
        self.server.received.append(self.path)


class ReleaseServer:
    """Publishes `site` at https://127.0.0.1:port until stop(). Records the paths asked for."""

    def __init__(self, site, port, ca_folder, rate=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(ca_folder, "server.pem"),
                                os.path.join(ca_folder, "server.key"))
        handler = functools.partial(Handler, directory=site)
        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.httpd.daemon_threads = True
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.httpd.requests = []
        self.httpd.watched = set()  # paths whose answers received() reports
        self.httpd.received = []
        self.httpd.rate = rate
        self.httpd.downloads_go = threading.Event()
        self.httpd.downloads_go.set()
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def requests(self):
        return list(self.httpd.requests)

    def watch(self, path):
        """From now on, received() lists `path` once a client has taken its whole answer."""
        self.httpd.watched.add(path)

    def received(self):
        return list(self.httpd.received)
    def hold_downloads(self):
        self.httpd.downloads_go.clear()

    def release_downloads(self):
        self.httpd.downloads_go.set()

    def stop(self):
        if self.thread is None:
            return
        self.httpd.downloads_go.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
        self.thread = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def make_release(bundle, version, channel, site, port, secret_key, public_key, notes="", extra=()):
    """Runs tools/make-release for an already built bundle; returns the archive's path."""
    done = subprocess.run(
        [MAKE_RELEASE, "--bundle", bundle, "--out", site, "--base-url", "https://127.0.0.1:%d" % port,
         "--secret-key", secret_key, "--public-key", public_key, "--notes", notes, *extra, version,
         channel],
        check=True, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return done.stdout.splitlines()[0]


def write_manifest(site, channel, version, url="https://127.0.0.1:1/none.tar.gz", signature="bm9uZQ=="):
    """A channel manifest without a real archive (for checks that must find no update)."""
    import json
    os.makedirs(os.path.join(site, "channels"), exist_ok=True)
    with open(os.path.join(site, "channels", channel + ".json"), "w") as f:
        json.dump({"version": version, "platforms": {
            "linux-x86_64": {"url": url, "signature": signature}}}, f)


def sign_again(archive, secret_key, site, channel, version):
    """Replaces a published archive's signature (the .minisig beside it and the one in the
    channel's manifest) with one made by `secret_key`."""
    import base64
    import json
    signature = archive + ".minisig"
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", archive, "-x", signature,
                    "-t", "version:" + version], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(signature, "rb") as f:
        encoded = base64.b64encode(f.read()).decode("ascii")
    manifest_path = os.path.join(site, "channels", channel + ".json")
    with open(manifest_path) as f:
        manifest = json.load(f)
    for entry in manifest["platforms"].values():
        entry["signature"] = encoded
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)


def make_key(folder):
    """Another signing key, without a password: (secret, public)."""
    os.makedirs(folder, exist_ok=True)
    secret, public = os.path.join(folder, "other.key"), os.path.join(folder, "other.pub")
    subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return secret, public
