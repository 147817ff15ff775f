#!/usr/bin/python3
"""tools/make-release on small bundles made here: what it packs, what it refuses, and how it
merges a channel's manifest. The bundles' "executable" is a file that carries a test key's
public half as the app's build carries it (Base64 of the key file), which is all the tool reads
from it. Needs minisign; exit 77 without it."""
import base64
import datetime
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_RELEASE = os.path.join(ROOT, "tools", "make-release")
VERSION = "2026.46.0"
ENTRIES = ["icons", "lib", "vellomire-bundle.json", "vellomire-desktop", "vellomire-server"]


def make_key(folder, name):
    secret, public = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pub")
    subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return secret, public


TRUE_ELF = shutil.which("true") or "/bin/true"


def make_bundle(folder, public_key, version=VERSION, platform="linux-x86_64", entries=ENTRIES,
                also_trusts=None):
    os.makedirs(os.path.join(folder, "icons"))
    os.makedirs(os.path.join(folder, "lib"))
    with open(public_key, "rb") as f:
        encoded = base64.b64encode(f.read())
    if also_trusts:
        # A build that trusts two keys carries them as one list.
        with open(also_trusts, "rb") as f:
            encoded += b";" + base64.b64encode(f.read())
    # Real ELF objects with build ids (the debug-files step reads them); the executable carries
    # the public key after its own bytes, where the tool finds the key built into the app.
    with open(TRUE_ELF, "rb") as f:
        elf = f.read()
    with open(os.path.join(folder, "vellomire-desktop"), "wb") as f:
        f.write(elf + b"\0" + encoded + b"\0" + os.urandom(64))
    os.chmod(os.path.join(folder, "vellomire-desktop"), 0o755)
    with open(os.path.join(folder, "vellomire-server"), "wb") as f:
        f.write(elf + b"server")
    with open(os.path.join(folder, "lib", "libQt6Core.so.6"), "wb") as f:
        f.write(elf + b"q" * 1000)
    with open(os.path.join(folder, "vellomire-bundle.json"), "w") as f:
        json.dump({"identifier": "com.vellomire.desktop", "version": version,
                   "platform": platform, "entries": sorted(entries)}, f)
    return folder


