#!/usr/bin/env python3
"""Writes the committed corpora of fuzz_peVersion and fuzz_elfVersion.

PE inputs: the fixtures of this folder and variants of them (truncated, a
looping resource directory, a short fixed record, no resource directory).
ELF inputs: the images that tests/wincompat/CMakeLists.txt links (from a
build folder) and small images made here of both classes and byte orders.

usage: make-corpus.py BUILD_DIR FUZZ_CORPUS_DIR [FIXTURE_DIR]
  FIXTURE_DIR: where make-fixtures.py wrote the fixtures cut at build time
  (the others are read from this folder)
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = [HERE]


def pe_inputs():
    def read(name):
        for folder in FIXTURES:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    return bytearray(f.read())
        sys.exit("make-corpus.py: no fixture %s in %s" % (name, " ".join(FIXTURES)))

    t32 = read("pe32-distlib-t32.exe")
    out = {
        "pe32-distlib-t32": t32,
        "pe32plus-distlib-w64": read("pe32plus-distlib-w64.exe"),
        "pe32-fileversion-differs": read("pe32-distlib-t32-fileversion-7.8.9.10.exe"),
        "pe32plus-no-version": read("pe32plus-wininst-noversion.exe"),
        "pe32-no-resource-directory": read("pe32-setuptools-cli32-norsrc.exe"),
        "mz-only": b"MZ",
        "headers-only": t32[:0x400],
        "truncated-in-block": t32[:0x53B8 + 20],
    }
    pe = struct.unpack_from("<I", t32, 0x3C)[0]
    root = 0x400  # the resource section follows the headers in the cut fixtures
    count = sum(struct.unpack_from("<HH", t32, root + 12))
    for i in range(count):
        ident, target = struct.unpack_from("<II", t32, root + 16 + 8 * i)
        if ident == 16:
            loop = bytearray(t32)
            struct.pack_into("<I", loop, root + 16 + 8 * i + 4, 0x80000000)
            out["type-entry-loops-to-root"] = loop
    block = t32.find("VS_VERSION_INFO".encode("utf-16-le")) - 6
    short = bytearray(t32)
    struct.pack_into("<H", short, block + 2, 20)
    out["fixed-record-20-bytes"] = short
    huge = bytearray(t32)
    struct.pack_into("<H", huge, pe + 6, 0xFFFF)
    out["section-count-over-cap"] = huge
    return out


def note(owner, ntype, desc, align=4):
    name = owner + b"\0"
    head = struct.pack("<III", len(name), len(desc), ntype)

    def pad(n):
        return (n + align - 1) & ~(align - 1)

    body = head + name
    body += b"\0" * (pad(len(body)) - len(body)) + desc
    return body + b"\0" * (pad(len(body)) - len(body))


def swap_note(data, big):
    """Rewrites the three note words of each note in the right byte order."""
    if not big:
        return data
    out = bytearray(data)
    pos = 0
    while pos + 12 <= len(out):
        namesz, descsz, ntype = struct.unpack_from("<III", out, pos)
        struct.pack_into(">III", out, pos, namesz, descsz, ntype)
        pos += ((12 + namesz + 3) & ~3)
        pos += (descsz + 3) & ~3
    return bytes(out)


def elf(notes, is64=True, big=False, sections=True):
    e = ">" if big else "<"
    notes = swap_note(notes, big)
    notes_at = 0x100
    table_at = (notes_at + len(notes) + 0x3F) & ~0x3F
    img = bytearray(table_at + 2 * 64)
    img[0:4] = b"\x7fELF"
    img[4] = 2 if is64 else 1
    img[5] = 2 if big else 1
    img[6] = 1
    struct.pack_into(e + "HHI", img, 16, 2, 62 if is64 else 3, 1)
    img[notes_at:notes_at + len(notes)] = notes
    if is64:
        if sections:
            struct.pack_into(e + "Q", img, 40, table_at)
            struct.pack_into(e + "HHHHHH", img, 52, 64, 0, 0, 64, 2, 0)
            struct.pack_into(e + "IIQQQQIIQQ", img, table_at + 64, 0, 7, 2, 0, notes_at, len(notes), 0, 0, 4, 0)
        else:
            struct.pack_into(e + "Q", img, 32, table_at)
            struct.pack_into(e + "HHHHHH", img, 52, 64, 56, 1, 0, 0, 0)
            struct.pack_into(e + "IIQQQQQQ", img, table_at, 4, 4, notes_at, 0, 0, len(notes), len(notes), 4)
    else:
        if sections:
            struct.pack_into(e + "I", img, 32, table_at)
            struct.pack_into(e + "HHHHHH", img, 40, 52, 0, 0, 40, 2, 0)
            struct.pack_into(e + "IIIIIIIIII", img, table_at + 40, 0, 7, 2, 0, notes_at, len(notes), 0, 0, 4, 0)
        else:
            struct.pack_into(e + "I", img, 28, table_at)
            struct.pack_into(e + "HHHHHH", img, 40, 52, 32, 1, 0, 0, 0)
            struct.pack_into(e + "IIIIIIII", img, table_at, 4, notes_at, 0, 0, len(notes), len(notes), 4, 4)
    return bytes(img)


def package(json):
    return note(b"FDO", 0xCAFE1A7E, json.encode() + b"\0")


def elf_inputs(build):
    out = {}
    linked = os.path.join(build, "tests/wincompat")
    for name in ["version_elf_note_12_4_7", "version_elf_plain", "version_elf_note_12_4"]:
        path = os.path.join(linked, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                out["linked-" + name.replace("version_elf_", "").replace("_", "-")] = f.read()
        else:
            print("not built:", path, file=sys.stderr)
    ok = package('{"type":"deb","name":"brentools","version":"12.4.7"}')
    build_id = note(b"GNU", 3, b"\x5a" * 20)
    out["elf64-le-section"] = elf(build_id + ok)
    out["elf64-be-section"] = elf(build_id + ok, big=True)
    out["elf32-le-segment"] = elf(ok, is64=False, sections=False)
    out["elf32-be-section"] = elf(ok, is64=False, big=True)
    out["elf64-le-segment"] = elf(ok, sections=False)
    out["version-two-parts"] = elf(package('{"version":"12.4"}'))
    out["version-letters"] = elf(package('{"version":"a.b.c"}'))
    out["version-over-16-bits"] = elf(package('{"version":"65536.1.2"}'))
    out["version-twice"] = elf(package('{"version":"1.2.3","version":"1.2.3"}'))
    out["version-nested"] = elf(package('{"deps":[{"version":"9.9.9"}],"version":"3.2.1"}'))
    out["json-unterminated"] = elf(package('{"version":"1.2.3"'))
    out["owner-gnu"] = elf(note(b"GNU", 0xCAFE1A7E, b'{"version":"1.2.3"}\0'))
    bad = bytearray(elf(ok))
    struct.pack_into("<I", bad, 0x100, 0xFFFFFFF0)
    out["namesz-past-area"] = bytes(bad)
    out["elf-magic-only"] = b"\x7fELF"
    return out


def main():
    build = sys.argv[1]
    corpus = sys.argv[2]
    FIXTURES[:0] = sys.argv[3:4]
    for target, inputs in [("fuzz_peVersion", pe_inputs()), ("fuzz_elfVersion", elf_inputs(build))]:
        folder = os.path.join(corpus, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in inputs.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print(target, len(inputs), "inputs")


if __name__ == "__main__":
    main()
