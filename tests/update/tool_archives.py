#!/usr/bin/env python3
"""Writes update archives as real tools write them into OUT/<name>.zip:
Info-ZIP `zip` at its default and highest level, with ZIP64 records, from a
pipe and to a pipe, over files with set-user-ID and sticky bits and over a
symbolic link; Python's zipfile by default, deflated, with force_zip64, to a
stream that cannot seek, and with members that carry no Unix attributes.

    tool_archives.py OUT
"""
import os
import subprocess
import sys
import zipfile

out = os.path.abspath(sys.argv[1])
tree = os.path.join(out, "tree")
special = os.path.join(out, "special")
PROGRAM = bytes(range(256)) * 400 + b"\x7fELF-like program text " * 2000


def write(path, data, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


# The release's shape: an updater, the program, notes, a folder of its own.
write(os.path.join(tree, "updater"), b"#!/bin/sh\nexit 0\n", 0o755)
write(os.path.join(tree, "bin", "quillon"), PROGRAM, 0o755)
write(os.path.join(tree, "notes.txt"), b"release notes\n" * 50, 0o644)
for folder in ("bin", "share"):
    os.makedirs(os.path.join(tree, folder), exist_ok=True)
    os.chmod(os.path.join(tree, folder), 0o755)

# Modes the unpacking must not keep as they are.
write(os.path.join(special, "setuid-program"), b"#!/bin/sh\n", 0o4755)
write(os.path.join(special, "setgid-program"), b"#!/bin/sh\n", 0o2775)
write(os.path.join(special, "everyone-writes"), b"shared\n", 0o666)
os.makedirs(os.path.join(special, "sticky"))
os.chmod(os.path.join(special, "sticky"), 0o1777)


def run_zip(argv, cwd, stdin=None, stdout=None):
    """`zip` with `stdin` (bytes) written to it through a pipe."""
    return subprocess.run(["zip", "-q", *argv], cwd=cwd, check=True, input=stdin, stdout=stdout).stdout


def archive(name):
    return os.path.join(out, name + ".zip")


run_zip(["-r", archive("zip-default"), "."], tree)
run_zip(["-r", "-9", archive("zip-9"), "."], tree)
run_zip(["-r", "-fz", archive("zip-fz"), "."], tree)
# Data read from a pipe: one member "-" with the pipe's mode (FIFO, 0600).
run_zip([archive("zip-from-pipe"), "-"], tree, stdin=PROGRAM)
# Written to a pipe: data descriptors after every member, ZIP64 local fields.
with open(archive("zip-to-pipe"), "wb") as f:
    f.write(run_zip(["-r", "-", "."], tree, stdout=subprocess.PIPE))
with open(archive("zip-pipe-to-pipe"), "wb") as f:
    f.write(run_zip(["-", "-"], tree, stdin=PROGRAM, stdout=subprocess.PIPE))
run_zip(["-r", archive("zip-special-modes"), "."], special)
os.symlink("/etc/passwd", os.path.join(out, "link"))
run_zip(["-y", archive("zip-symlink"), "link"], out)


def python_tree(z, **open_args):
    z.write(os.path.join(tree, "updater"), "updater")
    z.write(os.path.join(tree, "share"), "share")
    z.write(os.path.join(tree, "notes.txt"), "notes.txt")
    info = zipfile.ZipInfo.from_file(os.path.join(tree, "bin", "quillon"), "bin/quillon")
    info.compress_type = z.compression
    with open(os.path.join(tree, "bin", "quillon"), "rb") as src, z.open(info, "w", **open_args) as dst:
        dst.write(src.read())


with zipfile.ZipFile(archive("python-default"), "w") as z:
    python_tree(z)
with zipfile.ZipFile(archive("python-deflated"), "w", zipfile.ZIP_DEFLATED) as z:
    python_tree(z)
with zipfile.ZipFile(archive("python-zip64"), "w", zipfile.ZIP_DEFLATED) as z:
    python_tree(z, force_zip64=True)


class Unseekable:
    """A stream zipfile cannot seek back in, so it writes data descriptors."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()

    def tell(self):
        raise OSError("not seekable")


with open(archive("python-stream"), "wb") as f:
    with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
        python_tree(z, force_zip64=True)

# As a tool on another system writes them: no Unix attributes at all.
with zipfile.ZipFile(archive("python-no-unix-attributes"), "w", zipfile.ZIP_DEFLATED) as z:
    for name, data, attributes in (("readme.txt", b"plain", 0x20), ("folder/", b"", 0x10), ("folder/inner.txt", b"in", 0x20)):
        info = zipfile.ZipInfo(name)
        info.create_system = 0
        info.external_attr = attributes
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, data)
