#!/usr/bin/env python3
"""Writes the hostile seeds of the property-list fuzz targets: nesting just past the readers'
depth limit (XML, binary, and XML whose closing tags hide in comments, CDATA and quoted
attributes), binary lists whose shared references expand exponentially (past and within the
value limit), and a binary list that contains itself. Small on purpose: the fuzzer mutates
around these shapes instead of carrying megabytes per input."""
import pathlib

here = pathlib.Path(__file__).parent


def nested_xml(depth):
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">' + b"<array>" * depth
            + b"</array>" * depth + b"</plist>\n")


def hidden_closers(repeat):
    unit = (b"<array><!-- </array> --><string><![CDATA[</array>]]></string>"
            b'<array a="</array>"><?x "?>" </array>?>')
    return b"<plist><array>" + unit * repeat + b"</array>" * (2 * repeat + 1) + b"</plist>"


def binary(objects):
    """objects: bytes for a leaf, or (refs, is_dict) for an array or dictionary; object 0 is the root."""
    width = lambda v: 1 if v < 0x100 else 2 if v < 0x10000 else 4
    ref = width(len(objects))
    body, offsets = bytearray(b"bplist00"), []
    for o in objects:
        offsets.append(len(body))
        if isinstance(o, bytes):
            body += o
            continue
        refs, is_dict = o
        count = len(refs) // 2 if is_dict else len(refs)
        body.append((0xD0 if is_dict else 0xA0) | count)
        for r in refs:
            body += r.to_bytes(ref, "big")
    table = len(body)
    off = width(table)
    for o in offsets:
        body += o.to_bytes(off, "big")
    body += bytes(6) + bytes([off, ref]) + len(objects).to_bytes(8, "big") + bytes(8) + table.to_bytes(8, "big")
    return bytes(body)


def chain(depth):
    return binary([([i + 1], False) for i in range(depth)] + [b"\x51x"])


def shared(levels):
    return binary([([1, 2], True), b"\x51k"] + [([i + 3, i + 3], False) for i in range(levels)] + [b"\x51x"])


seeds = {
    "nested-65.xml.plist": nested_xml(65),
    "nested-65.binary.plist": chain(65),
    "shared-references-20.binary.plist": shared(20),
    "shared-references-8.binary.plist": shared(8),
    "cycle.binary.plist": binary([([1], False), ([0], False)]),
}
for target in ("property_lists", "call_history", "settings"):
    folder = here / "corpus" / target
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
# The reader's own target also gets the lexical tricks (a few KB).
(here / "corpus" / "property_lists" / "nested-hidden-closers.xml.plist").write_bytes(hidden_closers(33))
