#!/usr/bin/python3
"""Turns the table of configuration records into the built-in data set.

    gen_cfgdata.py records.txt OUTDIR

writes OUTDIR/QvCfgData.cpp (the byte array g_pu1ConfigProjTKX and the
sorted table g_CfgBuiltinCells of where each value sits in it) and
OUTDIR/QvCfgItems.h (a named constant for every item id).  The table is
checked first; any fault stops the build with "file:line: reason" and no
output.  Values of records are never echoed: some of them are secrets.
"""

import os
import re
import struct
import sys

TYPES = {"raw": 0, "str": 1, "u8": 2, "u16": 3, "u32": 4}
WIDTH = {2: 1, 3: 2, 4: 4}
COLUMNS = ("en", "zh-CN", "zh-TW")  # column 0, 1, 2
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", "s": " "}
REF = re.compile(r"\$\(0x([^)]*)\)")
CONVERSION = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|L|z|j|t)?[diouxXeEfgGcsp%]")
MAX_STORED_TEXT = 2047  # bytes a reader takes before expanding, NUL included
MAX_REF_VALUE = 1023  # bytes of a referenced text, NUL excluded
MAX_PASSES = 5


class TableError(Exception):
    pass


class Record:
    def __init__(self, line, ident, type_code, name):
        self.line = line
        self.id = ident
        self.type = type_code
        self.name = name
        self.fields = {}

    @property
    def group(self):
        return (self.id >> 20) & 0xF

    @property
    def index(self):
        return self.id & 0xFFF


def fail(path, line, reason):
    raise TableError("%s:%d: %s" % (path, line, reason))


