#!/usr/bin/python3
"""A model of the data-dictionary files, written from their format
descriptions and not from the server's code: the JXY table (a JXB table with
the dictionary signature), its ".xv" memo file, its ".xk" compound index
(read only), the numbered property lists of the rows and the hidden and
sealed forms of a slot value.

    python3 jxy.py dump PATH      the objects and tags as JSON
    python3 jxy.py check PATH     the invariants; prints "ok" or the problems

The tests of the server check the files the server writes with it, and let
the server open files that it writes (write() makes no index: the server
builds the seven tags when it opens a dictionary without one)."""
import json
import os
import struct
import sys
import zlib

SIGNATURE = b"JEX Data Dictionary"
FIELDS = [("Object ID", 15, 4), ("Parent ID", 11, 4), ("Object Type", 4, 10), ("Object Name", 4, 200),
          ("Property", 16, 275), ("More Property", 6, 9), ("Info1", 11, 4), ("Info2", 11, 4),
          ("Comment", 5, 9)]
TAGS = [("ObjectID", "F1", "", False), ("ObjectType", "F3", "", False), ("ObjectName", "UPPER(F4)", "", False),
        ("Info1", "F7;F3;F2", "", False), ("Info2", "F8;F3;F2", "", False),
        ("UniqueTag", "F2;F3;UPPER(F4)", "", True), ("DBObjectNames", "UPPER(F4)", "F2 = 1", True)]
KINDS = {"Table": 1, "Relation": 2, "Index": 3, "Field": 4, "Key": 5, "View": 6, "User": 8, "Group": 9,
         "StoredProc": 10, "Database": 11, "LinkedDD": 12, "Trigger": 14, "Permission": 15}
PROPERTY_SIZE = 275
PREFIX = 4
BUILTIN_KEY = b"RqVmK"
UNSET = 0xFFFF


# ---- cipher ---------------------------------------------------------------------

class Rc4:
    """RC4 whose keystream restarts at any block number: block 0 is the
    keystream right after the key schedule; any other block starts from the
    same S-box with i and j drawn from a combined generator (L'Ecuyer 1988)
    seeded from four S-box bytes and the block number."""

    def __init__(self, key):
        key = bytes(key[:20])
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 255
            s[i], s[j] = s[j], s[i]
        self.saved = s

    def start(self, block):
        if block == 0:
            return 0, 0
        p = block % 253
        w = self.saved[p:p + 4]
        s1 = (w[0] & 0x3F) << 24 | w[1] << 16 | w[2] << 8 | w[3]
        s2 = block & 0x3FFFFFFF
        draws = []
        for _ in range(2):
            s1 = 40014 * s1 % 2147483563
            s2 = 40692 * s2 % 2147483399
            z = s1 - s2
            if z <= 0:
                z += 2147483562
            draws.append(z / 2147483563)
        return int(draws[0] * 256) & 0xFF, int(draws[1] * 256) & 0xFF

    def stream(self, block, n):
        s = list(self.saved)
        i, j = self.start(block)
        out = bytearray()
        for _ in range(n):
            i = (i + 1) & 255
            j = (j + s[i]) & 255
            s[i], s[j] = s[j], s[i]
            out.append(s[(s[i] + s[j]) & 255])
        return bytes(out)


def scramble(value, key=b""):
    """The scrambler: keyed with key (the default key when empty), as block
    1 + the sum of k x key[k - 1]; its own inverse."""
    if not key:
        key, block = BUILTIN_KEY, 1
    else:
        block = 1 + sum((k + 1) * b for k, b in enumerate(key))
    return xor(value, Rc4(key).stream(block, len(value)))


def xor(data, stream):
    return bytes(a ^ b for a, b in zip(data, stream))


def hide(recno, slot, value):
    """Hidden slot values: the built-in key, block = record number + slot - 1."""
    return xor(value, Rc4(BUILTIN_KEY).stream(recno + slot - 1, len(value)))


def seal(key, object_id, slot, value):
    plain = value + struct.pack("<I", zlib.crc32(value) & 0xFFFFFFFF)
    return xor(plain, Rc4(key).stream(object_id + slot, len(plain)))


def unseal(key, object_id, slot, stored):
    """The plain value, or None when the CRC differs; ValueError for a stored
    length of 1 to 4."""
    if not stored:
        return b""
    if len(stored) <= 4:
        raise ValueError("sealed value shorter than its CRC")
    plain = xor(stored, Rc4(key).stream(object_id + slot, len(stored)))
    value, crc = plain[:-4], struct.unpack("<I", plain[-4:])[0]
    return value if zlib.crc32(value) & 0xFFFFFFFF == crc else None


