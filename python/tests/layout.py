"""An independent reader and writer of the preconditioner byte record, written
from the layout alone (no code shared with the module), used to check the
module's encoder field by field and to craft records."""

import struct


class Short(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            raise Short()
        b = self.data[self.pos]
        self.pos += 1
        return b

    def varint(self):
        v, shift = 0, 0
        while True:
            b = self.byte()
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v

    def f64(self):
        if self.pos + 8 > len(self.data):
            raise Short()
        raw = self.data[self.pos:self.pos + 8]
        self.pos += 8
        return raw  # kept as bytes: bit patterns compare exactly

    def flag(self):
        b = self.byte()
        assert b in (0, 1), b
        return bool(b)

    def useq(self):
        return [self.varint() for _ in range(self.varint())]

    def fseq(self):
        return [self.f64() for _ in range(self.varint())]


def read_block(r):
    return {"indptr": r.useq(), "indices": r.useq(), "values": r.fseq(), "nrows": r.varint(), "ncols": r.varint()}


def read_entry(r):
    e = {"indices": r.useq()}
    tag = r.varint()
    e["weights"] = (tag, r.varint() if tag == 0 else r.fseq())
    e["ab"] = read_block(r)
    e["ba"] = read_block(r)
    e["diag_a"] = r.fseq()
    e["diag_b"] = r.fseq()
    e["inv_diag"] = r.fseq()
    tag = r.varint()
    if tag == 0:
        e["reduced"] = {"tag": 0, "factor_dim": r.varint(), "schur_dim": r.varint(), "pivots": r.useq(),
                        "colptr": r.useq(), "rowval": r.useq(), "fval": r.fseq(), "dinv": r.fseq()}
    else:
        assert tag == 1, tag
        e["reduced"] = {"tag": 1, "factor": r.fseq(), "dim": r.varint()}
    e["eliminate_first"] = r.flag()
    e["n_local"] = r.varint()
    e["reduced_size"] = r.varint()
    return e


def parse(data):
    """The record as nested dicts and lists; asserts it is complete."""
    r = Reader(data)
    rec = {"tag": r.varint()}
    rec["entries"] = [read_entry(r) for _ in range(r.varint())]
    if rec["tag"] == 0:
        rec["n"] = r.varint()
        rec["max_scratch"] = r.varint()
    else:
        assert rec["tag"] == 1
        rec["matrix"] = {"indptr": r.useq(), "indices": r.useq(), "values": r.fseq(), "nrows": r.varint()}
        rec["n"] = r.varint()
        rec["symmetric"] = r.flag()
    rec["_end"] = r.pos
    return rec


class Writer:
    def __init__(self):
        self.out = bytearray()

    def varint(self, v):
        while v >= 0x80:
            self.out.append((v & 0x7F) | 0x80)
            v >>= 7
        self.out.append(v)

    def f64(self, raw):
        if isinstance(raw, float):
            raw = struct.pack("<d", raw)
        assert len(raw) == 8
        self.out += raw

    def flag(self, v):
        self.out.append(int(v))

    def useq(self, xs):
        self.varint(len(xs))
        for x in xs:
            self.varint(x)

    def fseq(self, xs):
        self.varint(len(xs))
        for x in xs:
            self.f64(x)


def write_block(w, b):
    w.useq(b["indptr"])
    w.useq(b["indices"])
    w.fseq(b["values"])
    w.varint(b["nrows"])
    w.varint(b["ncols"])


def write_entry(w, e):
    w.useq(e["indices"])
    tag, payload = e["weights"]
    w.varint(tag)
    if tag == 0:
        w.varint(payload)
    elif tag == 1:
        w.fseq(payload)
    write_block(w, e["ab"])
    write_block(w, e["ba"])
    w.fseq(e["diag_a"])
    w.fseq(e["diag_b"])
    w.fseq(e["inv_diag"])
    red = e["reduced"]
    w.varint(red["tag"])
    if red["tag"] == 0:
        w.varint(red["factor_dim"])
        w.varint(red["schur_dim"])
        for k in ("pivots", "colptr", "rowval"):
            w.useq(red[k])
        w.fseq(red["fval"])
        w.fseq(red["dinv"])
    else:
        w.fseq(red["factor"])
        w.varint(red["dim"])
    w.flag(e["eliminate_first"])
    w.varint(e["n_local"])
    w.varint(e["reduced_size"])


def encode(rec):
    w = Writer()
    w.varint(rec["tag"])
    w.varint(len(rec["entries"]))
    for e in rec["entries"]:
        write_entry(w, e)
    if rec["tag"] == 0:
        w.varint(rec["n"])
        w.varint(rec["max_scratch"])
    else:
        m = rec["matrix"]
        w.useq(m["indptr"])
        w.useq(m["indices"])
        w.fseq(m["values"])
        w.varint(m["nrows"])
        w.varint(rec["n"])
        w.flag(rec["symmetric"])
    return bytes(w.out)
