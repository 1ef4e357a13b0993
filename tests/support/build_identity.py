"""Reads the build identity a binary carries without running it: the
.note.quellmor.version ELF note (through readelf -n, as an operator would),
or the version resource of a Windows executable (VS_FIXEDFILEINFO and the
ProductVersion string).

    python3 build_identity.py check BINARY IDENTITY FILE_VERSION
    python3 build_identity.py show BINARY
"""

from __future__ import annotations

import re
import struct
import subprocess
import sys
from typing import Optional

NOTE_OWNER = "quellmor"
FIXED_FILE_INFO_SIGNATURE = struct.pack("<I", 0xFEEF04BD)


def elf_note(path: str) -> Optional[str]:
    """The description of the note owned by "quellmor", as text."""
    listing = subprocess.run(["readelf", "-W", "-n", path], check=True, capture_output=True,
                             text=True).stdout
    # With -W, readelf puts the description on the owner's line.
    found = re.search(r"^\s+" + NOTE_OWNER + r"\s+0x[0-9a-f]+\s.*description data: ([0-9a-f ]+)$",
                      listing, re.MULTILINE)
    if not found:
        return None
    return bytes.fromhex(found.group(1)).rstrip(b"\0").decode()


def pe_version(path: str) -> tuple[Optional[str], Optional[str]]:
    """(the fixed file version as X.Y.Z.N, the ProductVersion string)."""
    data = open(path, "rb").read()
    fixed = None
    at = data.find(FIXED_FILE_INFO_SIGNATURE)
    if at >= 0:
        _, _, file_ms, file_ls = struct.unpack_from("<4I", data, at)
        fixed = f"{file_ms >> 16}.{file_ms & 0xFFFF}.{file_ls >> 16}.{file_ls & 0xFFFF}"
    product = None
    key = "ProductVersion\0".encode("utf-16-le")
    at = data.find(key)
    if at >= 0:
        value_at = at + len(key)
        value_at += (4 - value_at % 4) % 4  # values are aligned to 32 bits
        end = data.find(b"\0\0", value_at)
        while end >= 0 and (end - value_at) % 2:
            end = data.find(b"\0\0", end + 1)
        product = data[value_at:end].decode("utf-16-le")
    return fixed, product


def main(argv: list[str]) -> int:
    if len(argv) >= 2 and argv[0] == "show":
        with open(argv[1], "rb") as binary:
            magic = binary.read(4)
        print(elf_note(argv[1]) if magic == b"\x7fELF" else pe_version(argv[1]))
        return 0
    if len(argv) != 4 or argv[0] != "check":
        print(__doc__, file=sys.stderr)
        return 2
    _, path, identity, file_version = argv
    with open(path, "rb") as binary:
        magic = binary.read(4)
    if magic == b"\x7fELF":
        note = elf_note(path)
        print(f"{path}: note {NOTE_OWNER}: {note!r}")
        return 0 if note == identity else 1
    fixed, product = pe_version(path)
    print(f"{path}: file version {fixed!r}, product version {product!r}")
    return 0 if (fixed, product) == (file_version, identity) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