# ---- property lists ---------------------------------------------------------------

def slots(stream):
    """The whole slots of a stream, in order: bytes, or None for unset."""
    out, at = [], 0
    while len(stream) - at >= 2:
        n = struct.unpack_from("<H", stream, at)[0]
        if n == UNSET:
            out.append(None)
            at += 2
            continue
        if at + 2 + n > len(stream):
            break
        out.append(stream[at + 2:at + 2 + n])
        at += 2 + n
    return out


def read_slot(prop, more, n):
    """Slot n (from 1): bytes, or None when it is unset or not in the list."""
    s = slots(prop + more)
    return s[n - 1] if n <= len(s) else None


def encode(slot_values):
    out = bytearray()
    for v in slot_values:
        if v is None:
            out += struct.pack("<H", UNSET)
        else:
            out += struct.pack("<H", len(v)) + v
    return bytes(out)


def walk(stream, n):
    """(offset, found): the offset of slot n when it is whole in the stream,
    else the offset just past the last whole slot."""
    at, count = 0, 0
    while len(stream) - at >= 2:
        size = struct.unpack_from("<H", stream, at)[0]
        size = 0 if size == UNSET else size
        if at + 2 + size > len(stream):
            break
        count += 1
        if count == n:
            return at, True
        at += 2 + size
    return at, False


def slot_size(stream, at):
    n = struct.unpack_from("<H", stream, at)[0]
    return 2 if n == UNSET else 2 + n


def write_slot(prop, more, n, value):
    """The list with slot n set (value None: unset) as (Property, More
    Property), by the list's rewrite rule: a slot of the same length inside
    Property is overwritten in place; otherwise the stream is rebuilt (without
    a memo part only up to the end of its last set slot), the slot replaced
    or appended behind unset slots, and split at 275 bytes or padded with
    0xFF."""
    new = b"" if value is None else value
    head = struct.pack("<H", UNSET if value is None else len(value))
    at, found = walk(prop, n)
    if found:
        old = struct.unpack_from("<H", prop, at)[0]
        if (0 if old == UNSET else old) == len(new):
            return prop[:at] + head + new + prop[at + 2 + len(new):], more
    if more:
        stream = prop + more
    else:
        end, a = 0, 0
        while len(prop) - a >= 2:
            size = struct.unpack_from("<H", prop, a)[0]
            if size != UNSET and a + 2 + size > len(prop):
                break
            a += slot_size(prop, a)
            if size != UNSET:
                end = a
        stream = prop[:end]
    at, found = walk(stream, n)
    if found:
        stream = stream[:at] + head + new + stream[at + slot_size(stream, at):]
    else:
        have = len(slots(stream[:at]))
        stream = stream[:at] + struct.pack("<H", UNSET) * (n - 1 - have) + head + new
    if len(stream) > PROPERTY_SIZE:
        return stream[:PROPERTY_SIZE], stream[PROPERTY_SIZE:]
    return stream + b"\xff" * (PROPERTY_SIZE - len(stream)), b""


# ---- JXB table and JXV memo --------------------------------------------------------

class Row:
    def __init__(self, **kw):
        self.recno = kw.get("recno", 0)
        self.deleted = kw.get("deleted", False)
        self.id = kw.get("id", 0)
        self.parent = kw.get("parent", 0)
        self.type = kw.get("type", "")
        self.name = kw.get("name", "")
        self.prop = kw.get("prop", b"\xff" * PROPERTY_SIZE)
        self.more = kw.get("more", b"")
        self.info1 = kw.get("info1", 0)
        self.info2 = kw.get("info2", 0)
        self.comment = kw.get("comment", b"")

    def present(self):
        return not self.deleted and self.type != ""

    def slot(self, n):
        return read_slot(self.prop, self.more, n)

    def set_slot(self, n, value):
        self.prop, self.more = write_slot(self.prop, self.more, n, value)

    def as_dict(self):
        return {"recno": self.recno, "deleted": self.deleted, "id": self.id, "parent": self.parent,
                "type": self.type, "name": self.name, "info1": self.info1, "info2": self.info2,
                "comment": self.comment.decode("latin-1"),
                "slots": [None if v is None else v.hex() for v in slots(self.prop + self.more)]}


def companion(path, ext):
    base, _ = os.path.splitext(path)
    return base + ext