def unescape(path, line, text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text) or text[i + 1] not in ESCAPES:
                fail(path, line, "unknown escape in text")
            out.append(ESCAPES[text[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_table(path):
    records = []
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            stripped = line.strip()
            if not stripped or stripped.startswith("#"):
                continue
            if not line[0].isspace():
                parts = stripped.split()
                if len(parts) != 3:
                    fail(path, number, "a record starts with: id type NAME")
                ident_text, type_name, name = parts
                if not re.fullmatch(r"0x[0-9A-Fa-f]{8}", ident_text):
                    fail(path, number, "id must be 0x and 8 hex digits")
                if type_name not in TYPES:
                    fail(path, number, "type must be one of " + ", ".join(TYPES))
                if not re.fullmatch(r"[A-Z][A-Z0-9_]*", name):
                    fail(path, number, "name must be upper case letters, digits and _")
                current = Record(number, int(ident_text, 16), TYPES[type_name], name)
                records.append(current)
                continue
            if current is None:
                fail(path, number, "field outside a record")
            key, sep, value = stripped.partition("=")
            key = key.strip()
            if not sep:
                fail(path, number, "a field is: key = value")
            if key in current.fields:
                fail(path, number, "field '%s' given twice" % key)
            current.fields[key] = (number, value.strip())
    return records


def parse_number(path, line, text, width):
    try:
        value = int(text, 0)
    except ValueError:
        fail(path, line, "not a number")
    if value < 0 or value >= 1 << (8 * width):
        fail(path, line, "number does not fit %d byte(s)" % width)
    return value.to_bytes(width, "little")


def parse_raw(path, line, text):
    out = bytearray()
    for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', text):
        if bare:
            if not re.fullmatch(r"(?:[0-9A-Fa-f]{2})+", bare):
                fail(path, line, "raw value: hex byte pairs or quoted text")
            out += bytes.fromhex(bare)
        else:
            out += quoted.encode("utf-8")
    if not out:
        fail(path, line, "raw value is empty")
    return bytes(out)


def check_record(path, rec):
    if rec.id & 0xFF00F000:
        fail(path, rec.line, "bits 12-15 and 24-31 of an id must be 0")
    if rec.group >= 8:
        fail(path, rec.line, "group must be 0 to 7")
    if (rec.id >> 16) & 0xF != rec.type:
        fail(path, rec.line, "type does not match bits 16-19 of the id")
    if rec.type == TYPES["str"]:
        missing = [c for c in COLUMNS if c not in rec.fields]
        extra = [k for k in rec.fields if k not in COLUMNS]
        if missing:
            fail(path, rec.line, "string record lacks column(s) " + ", ".join(missing))
        if extra:
            fail(path, rec.fields[extra[0]][0], "unknown field '%s'" % extra[0])
        rec.texts = [unescape(path, *rec.fields[c]) for c in COLUMNS]
        for (line, _), text in zip((rec.fields[c] for c in COLUMNS), rec.texts):
            if "\0" in text:
                fail(path, line, "text holds a NUL")
            if len(text.encode("utf-8")) + 1 > MAX_STORED_TEXT:
                fail(path, line, "text longer than %d bytes" % (MAX_STORED_TEXT - 1))
        return
    if list(rec.fields) != ["value"]:
        fail(path, rec.line, "a number or raw record has exactly one field: value")
    line, text = rec.fields["value"]
    if rec.type == TYPES["raw"]:
        rec.value = parse_raw(path, line, text)
    else:
        rec.value = parse_number(path, line, text, WIDTH[rec.type])


def expand(path, rec, column, by_key, stack):
    """The text of rec in column with references expanded, as a reader sees it."""
    if rec in stack:
        chain = " -> ".join("0x%08X" % r.id for r in stack + [rec])
        fail(path, rec.line, "reference loop: " + chain)
    if len(stack) > MAX_PASSES:
        fail(path, rec.line, "references nest deeper than %d" % MAX_PASSES)
    line = rec.fields[COLUMNS[column]][0]

    def replace(match):
        digits = match.group(1)
        if not re.fullmatch(r"[0-9A-Fa-f]+", digits):
            fail(path, line, "malformed reference $(0x%s)" % digits)
        ident = int(digits, 16)
        target = by_key.get(((ident >> 20) & 0xF, ident & 0xFFF))
        if target is None or target.id != ident:
            fail(path, line, "reference to missing item 0x%08X" % ident)
        if target.type == TYPES["str"]:
            text = expand(path, target, column, by_key, stack + [rec])
            if len(text.encode("utf-8")) > MAX_REF_VALUE:
                fail(path, line, "referenced text 0x%08X is too long" % ident)
            return text
        if target.type == TYPES["raw"]:
            fail(path, line, "reference to raw item 0x%08X" % ident)
        return str(struct.unpack("<i", target.value.ljust(4, b"\0"))[0]) if target.type == 4 \
            else str(int.from_bytes(target.value, "little"))

    text = rec.texts[column]
    if "$(0x" in REF.sub("", text):
        fail(path, line, "unterminated reference")
    return REF.sub(replace, text)


def check_references(path, records, by_key):
    for rec in records:
        if rec.type != TYPES["str"]:
            continue
        expanded = [expand(path, rec, c, by_key, []) for c in range(3)]
        # The three languages are handed to the same printf-style call.
        forms = [[m for m in CONVERSION.findall(t) if m != "%%"] for t in expanded]
        for column in (1, 2):
            if forms[column] != forms[0]:
                fail(path, rec.fields[COLUMNS[column]][0],
                     "conversions %s differ from English %s" % (forms[column], forms[0]))


def cell_key(rec, column):
    """The sort key of a value as common/QvCfg.cpp forms it: group, index,
    column and value type."""
    return rec.group << 22 | rec.index << 10 | column << 4 | rec.type


def encode(records):
    """The data set, and the cells (key, length, offset in the record area)
    sorted by key."""
    area = bytearray()
    cells = []
    for rec in records:
        start = len(area) + 8
        if rec.type == TYPES["str"]:
            value = bytearray()
            for column, text in enumerate(rec.texts):
                data = text.encode("utf-8") + b"\0"
                value += struct.pack("<BI", column, len(data))
                cells.append((cell_key(rec, column), len(data), start + len(value)))
                value += data
        else:
            value = rec.value
            cells.append((cell_key(rec, 0), len(value), start))
        area += struct.pack("<II", rec.id, len(value)) + value
    return struct.pack(">I", len(area)) + area, sorted(cells)


def maker_vid(path, by_name):
    rec = by_name.get("USB_ALLOW_FILTER")
    if rec is None:
        raise TableError("%s: no USB_ALLOW_FILTER record" % path)
    match = re.search(r"HID=([0-9A-Fa-f]{8})", rec.texts[0])
    if not match:
        fail(path, rec.line, "the allow filter names no HID device")
    return int(match.group(1), 16) >> 16


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: gen_cfgdata.py records.txt OUTDIR\n")
        return 2
    path, outdir = argv[1], argv[2]
    try:
        records = parse_table(path)
        by_key, by_name = {}, {}
        for rec in records:
            check_record(path, rec)
            key = (rec.group, rec.index)
            if key in by_key:
                fail(path, rec.line, "group %d index 0x%03X already used on line %d"
                     % (rec.group, rec.index, by_key[key].line))
            if rec.name in by_name:
                fail(path, rec.line, "name %s already used on line %d" % (rec.name, by_name[rec.name].line))
            by_key[key] = rec
            by_name[rec.name] = rec
        check_references(path, records, by_key)
        vid = maker_vid(path, by_name)
    except (TableError, OSError, UnicodeDecodeError) as e:
        sys.stderr.write("%s\n" % e)
        return 1

    blob, cells = encode(records)
    lines = ["// Generated by common/cfgdata/gen_cfgdata.py from records.txt: do not edit.",
             '#include "QvCfg.h"', "", "const u8 g_pu1ConfigProjTKX[] = {"]
    for i in range(0, len(blob), 16):
        lines.append("    " + ", ".join("0x%02X" % b for b in blob[i:i + 16]) + ",")
    lines += ["};", "const u32 g_u4ConfigProjTKXSize = sizeof g_pu1ConfigProjTKX;", "",
              "// {key, length, offset in the record area}, sorted by key.",
              "const CfgCellRef g_CfgBuiltinCells[] = {"]
    for i in range(0, len(cells), 4):
        lines.append("    " + " ".join("{0x%07X, %d, %d}," % c for c in cells[i:i + 4]))
    lines += ["};", "const u32 g_u4CfgBuiltinCellCount = sizeof g_CfgBuiltinCells / sizeof g_CfgBuiltinCells[0];",
              ""]

    header = ["// Generated by common/cfgdata/gen_cfgdata.py from records.txt: do not edit.",
              "// The id of every item of the built-in configuration data.",
              "#pragma once", '#include "QvTypes.h"', ""]
    width = max(len(r.name) for r in records)
    for rec in records:
        header.append("constexpr u32 CFG_%s = 0x%08Xu;" % (rec.name.ljust(width), rec.id))
    header += ["", "// The maker's USB vendor id that the built-in device filter accepts.",
               "constexpr u16 CFG_BUILTIN_MAKER_VID = 0x%04X;" % vid, ""]

    os.makedirs(outdir, exist_ok=True)
    write_if_changed(os.path.join(outdir, "QvCfgData.cpp"), "\n".join(lines))
    write_if_changed(os.path.join(outdir, "QvCfgItems.h"), "\n".join(header))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
