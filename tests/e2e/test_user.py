"""Running the installed bundle as an unprivileged test user, for desktops that refuse root
(sway, GNOME Shell).

The user is made when missing. It cannot enter a checkout that lies in a folder others may not
enter (root's home is mode 0700), so it gets a copy of the bundle in a folder of its own.
"""
import os
import pwd
import shutil
import subprocess


def test_user(name):
    """The account of that name, made (a system user with a home) when missing."""
    try:
        return pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "--system", "--create-home", "--shell", "/bin/sh", name],
                       check=True)
        return pwd.getpwnam(name)


def reachable_bundle(bundle, folder, user):
    """A copy of the bundle under `folder` (made here, owned by `user`) that the user can read
    and run wherever the original lies. Returns its path."""
    os.makedirs(folder, exist_ok=True)
    os.chown(folder, user.pw_uid, user.pw_gid)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, "bundle")
    # Links kept as links: the bundle's libraries point at their versioned names.
    shutil.copytree(bundle, copy, symlinks=True)
    for root, dirs, files in os.walk(copy):
        for name in [root] + [os.path.join(root, f) for f in files + dirs]:
            os.lchown(name, user.pw_uid, user.pw_gid)
    return copy