def read_table(path, key=None):
    """(header facts, field list, rows) of a dictionary file; an enciphered
    one is read with key (the built-in key when None)."""
    data = open(path, "rb").read()
    if len(data) < 400:
        raise ValueError("short header")
    sig = data[:20].rstrip(b"\0")
    level, count = struct.unpack_from("<II", data, 20)
    header_length, record_length = struct.unpack_from("<II", data, 32)
    flags = struct.unpack_from("<I", data, 88)[0]
    prefix, nfields = struct.unpack_from("<HH", data, 356)
    fields = []
    for i in range(nfields):
        d = data[400 + 200 * i:600 + 200 * i]
        name = d[:129].split(b"\0")[0].decode("latin-1")
        ftype, offset, length = struct.unpack_from("<HII", d, 129)
        fields.append((name, ftype, length, offset))
    memo = open(companion(path, ".xv"), "rb").read() if flags & 1 else b""
    block = struct.unpack_from(">I", memo, 4)[0] if len(memo) >= 8 else 0
    off = {f[0]: (f[3], f[2]) for f in fields}

    # An enciphered file (flags bit 2): a record whose status has bit 1 is
    # enciphered after its status byte and prefix, and so are its memo
    # values whole, keyed with the built-in key, block = record number.
    cipher = Rc4(key if key is not None else BUILTIN_KEY) if flags & 4 else None

    def memo_value(rec, field, recno=0, enciphered=False):
        o, _ = off[field]
        blk, n = struct.unpack_from("<II", rec, o)
        if blk == 0 or n == 0:
            return b""
        if blk * block + n > len(memo):
            raise ValueError("memo value past the end of the memo file")
        value = memo[blk * block:blk * block + n]
        return xor(value, cipher.stream(recno, n)) if enciphered else value

    def text(rec, field):
        o, n = off[field]
        return rec[o:o + n].decode("latin-1").rstrip(" \0")

    def long(rec, field):
        return struct.unpack_from("<i", rec, off[field][0])[0]

    rows = []
    for r in range(count):
        rec = data[header_length + r * record_length:header_length + (r + 1) * record_length]
        if len(rec) < record_length:
            break
        enciphered = bool(cipher and rec[0] & 2)
        if enciphered:
            rec = rec[:1 + prefix] + xor(rec[1 + prefix:], cipher.stream(r + 1, record_length - 1 - prefix))
        o, _ = off["Property"]
        rows.append(Row(recno=r + 1, deleted=bool(rec[0] & 1), id=long(rec, "Object ID"),
                        parent=long(rec, "Parent ID"), type=text(rec, "Object Type"),
                        name=text(rec, "Object Name"), prop=rec[o:o + PROPERTY_SIZE],
                        more=memo_value(rec, "More Property", r + 1, enciphered), info1=long(rec, "Info1"),
                        info2=long(rec, "Info2"), comment=memo_value(rec, "Comment", r + 1, enciphered)))
    facts = {"signature": sig.decode("latin-1"), "level": level, "count": count, "record_length": record_length,
             "flags": flags, "prefix": prefix, "memo_block": block, "enciphered": bool(flags & 4),
             "next_autoinc": struct.unpack_from("<I", data, 80)[0]}
    return facts, fields, rows


