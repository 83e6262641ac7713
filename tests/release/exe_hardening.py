"""Reads the release executable as a scanner of agents does before it allows one:
ASLR with high-entropy addresses, DEP, and the stack guard and the fortified
string and memory calls linked in.

    python3 exe_hardening.py build/release/gux-agent.exe

The executable is stripped, so what is linked in is recognised by the texts the
runtime's checks print when they fire."""

import struct
import sys

IMAGE_DLLCHARACTERISTICS = {
    "high-entropy VA (64-bit ASLR)": 0x0020,
    "dynamic base (ASLR)": 0x0040,
    "NX compatible (DEP)": 0x0100,
}
IMAGE_FILE_RELOCS_STRIPPED = 0x0001

# What the stack protector's and the fortified calls' failure paths print.
LINKED_IN = {
    "stack guard (-fstack-protector-strong)": b"*** stack smashing detected ***",
    "fortified calls (_FORTIFY_SOURCE)": b"*** buffer overflow detected ***",
}


def pe_headers(data):
    """(file characteristics, optional header magic, DllCharacteristics)."""
    if data[:2] != b"MZ":
        raise ValueError("not an MZ executable")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    characteristics = struct.unpack_from("<H", data, pe + 4 + 18)[0]
    optional = pe + 4 + 20
    magic = struct.unpack_from("<H", data, optional)[0]
    dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
    return characteristics, magic, dll_characteristics


def problems(data):
    characteristics, magic, dll = pe_headers(data)
    found = []
    if magic != 0x20B:
        found.append("not a PE32+ (64-bit) image")
    for name, bit in IMAGE_DLLCHARACTERISTICS.items():
        if not dll & bit:
            found.append("%s is off" % name)
    if characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        found.append("relocations stripped: the image cannot be moved, ASLR cannot apply")
    for name, text in LINKED_IN.items():
        if text not in data:
            found.append("%s not linked in" % name)
    return found


def main(argv):
    if len(argv) != 2:
        print("usage: exe_hardening.py EXE", file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            data = f.read()
    except OSError as e:
        print("%s: %s (scripts/test builds it before ctest runs)" % (argv[1], e.strerror),
              file=sys.stderr)
        return 1
    found = problems(data)
    for p in found:
        print("%s: %s" % (argv[1], p), file=sys.stderr)
    if not found:
        print("%s: ASLR, high-entropy VA, NX, stack guard and fortified calls" % argv[1])
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
