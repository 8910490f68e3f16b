#!/usr/bin/env python3
"""Cuts the PE fixtures of test_version out of real launchers (README.md).

Each output keeps the image's own headers and its resource section byte for
byte, with two changes: the section table places the resource section's raw
data right after the headers and gives every other section no raw data (so
no code is kept), and the data of every resource other than RT_VERSION
(icons, dialogs, manifests) is zeroed.  The resource directory and the
VS_VERSIONINFO bytes are the original ones.  Python's standard library only.

usage: make-fixtures.py OUTPUT_DIR
"""
import glob
import os
import struct
import sys

RT_VERSION = 16


def sources():
    """The real files, first found of each pattern."""
    home = os.path.expanduser("~")
    pyenv = home + "/.pyenv/versions/*/lib/python*"
    return {
        # Debian 12 python3-distlib 0.3.6-1 (its own copy of the launchers)
        "pe32-distlib-t32.exe": ["/usr/lib/python3/dist-packages/distlib/t32.exe"],
        "pe32plus-distlib-w64.exe": ["/usr/lib/python3/dist-packages/distlib/w64.exe"],
        # CPython's bdist_wininst stub: resources, but no version
        "pe32plus-wininst-noversion.exe": [pyenv + "/distutils/command/wininst-9.0-amd64.exe"],
        # setuptools' launcher: no resource directory at all
        "pe32-setuptools-cli32-norsrc.exe": [pyenv + "/site-packages/setuptools/cli-32.exe"],
    }


def first(patterns):
    for p in patterns:
        found = sorted(glob.glob(p))
        if found:
            return found[0]
    return None


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def cut(data):
    pe = u32(data, 0x3C)
    assert data[pe:pe + 4] == b"PE\0\0"
    nsec = u16(data, pe + 6)
    optsize = u16(data, pe + 20)
    opt = pe + 24
    magic = u16(data, opt)
    dirs = opt + (96 if magic == 0x10B else 112)
    size_of_headers = u32(data, opt + 60)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", data, dirs + 8 * 2)
    sectab = opt + optsize
    out = bytearray(data[:size_of_headers])
    rsrc = b""
    rsrc_va = None
    for i in range(nsec):
        h = sectab + 40 * i
        va, vsize = u32(data, h + 12), u32(data, h + 8)
        raw_size, raw_ptr = u32(data, h + 16), u32(data, h + 20)
        if rsrc_rva and va <= rsrc_rva < va + max(vsize, raw_size):
            rsrc = bytearray(data[raw_ptr:raw_ptr + raw_size])
            rsrc_va = va
            struct.pack_into("<I", out, h + 20, size_of_headers)
        else:
            struct.pack_into("<II", out, h + 16, 0, 0)
    if rsrc_va is not None:
        zero_other_resources(rsrc, rsrc_rva - rsrc_va, rsrc_va)
    return bytes(out) + bytes(rsrc)


def zero_other_resources(rsrc, root, section_va):
    def entries(off):
        n = u16(rsrc, root + off + 12) + u16(rsrc, root + off + 14)
        return [struct.unpack_from("<II", rsrc, root + off + 16 + 8 * i) for i in range(n)]

    for type_id, type_off in entries(0):
        for _, name_off in entries(type_off & 0x7FFFFFFF):
            for _, lang_off in entries(name_off & 0x7FFFFFFF):
                data_rva, size = struct.unpack_from("<II", rsrc, root + lang_off)
                if type_id != RT_VERSION:
                    start = data_rva - section_va
                    rsrc[start:start + size] = bytes(size)


def fixed_info_offset(image):
    """File offset of the VS_FIXEDFILEINFO in a cut image (for the patched fixture)."""
    at = image.find("VS_VERSION_INFO".encode("utf-16-le"))
    assert at > 0
    value = (at + 32 + 3) & ~3
    assert u32(image, value) == 0xFEEF04BD
    return value


def version_name_entry(image):
    """File offset of the RT_VERSION name entry in a cut image (resources follow the headers)."""
    pe_at = u32(image, 0x3C)
    optional = pe_at + 24
    magic = u16(image, optional)
    directories = optional + (96 if magic == 0x10B else 112)
    rsrc_rva = u32(image, directories + 8 * 2)
    sections = optional + u16(image, pe_at + 20)
    for i in range(u16(image, pe_at + 6)):
        h = sections + 40 * i
        va, raw = u32(image, h + 12), u32(image, h + 20)
        if va <= rsrc_rva < va + u32(image, h + 8):
            root = raw + (rsrc_rva - va)
            break
    else:
        raise SystemExit("no resource section")

    def entries(off):
        n = u16(image, root + off + 12) + u16(image, root + off + 14)
        return [(root + off + 16 + 8 * i,) + struct.unpack_from("<II", image, root + off + 16 + 8 * i) for i in range(n)]

    for _, type_id, type_off in entries(0):
        if type_id == RT_VERSION:
            return entries(type_off & 0x7FFFFFFF)[0][0]
    raise SystemExit("no RT_VERSION")


def main():
    outdir = sys.argv[1]
    for name, patterns in sources().items():
        src = first(patterns)
        if src is None:
            print("missing source for", name, patterns, file=sys.stderr)
            sys.exit(1)
        with open(src, "rb") as f:
            image = cut(f.read())
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(image)
        print(name, "<-", src, len(image), "bytes")
        if name == "pe32plus-distlib-w64.exe":
            renamed = bytearray(image)
            struct.pack_into("<I", renamed, version_name_entry(renamed), 1)
            with open(os.path.join(outdir, "pe32plus-distlib-w64-id1.exe"), "wb") as f:
                f.write(renamed)
            print("pe32plus-distlib-w64-id1.exe: version resource named 1")
        if name == "pe32-distlib-t32.exe":
            # the same with file version 7.8.9.10, so that product and file differ
            patched = bytearray(image)
            value = fixed_info_offset(patched)
            struct.pack_into("<II", patched, value + 8, (7 << 16) | 8, (9 << 16) | 10)
            with open(os.path.join(outdir, "pe32-distlib-t32-fileversion-7.8.9.10.exe"), "wb") as f:
                f.write(patched)
            print("pe32-distlib-t32-fileversion-7.8.9.10.exe: fixed record at", hex(value))
            # both again with the version resource named 1 (VS_VERSION_INFO),
            # the one name Windows reads: distlib names it 102
            for base, data in (("pe32-distlib-t32", image), ("pe32-distlib-t32-fileversion-7.8.9.10", patched)):
                renamed = bytearray(data)
                at = version_name_entry(renamed)
                struct.pack_into("<I", renamed, at, 1)
                out = base.replace("t32", "t32-id1", 1) + ".exe"
                with open(os.path.join(outdir, out), "wb") as f:
                    f.write(renamed)
                print(out + ": version resource name entry at", hex(at))


if __name__ == "__main__":
    main()
