#!/usr/bin/env python3
"""Writes the hostile seeds of the property-list fuzz targets: nesting just past the readers'
depth limit (XML, binary, binary whose inner links the root meets innermost first, and XML whose
closing tags hide in comments, CDATA and quoted attributes), binary lists whose shared references
expand exponentially (past and within the value limit, and behind a trailer padded with objects
it does not hold), binary lists that copy one data value many times (an array, a rules
dictionary), and a binary list that contains itself. Small on purpose: the fuzzer mutates around
these shapes instead of carrying megabytes per input."""
import pathlib

here = pathlib.Path(__file__).parent


def nested_xml(depth):
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">' + b"<array>" * depth
            + b"</array>" * depth + b"</plist>\n")


def hidden_closers(repeat):
    unit = (b"<array><!-- </array> --><string><![CDATA[</array>]]></string>"
            b'<array a="</array>"><?x "?>" </array>?>')
    return b"<plist><array>" + unit * repeat + b"</array>" * (2 * repeat + 1) + b"</plist>"


def marker(kind, length):
    """A marker with its length: in the low nibble, or in the integer object after it."""
    if length < 15:
        return bytes([kind | length])
    return bytes([kind | 0x0F, 0x13]) + length.to_bytes(8, "big")


def binary(objects, padding=0):
    """objects: bytes for a leaf, or (refs, is_dict) for an array or dictionary; object 0 is the root.
    `padding` more offset-table entries name the last object again, so the trailer claims that
    many objects more than the list holds."""
    width = lambda v: 1 if v < 0x100 else 2 if v < 0x10000 else 4
    ref = width(len(objects))
    body, offsets = bytearray(b"bplist00"), []
    for o in objects:
        offsets.append(len(body))
        if isinstance(o, bytes):
            body += o
            continue
        refs, is_dict = o
        body += marker(0xD0 if is_dict else 0xA0, len(refs) // 2 if is_dict else len(refs))
        for r in refs:
            body += r.to_bytes(ref, "big")
    table = len(body)
    off = width(table)
    for o in offsets + [offsets[-1]] * padding:
        body += o.to_bytes(off, "big")
    count = len(objects) + padding
    body += bytes(6) + bytes([off, ref]) + count.to_bytes(8, "big") + bytes(8) + table.to_bytes(8, "big")
    return bytes(body)


def chain(depth):
    return binary([([i + 1], False) for i in range(depth)] + [b"\x51x"])


def chain_met_from_its_end(depth):
    """The root of a chain `depth` arrays deep also refers to every inner link, innermost first."""
    return binary([(list(range(depth, 0, -1)), False)] + [([i + 1], False) for i in range(1, depth)] + [b"\x51x"])


def shared(levels):
    return binary([([1, 2], True), b"\x51k"] + [([i + 3, i + 3], False) for i in range(levels)] + [b"\x51x"])


def fan(levels, width, padding=0):
    """`levels` arrays, each referring `width` times to the next: width^levels strings in few levels."""
    return binary([([i + 1] * width, False) for i in range(levels)] + [b"\x51x"], padding)


def shared_leaf(size, references):
    """An array of `references` references to one data value of `size` bytes."""
    return binary([([1] * references, False), marker(0x40, size) + b"A" * size])


def keys_sharing_leaf(keys, size):
    """A rules dictionary of distinct number keys, all holding one data value of `size` bytes."""
    names = [marker(0x50, 10) + b"%010d" % (1000000000 + i) for i in range(keys)]
    return binary([(list(range(2, 2 + keys)) + [1] * keys, True), marker(0x40, size) + b"7" * size] + names)


def colliding_keys(pairs, colliding=True):
    """An XML dictionary of 2^pairs keys that all hash alike in libplist's unseeded key table
    ("Ez" and "FY" do, and so does any run of them), or as many ordinary ones."""
    out = b"<plist><dict>"
    for i in range(1 << pairs):
        if colliding:
            key = b"".join(b"FY" if (i >> bit) & 1 else b"Ez" for bit in range(pairs))
        else:
            key = b"%0*d" % (2 * pairs, i)
        out += b"<key>" + key + b"</key><true/>"
    return out + b"</dict></plist>"


def nul_shapes():
    """XML where a NUL ends a tag's name for libplist but not for a reader of the bytes."""
    return {
        "nul-in-tags.xml.plist": b"<plist>" + b"<array\0>" * 8 + b"<string\0>x</string\0></plist>",
        "nul-in-text.xml.plist": b"<plist><dict><key>a\0b</key><string>c\0<array></string></dict></plist>",
        "nul-in-binary-strings.binary.plist": binary([([1, 2, 3, 4], True), b"\x51k", b"\x51u",
                                                      b"\x53a\0b", b"\x63\0\xe9\0\0\0b"]),
    }


# Sizes: the hostile ones past the readers' limits where a few KB reach them, otherwise past the
# small limits the reader's own target holds the scan to (6 levels, 512 values, 8 KB).
seeds = {
    "nested-65.xml.plist": nested_xml(65),
    "nested-65.binary.plist": chain(65),
    "nested-65-from-the-end.binary.plist": chain_met_from_its_end(65),
    "shared-references-20.binary.plist": shared(20),
    "shared-references-8.binary.plist": shared(8),
    "fan-6x4-padded.binary.plist": fan(4, 6, 400),
    "shared-leaf-4096x2100.binary.plist": shared_leaf(4096, 2100),
    "shared-leaf-64x120.binary.plist": shared_leaf(64, 120),
    "rules-sharing-a-leaf.binary.plist": keys_sharing_leaf(100, 256),
    "cycle.binary.plist": binary([([1], False), ([0], False)]),
}
seeds.update(nul_shapes())
for target in ("property_lists", "call_history", "settings"):
    folder = here / "corpus" / target
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
# The reader's own target also gets the lexical tricks (a few KB) and dictionaries past the
# 250 entries where libplist's key table starts (about 8 KB).
(here / "corpus" / "property_lists" / "nested-hidden-closers.xml.plist").write_bytes(hidden_closers(33))
(here / "corpus" / "property_lists" / "colliding-keys-512.xml.plist").write_bytes(colliding_keys(9))
(here / "corpus" / "property_lists" / "ordinary-keys-512.xml.plist").write_bytes(colliding_keys(9, False))