def write(path, rows, block=8, fields=None):
    """Writes a dictionary (.jxy and .xv) holding the rows, in order; ids are
    taken as given. No index is written. fields replaces the field list (a
    damaged dictionary for the tests: only the listed fields are written)."""
    fields = fields or FIELDS
    record_length = 1 + PREFIX + sum(f[2] for f in fields)
    offsets, at = {}, 1 + PREFIX
    for name, _, length in fields:
        offsets[name] = at
        at += length
    memo = bytearray(1024)
    next_block = 1024 // block

    def put_memo(value):
        nonlocal next_block
        if not value:
            return 0
        b = next_block
        memo.extend(b"\0" * (b * block - len(memo)))
        memo.extend(value)
        next_block = (len(memo) + block - 1) // block
        memo.extend(b"\0" * (next_block * block - len(memo)))
        return b

    recs = []
    for r in rows:
        rec = bytearray(b" " * record_length)
        rec[0] = 1 if r.deleted else 0
        rec[1:1 + PREFIX] = b"\0" * PREFIX
        for f in ("Object ID", "Parent ID", "Info1", "Info2"):
            if f not in offsets:
                continue
            struct.pack_into("<i", rec, offsets[f], {"Object ID": r.id, "Parent ID": r.parent,
                                                     "Info1": r.info1, "Info2": r.info2}[f])
        for f, v, n in (("Object Type", r.type, 10), ("Object Name", r.name, 200)):
            if f not in offsets:
                continue
            rec[offsets[f]:offsets[f] + n] = v.encode("latin-1")[:n].ljust(n, b" ")
        if "Property" in offsets:
            rec[offsets["Property"]:offsets["Property"] + PROPERTY_SIZE] = r.prop
        for f, v in (("More Property", r.more), ("Comment", r.comment)):
            if f not in offsets:
                continue
            b = put_memo(v)
            rec[offsets[f]:offsets[f] + 9] = struct.pack("<II", b, len(v) if b else 0) + b"\0"
        recs.append(bytes(rec))
    h = bytearray(400)
    h[0:len(SIGNATURE)] = SIGNATURE
    struct.pack_into("<IIIII", h, 20, 1, len(recs), 0, 400 + 200 * len(fields), record_length)
    struct.pack_into("<I", h, 80, max([r.id for r in rows] + [0]) + 1)
    struct.pack_into("<I", h, 88, 0x03)
    struct.pack_into("<HH", h, 356, PREFIX, len(fields))
    desc = bytearray()
    for name, ftype, length in fields:
        d = bytearray(200)
        d[:len(name)] = name.encode()
        struct.pack_into("<HII", d, 129, ftype, offsets[name], length)
        desc += d
    with open(path, "wb") as f:
        f.write(bytes(h) + bytes(desc) + b"".join(recs))
    struct.pack_into(">II", memo, 0, next_block, block)
    with open(companion(path, ".xv"), "wb") as f:
        f.write(bytes(memo))
    os.chmod(path, 0o600)
    os.chmod(companion(path, ".xv"), 0o600)


# ---- JXK compound index (read) -------------------------------------------------------

class Index:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        root, free, version, keylen, opts = struct.unpack_from("<IIIHB", self.data, 0)
        self.version = version
        self.page = 512 if version == 1 else struct.unpack_from("<H", self.data, 18)[0]
        if not 512 <= self.page <= 8192 or len(self.data) % self.page:
            raise ValueError("bad page size")
        self.tags = {}
        for name, pos in self.entries(root, keylen, 0x20):
            self.tags[name.decode("latin-1").rstrip(" ")] = self.tag(pos)

    def at(self, page, n):
        o = page * self.page
        if page <= 0 or o + n > len(self.data):
            raise ValueError("page %d past the file" % page)
        return self.data[o:o + n]

    def entries(self, root, keylen, pad):
        page = root
        for _ in range(64):   # down the left edge to the leaf level
            p = self.at(page, self.page)
            attrs = struct.unpack_from("<H", p, 0)[0]
            if attrs & 2:
                break
            page = struct.unpack_from(">I", p, 12 + keylen + 4)[0]
        out, seen = [], set()
        while page not in (0xFFFFFFFF, 0) and page not in seen:
            seen.add(page)
            p = self.at(page, self.page)
            out += self.leaf(p, keylen, pad)
            page = struct.unpack_from("<I", p, 8)[0]
        return out

    def leaf(self, p, keylen, pad):
        count = struct.unpack_from("<H", p, 2)[0]
        rmask = struct.unpack_from("<I", p, 14)[0]
        r, d, t, e = p[20], p[21], p[22], p[23]
        dmask = (1 << d) - 1
        tmask = (1 << t) - 1
        tail = self.page
        prev = b""
        out = []
        for i in range(count):
            bits = int.from_bytes(p[24 + i * e:24 + (i + 1) * e], "little")
            recno = bits & rmask
            dup = (bits >> r) & dmask
            trail = (bits >> (r + d)) & tmask
            if dup > keylen or trail > keylen or dup + trail > keylen:
                raise ValueError("corrupt leaf counts")
            stored = keylen - dup - trail
            tail -= stored
            if tail < 24 + e * (i + 1):
                raise ValueError("corrupt leaf key run")
            key = prev[:dup] + p[tail:tail + stored] + bytes([pad]) * trail
            out.append((key, recno))
            prev = key
        return out

    def tag(self, pos):
        h = self.at(pos, 1024)
        root, free, counter, keylen, opts, pad = struct.unpack_from("<IIIHBB", h, 0)
        pool = h[512:1024]
        key_len = struct.unpack_from("<H", h, 510)[0]
        key = pool[:max(key_len - 1, 0)].split(b"\0")[0].decode("latin-1")
        cond = pool[key_len:].split(b"\0")[0].decode("latin-1") if opts & 0x08 else ""
        return {"key": key, "for": cond, "unique": bool(opts & 1), "keylen": keylen, "pad": pad,
                "entries": self.entries(root, keylen, pad)}


