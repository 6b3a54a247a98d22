#!/usr/bin/python3
"""The database objects of a data dictionary, read with the file model
(jxy.py) from the object layouts alone: tables with their fields, index
files and orders, views, stored procedures, links, triggers and the
Permission rows, each with its properties decoded.

    python3 jxy_objects.py PATH     the objects as JSON

Tables: slot 1 path (relative to the dictionary's folder), 2 auto-create
(set and empty: off), 3/4 validation expression and message, 5 field count
(u16), 6 RI graph id (u32), 7 stored value, 8 memo block size (u16), 9
default index, 10/11 trigger kinds and options (u32), 20 user value; Info1
the type (0 JXB, -1 CDX, -2 NTX) or a JXB table's primary Key id; Info2 bit
0 encrypted, bit 1 OEM, bits 2/3 permission level 1/3. Fields: slot 1
default, 2 may-be-NULL (set and empty: not NULL), 3/4 minimum and maximum,
5 message, 6 type, length, decimals (u16 each); Info1 the number. Index
files: slot 1 path, 2 order count (u16), 3 page size (u32); Info1 the kind.
Keys: Info1 the Index id; slot 1 expression, 2 condition, 3 options (u32),
4 key length, 5 key type (u16). Views: slot 1 statement, 2 its length
(u16). Procedures: slots 1 to 4 input, output, library, function, 5 kind
(u32). Links: slot 1 user, 5 path; Info1 options. Triggers: Info1 the
table id; slots 1 to 3 event, type, container type, 4 container, 5
function, 6 priority, 7 options (u32 each but the texts)."""
import json
import struct
import sys

import jxy


def text(v):
    return None if v is None else v.split(b"\0")[0].decode("latin-1")


def u16(v):
    return None if v is None or len(v) != 2 else struct.unpack("<H", v)[0]


def u32(v):
    return None if v is None or len(v) != 4 else struct.unpack("<I", v)[0]


def objects(path):
    facts, fields, rows = jxy.read_table(path)
    objs = jxy.present_rows(rows)
    by_id = objs
    kids = {}
    for r in objs.values():
        kids.setdefault(r.parent, []).append(r)

    def children(pid, kind):
        return sorted((r for r in kids.get(pid, []) if r.type == kind), key=lambda r: r.name.upper())

    out = {"tables": {}, "views": {}, "procedures": {}, "links": {}, "triggers": {}, "permissions": []}
    for t in (r for r in objs.values() if r.type == "Table" and r.parent == 1):
        fs = sorted(children(t.id, "Field"), key=lambda r: r.info1)
        files = {f.id: f for f in children(t.id, "Index")}
        desc = {}
        tab = {
            "id": t.id, "path": text(t.slot(1)), "auto_create": t.slot(2) != b"",
            "validation": text(t.slot(3)), "validation_msg": text(t.slot(4)), "field_count": u16(t.slot(5)),
            "ri_graph": u32(t.slot(6)), "memo_block": u16(t.slot(8)), "default_index": text(t.slot(9)),
            "trigger_kinds": u32(t.slot(10)), "trigger_options": u32(t.slot(11)),
            "type": {0: "JXB", -1: "CDX", -2: "NTX"}.get(t.info1, "JXB" if t.info1 > 0 else "?"),
            "primary_key": by_id[t.info1].name if t.info1 > 0 and t.info1 in by_id else None,
            "encrypted": bool(t.info2 & 1), "oem": bool(t.info2 & 2),
            "permission_level": 1 if t.info2 & 4 else 3 if t.info2 & 8 else 2,
            "comment": t.comment.decode("latin-1"),
            "fields": [], "index_files": {}, "keys": {},
        }
        for f in fs:
            d = f.slot(6)
            typ, length, dec = struct.unpack("<HHH", d) if d is not None and len(d) == 6 else (None, None, None)
            tab["fields"].append({"name": f.name, "number": f.info1, "type": typ, "length": length, "decimals": dec,
                                  "default": text(f.slot(1)), "null_ok": f.slot(2) != b"", "min": text(f.slot(3)),
                                  "max": text(f.slot(4)), "msg": text(f.slot(5))})
        for f in files.values():
            tab["index_files"][f.name] = {"path": text(f.slot(1)), "orders": u16(f.slot(2)), "page": u32(f.slot(3)),
                                          "kind": f.info1 & 0xFF}
        for k in children(t.id, "Key"):
            tab["keys"][k.name] = {"file": files[k.info1].name if k.info1 in files else None,
                                   "expression": text(k.slot(1)), "condition": text(k.slot(2)),
                                   "options": u32(k.slot(3)), "length": u16(k.slot(4)), "key_type": u16(k.slot(5))}
        out["tables"][t.name] = tab
    for v in (r for r in objs.values() if r.type == "View"):
        out["views"][v.name] = {"sql": text(v.slot(1)), "length": u16(v.slot(2)), "comment": v.comment.decode("latin-1")}
    for p in (r for r in objs.values() if r.type == "StoredProc"):
        out["procedures"][p.name] = {"input": text(p.slot(1)), "output": text(p.slot(2)), "library": text(p.slot(3)),
                                     "function": text(p.slot(4)), "kind": u32(p.slot(5)),
                                     "comment": p.comment.decode("latin-1")}
    for l in (r for r in objs.values() if r.type == "LinkedDD"):
        out["links"][l.name] = {"user": text(l.slot(1)), "path": text(l.slot(5)), "options": l.info1 & 0xFFFFFFFF}
    for g in (r for r in objs.values() if r.type == "Trigger"):
        out["triggers"][g.name] = {"table": by_id[g.info1].name if g.info1 in by_id else None,
                                   "event": u32(g.slot(1)), "type": u32(g.slot(2)), "container_type": u32(g.slot(3)),
                                   "container": text(g.slot(4)), "function": text(g.slot(5)),
                                   "priority": u32(g.slot(6)), "options": u32(g.slot(7))}
    for p in (r for r in objs.values() if r.type == "Permission"):
        cols = p.slot(3)
        out["permissions"].append({"grantee": by_id[p.parent].name if p.parent in by_id else None,
                                   "object": by_id[p.info1].name if p.info1 in by_id else None,
                                   "granted": u32(p.slot(2)), "columns": None if cols is None else cols.hex(),
                                   "grant_columns": None if p.slot(5) is None else p.slot(5).hex()})
    return out


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    print(json.dumps(objects(argv[1]), indent=1, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