class MakeRelease(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vellomire-make-release-")
        self.secret, self.public = make_key(self.dir, "release")
        self.site = os.path.join(self.dir, "site")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def bundle(self, name="bundle", **kwargs):
        return make_bundle(os.path.join(self.dir, name), kwargs.pop("public", self.public), **kwargs)

    def release(self, bundle, version=VERSION, channel="stable", extra=()):
        return subprocess.run(
            [MAKE_RELEASE, "--bundle", bundle, "--out", self.site, "--base-url",
             "https://releases.example", "--secret-key", self.secret, *extra, version, channel],
            capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def publish(self, version, channel="stable", extra=()):
        """--manifest-only: the channel's manifest again, from archives released before."""
        return subprocess.run(
            [MAKE_RELEASE, "--manifest-only", "--out", self.site, "--base-url",
             "https://releases.example", "--secret-key", self.secret, *extra, version, channel],
            capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def trusted_comment(self, channel="stable", public=None):
        """The manifest signature's trusted comment, once minisign verified it with the key."""
        channel_file = os.path.join(self.site, "channels", channel + ".json")
        done = subprocess.run(["minisign", "-V", "-p", public or self.public, "-m", channel_file],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout.split("Trusted comment: ", 1)[1].strip()

    def manifest(self, channel="stable"):
        with open(os.path.join(self.site, "channels", channel + ".json")) as f:
            return json.load(f)

    def assertRefused(self, done, words):
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(words, done.stderr)

    def test_packs_exactly_the_bundle_under_one_folder_without_hard_links(self):
        bundle = self.bundle()
        # Two names of one file: tarfile alone would write the second as a hard link.
        os.link(os.path.join(bundle, "lib", "libQt6Core.so.6"),
                os.path.join(bundle, "lib", "libQt6Core.so.6.4.2"))
        done = self.release(bundle)
        self.assertEqual(done.returncode, 0, done.stderr)
        archive = done.stdout.splitlines()[0]
        self.assertTrue(archive.endswith("vellomire-desktop-2026.46.0-linux-x86_64.tar.gz"))
        with tarfile.open(archive) as tar:
            members = {m.name: m for m in tar.getmembers()}
            self.assertFalse([m.name for m in members.values() if not (m.isreg() or m.isdir())])
            top = "vellomire-desktop-" + VERSION
            self.assertEqual(sorted(n.split("/", 1)[1] for n in members if "/" in n and n.count("/") == 1),
                             sorted(ENTRIES))
            for name in ("lib/libQt6Core.so.6", "lib/libQt6Core.so.6.4.2"):
                member = members[top + "/" + name]
                with open(os.path.join(bundle, "lib", "libQt6Core.so.6"), "rb") as f:
                    self.assertEqual(tar.extractfile(member).read(), f.read())
            self.assertEqual(members[top + "/vellomire-desktop"].mode & 0o777, 0o755)
        # The debug files sit beside the archive, one per ELF object, named by build id.
        debug = [line for line in done.stdout.splitlines() if line.endswith(".debug")]
        self.assertTrue(debug)
        self.assertTrue(all(os.path.isfile(path) for path in debug))

    def test_refuses_what_the_app_would_refuse_or_another_version(self):
        cases = [
            ("version", dict(version="2026.45.0"), None, "the bundle is version 2026.45.0, not 2026.46.0"),
            ("foreign", {}, lambda b: open(os.path.join(b, "notes.txt"), "w").close(),
             "entries its identity file does not list: notes.txt"),
            ("missing", {}, lambda b: shutil.rmtree(os.path.join(b, "lib")),
             "lacks entries its identity file lists: lib"),
            ("fifo", {}, lambda b: os.mkfifo(os.path.join(b, "lib", "pipe")),
             "neither a file, a folder nor a symbolic link"),
            ("link outside", {}, lambda b: os.symlink("/etc/passwd", os.path.join(b, "lib", "x")),
             "links outside the bundle"),
            ("no identity", {}, lambda b: os.remove(os.path.join(b, "vellomire-bundle.json")),
             "has no vellomire-bundle.json"),
        ]
        for name, options, spoil, words in cases:
            with self.subTest(name):
                bundle = self.bundle(name, **options)
                if spoil:
                    spoil(bundle)
                self.assertRefused(self.release(bundle), words)

    def test_checks_the_signature_with_the_key_built_into_the_bundle(self):
        _, other_public = make_key(self.dir, "other")
        # Signed with the release key, but the app in the bundle trusts another: refused.
        self.assertRefused(self.release(self.bundle("other", public=other_public)),
                           "does not verify with the public key built into the bundle")
        # A --public-key that is not the bundle's own is refused before anything is published.
        self.assertRefused(self.release(self.bundle("given"), extra=["--public-key", other_public]),
                           "the bundle trusts another public key")
        self.assertEqual(self.release(self.bundle("same"), extra=["--public-key", self.public]).returncode, 0)

    def test_merges_the_platforms_of_one_version_into_the_channel(self):
        linux = self.release(self.bundle("linux"), extra=["--notes", "Fixes"])
        self.assertEqual(linux.returncode, 0, linux.stderr)
        mac = self.release(self.bundle("mac", platform="darwin-aarch64"))
        self.assertEqual(mac.returncode, 0, mac.stderr)
        manifest = self.manifest()
        self.assertEqual(manifest["version"], VERSION)
        self.assertEqual(manifest["notes"], "Fixes")
        self.assertEqual(sorted(manifest["platforms"]), ["darwin-aarch64", "linux-x86_64"])
        self.assertTrue(manifest["platforms"]["darwin-aarch64"]["url"].endswith(
            "/releases/2026.46.0/vellomire-desktop-2026.46.0-darwin-aarch64.tar.gz"))
        # The same platform again replaces its own entry (and its "-app" form) only.
        manifest["platforms"]["linux-x86_64-app"] = {"url": "https://old", "signature": "b2xk"}
        with open(os.path.join(self.site, "channels", "stable.json"), "w") as f:
            json.dump(manifest, f)
        again = self.release(self.bundle("linux-again"))
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(sorted(self.manifest()["platforms"]), ["darwin-aarch64", "linux-x86_64"])
        # A newer version drops the entries of the older one, which would offer its archive.
        newer = self.release(self.bundle("newer", version="2026.47.0"), version="2026.47.0")
        self.assertEqual(newer.returncode, 0, newer.stderr)
        self.assertEqual(list(self.manifest()["platforms"]), ["linux-x86_64"])
        self.assertIn("darwin-aarch64", newer.stderr)
        # Other channels are their own.
        self.assertEqual(self.release(self.bundle("canary"), channel="canary").returncode, 0)
        self.assertEqual(list(self.manifest("canary")["platforms"]), ["linux-x86_64"])

    def test_makes_signed_deltas_from_the_three_newest_earlier_releases(self):
        for version in ("2026.42.0", "2026.43.0", "2026.44.0", "2026.45.0"):
            done = self.release(self.bundle("b" + version, version=version), version=version,
                                extra=["--deltas", "0"])
            self.assertEqual(done.returncode, 0, done.stderr)
        done = self.release(self.bundle("new"))
        self.assertEqual(done.returncode, 0, done.stderr)
        entry = self.manifest()["platforms"]["linux-x86_64"]
        self.assertEqual(list(entry["deltas"]), ["2026.43.0", "2026.44.0", "2026.45.0"])
        for earlier, delta in entry["deltas"].items():
            name = "vellomire-desktop-%s-from-%s-linux-x86_64.delta" % (VERSION, earlier)
            self.assertEqual(delta["url"], "https://releases.example/releases/%s/%s" % (VERSION, name))
            path = os.path.join(self.site, "releases", VERSION, name)
            self.assertIn(path, done.stdout.splitlines())
            self.assertEqual(os.path.getsize(path), delta["size"])
            with open(path, "rb") as f:
                self.assertEqual(f.read(8), b"VLMDELTA")
            signature = base64.b64decode(delta["signature"])
            with open(path + ".minisig", "rb") as f:
                self.assertEqual(f.read(), signature)
            checked = subprocess.run(["minisign", "-V", "-p", self.public, "-m", path],
                                     capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stderr)
            comment = [line for line in signature.decode().splitlines()
                       if line.startswith("trusted comment: ")][0].split("\t")
            self.assertIn("version:" + VERSION, comment)
            self.assertIn("from:" + earlier, comment)
            self.assertIn("file:" + name, comment)

    def test_merges_the_deltas_of_one_version_and_drops_those_to_versions_gone(self):
        archives = {}
        for version in ("2026.43.0", "2026.45.0"):
            done = self.release(self.bundle("b" + version, version=version), version=version,
                                extra=["--deltas", "0"])
            self.assertEqual(done.returncode, 0, done.stderr)
            archives[version] = done.stdout.splitlines()[0]
        # An archive kept elsewhere serves as well.
        outside = os.path.join(self.dir, os.path.basename(archives["2026.43.0"]))
        shutil.move(archives["2026.43.0"], outside)
        shutil.rmtree(os.path.dirname(archives["2026.43.0"]))
        done = self.release(self.bundle("new"), extra=["--deltas", "1"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(list(self.manifest()["platforms"]["linux-x86_64"]["deltas"]), ["2026.45.0"])
        done = self.release(self.bundle("again"), extra=["--deltas", "0", "--delta-from", outside])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(list(self.manifest()["platforms"]["linux-x86_64"]["deltas"]),
                         ["2026.43.0", "2026.45.0"])
        # Neither earlier version is in the release folder any more.
        shutil.rmtree(os.path.dirname(archives["2026.45.0"]))
        done = self.release(self.bundle("last"), extra=["--deltas", "0"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("deltas", self.manifest()["platforms"]["linux-x86_64"])
        newer = self.release(self.bundle("newer", version="2026.47.0"), version="2026.47.0",
                             extra=["--deltas", "0"])
        self.assertEqual(newer.returncode, 0, newer.stderr)
        self.assertNotIn("deltas", self.manifest()["platforms"]["linux-x86_64"])


    def test_rolls_out_widens_and_halts_without_building_and_signs_each_manifest(self):
        self.assertEqual(self.release(self.bundle("old", version="2026.45.0"),
                                      version="2026.45.0").returncode, 0)
        staged = self.release(self.bundle("new"), extra=["--rollout", "0.05"])
        self.assertEqual(staged.returncode, 0, staged.stderr)
        entry = self.manifest()["platforms"]["linux-x86_64"]
        self.assertEqual(entry["rollout"], 0.05)
        # Widening keeps the deltas released beside the archive.
        self.assertEqual(list(entry["deltas"]), ["2026.45.0"])
        archive_url = entry["url"]
        comment = self.trusted_comment()
        fields = dict(field.split(":", 1) for field in comment.split("\t"))
        self.assertEqual(fields["channel"], "stable")
        expires = datetime.datetime.fromisoformat(fields["expires"].replace("Z", "+00:00"))
        days = (expires - datetime.datetime.now(datetime.timezone.utc)).total_seconds() / 86400
        self.assertTrue(29.9 < days <= 30, days)

        # Wider, without building: the same archive, a new share, a fresh signature.
        wider = self.publish(VERSION, extra=["--rollout", "0.5", "--manifest-expires", "7"])
        self.assertEqual(wider.returncode, 0, wider.stderr)
        self.assertEqual(self.manifest()["platforms"]["linux-x86_64"],
                         dict(entry, rollout=0.5))
        self.assertIn("channel:stable", self.trusted_comment())
        full = self.publish(VERSION)
        self.assertEqual(full.returncode, 0, full.stderr)
        self.assertNotIn("rollout", self.manifest()["platforms"]["linux-x86_64"])
        self.assertEqual(self.manifest()["platforms"]["linux-x86_64"]["url"], archive_url)

        # Halted: the previous version is the channel's again.
        halted = self.publish("2026.45.0")
        self.assertEqual(halted.returncode, 0, halted.stderr)
        self.assertEqual(self.manifest()["version"], "2026.45.0")
        self.assertTrue(self.manifest()["platforms"]["linux-x86_64"]["url"].endswith(
            "/releases/2026.45.0/vellomire-desktop-2026.45.0-linux-x86_64.tar.gz"))
        self.trusted_comment()

        self.assertRefused(self.publish("2026.44.0"), "no archive of version 2026.44.0")
        self.assertEqual(self.publish(VERSION, extra=["--rollout", "0"]).returncode, 2)
        self.assertEqual(self.publish(VERSION, extra=["--rollout", "1.5"]).returncode, 2)
        # The canary manifest is signed for its own channel.
        self.assertEqual(self.release(self.bundle("canary"), channel="canary").returncode, 0)
        self.assertIn("channel:canary", self.trusted_comment("canary"))

    def test_a_bundle_that_trusts_two_keys_takes_a_release_signed_with_either(self):
        new_secret, new_public = make_key(self.dir, "new")
        two = self.bundle("two", also_trusts=new_public)
        self.assertEqual(self.release(two).returncode, 0)
        self.secret = new_secret
        done = self.release(two, channel="canary")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.trusted_comment("canary", public=new_public)
        # One that trusts only the old key refuses what the new one signed.
        self.assertRefused(self.release(self.bundle("one")),
                           "does not verify with the public key built into the bundle")


if __name__ == "__main__":
    if not shutil.which("minisign"):
        print("SKIP: minisign is not installed")
        sys.exit(77)
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
