#!/usr/bin/env python3
"""Writes the seed corpus of the zip extraction fuzz target into extract/ beside
this script: a few tiny, valid archives covering stored and deflate entries,
folder entries, nested names and a ZIP64 entry. Output is deterministic, so
rerunning the script leaves the files unchanged."""
import os
import zipfile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "extract")
STAMP = (2024, 1, 1, 0, 0, 0)


def entry(name, method=zipfile.ZIP_STORED, attr=0o100644 << 16):
    info = zipfile.ZipInfo(name, date_time=STAMP)
    info.compress_type = method
    info.create_system = 3
    info.external_attr = attr
    return info


def write(name, entries):
    with zipfile.ZipFile(os.path.join(HERE, name), "w") as zf:
        for info, data, zip64 in entries:
            if zip64:
                with zf.open(info, "w", force_zip64=True) as out:
                    out.write(data)
            else:
                zf.writestr(info, data)


def main():
    os.makedirs(HERE, exist_ok=True)
    write("stored.zip", [
        (entry("data/", attr=(0o40755 << 16) | 0x10), b"", False),
        (entry("data/x.bin"), b"stored content\n", False),
    ])
    write("deflate.zip", [
        (entry("system/qd.exe", zipfile.ZIP_DEFLATED), b"MZ" + b"\0" * 64 + b"deflate", False),
        (entry("readme.txt", zipfile.ZIP_DEFLATED), b"hello hello hello\n", False),
    ])
    write("zip64.zip", [
        (entry("big/z64.bin", zipfile.ZIP_DEFLATED), b"zip64 extra fields\n", True),
    ])


if __name__ == "__main__":
    main()
