#!/usr/bin/python3
"""Writes a plug-in archive for the client tests: the plug-in library under lib/orvia, a text
file naming the release, and the one twist a hostile mirror would add.
Usage: make-archive.py TWIST OUT LIBRARY RELEASE"""
import os
import stat
import subprocess
import sys
import tempfile
import zipfile

twist, out, library, release = sys.argv[1:5]
with open(library, "rb") as f:
    library_bytes = f.read()


def good_entries(archive):
    archive.writestr("lib/orvia/libfixture.so", library_bytes)
    archive.writestr("README.txt", "release %s\n" % release)


if twist == "encrypted":
    # Python's zipfile cannot encrypt; Info-ZIP can.
    with tempfile.TemporaryDirectory() as folder:
        os.makedirs(os.path.join(folder, "lib/orvia"))
        with open(os.path.join(folder, "lib/orvia/libfixture.so"), "wb") as f:
            f.write(library_bytes)
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["zip", "-q", "-r", "-P", "secret", os.path.abspath(out), "lib"], cwd=folder, check=True)
    sys.exit(0)

with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
    good_entries(archive)
    if twist == "dotdot":
        archive.writestr("lib/../../escaped.txt", "outside\n")
    elif twist == "absolute":
        info = zipfile.ZipInfo("lib/x")
        info.filename = "/tmp/absolute.txt"
        archive.writestr(info, "outside\n")
    elif twist == "backslash":
        archive.writestr("lib\\orvia\\x.txt", "x\n")
    elif twist == "drive":
        info = zipfile.ZipInfo("x")
        info.filename = "C:/x.txt"
        archive.writestr(info, "x\n")
    elif twist == "symlink":
        info = zipfile.ZipInfo("lib/orvia/link.so")
        info.create_system = 3
        info.external_attr = (stat.S_IFLNK | 0o777) << 16
        archive.writestr(info, "/etc/passwd")
    elif twist == "duplicate":
        import warnings
        warnings.simplefilter("ignore")
        archive.writestr("README.txt", "again\n")
    elif twist == "large":
        # 2 MiB that no deflater shrinks: more than a nearly full disk holds.
        archive.writestr("lib/orvia/large.bin", os.urandom(2 << 20))
    elif twist == "bomb":
        # 64 MiB of zeros: about 1,000:1.
        archive.writestr("lib/orvia/zeros.bin", bytes(64 << 20))
    elif twist != "good" and twist != "crc":
        sys.exit("unknown twist " + twist)

if twist == "crc":
    # The local header's CRC no longer agrees with the central directory's.
    with open(out, "r+b") as f:
        f.seek(14)
        crc = bytearray(f.read(4))
        crc[0] ^= 0xFF
        f.seek(14)
        f.write(crc)