def double_key(x):
    b = bytearray(struct.pack(">d", float(x)))
    if x >= 0:
        b[0] |= 0x80
    else:
        b = bytearray(v ^ 0xFF for v in b)
    return bytes(b)


# ---- the invariants ---------------------------------------------------------------

def load(path):
    facts, fields, rows = read_table(path)
    xk = companion(path, ".xk")
    index = Index(xk) if os.path.exists(xk) else None
    return facts, fields, rows, index


def present_rows(rows):
    """The present objects: row written and not deleted, a kind, and for an
    object below a table the table present too."""
    by_id = {r.id: r for r in rows if r.present()}
    out = {}
    for r in by_id.values():
        if r.parent > 1 and r.parent not in by_id:
            continue
        out[r.id] = r
    return out


def check(path):
    problems = []
    facts, fields, rows, index = load(path)
    if facts["signature"] != SIGNATURE.decode():
        problems.append("signature %r" % facts["signature"])
    if [(f[0], f[1], f[2]) for f in fields] != FIELDS:
        problems.append("fields %r" % fields)
    objs = present_rows(rows)
    db = [r for r in objs.values() if r.type == "Database"]
    if len(db) != 1 or db[0].id != 1 or db[0].parent != 0 or db[0].recno != 1:
        problems.append("database row")
    for r in objs.values():
        if r.type not in KINDS:
            problems.append("kind %r of %d" % (r.type, r.id))
        if r.parent == 0 and r.type != "Database":
            problems.append("object %d without a parent" % r.id)
    top = {}
    uniq = {}
    for r in objs.values():
        if r.parent == 1:
            top.setdefault(r.name.upper(), []).append(r.id)
        uniq.setdefault((r.parent, r.type, r.name.upper()), []).append(r.id)
    problems += ["top-level name %r twice" % k for k, v in top.items() if len(v) > 1]
    problems += ["name %r twice under a parent" % (k,) for k, v in uniq.items() if len(v) > 1]
    if index is None:
        problems.append("no index")
        return problems
    names = list(index.tags)
    if sorted(names, key=str.upper) != sorted([t[0] for t in TAGS], key=str.upper):
        problems.append("tags %r" % names)
    by_rec = {r.recno: r for r in objs.values()}
    for name, key, cond, unique in TAGS:
        t = index.tags.get(name) or index.tags.get(name.upper())
        if t is None:
            continue
        if t["key"].upper() != key.upper() or t["for"].upper() != cond.upper() or t["unique"] != unique:
            problems.append("tag %s is %r for %r unique %r" % (name, t["key"], t["for"], t["unique"]))
        keys = [k for k, _ in t["entries"]]
        if keys != sorted(keys):
            problems.append("tag %s out of order" % name)
        # Keys of absent rows may stay behind after a crash; every present
        # row has its key, once.
        held = {}
        for k, rec in t["entries"]:
            if rec in by_rec:
                held.setdefault(rec, []).append(k)
        want = {rec for rec, r in by_rec.items() if not cond or r.parent == 1}
        if set(held) != want:
            problems.append("tag %s holds rows %r, the table %r" % (name, sorted(held), sorted(want)))
        if any(len(v) > 1 for v in held.values()):
            problems.append("tag %s holds a row twice" % name)
        if unique:
            live = [held[rec][0] for rec in held]
            if len(live) != len(set(live)):
                problems.append("tag %s has a key twice" % name)
        if name == "ObjectID":
            for rec, ks in held.items():
                if ks[0] != double_key(by_rec[rec].id)[:len(ks[0])]:
                    problems.append("ObjectID key of row %d" % rec)
    return problems


def main(argv):
    if len(argv) != 3 or argv[1] not in ("dump", "check"):
        print(__doc__)
        return 2
    if argv[1] == "check":
        p = check(argv[2])
        print("ok" if not p else "\n".join(p))
        return 0 if not p else 1
    facts, fields, rows, index = load(argv[2])
    out = {"facts": facts, "fields": fields, "rows": [r.as_dict() for r in rows],
           "tags": {n: {k: v for k, v in t.items() if k != "entries"} | {"count": len(t["entries"])}
                    for n, t in (index.tags.items() if index else [])}}
    print(json.dumps(out, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
