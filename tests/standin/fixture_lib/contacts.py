"""Address books for fixtures: the phone's AddressBook.sqlitedb and the Mac's
AddressBook-v22.abcddb files, plus the name a correct contact lookup gives
for a handle (worked out here from the same pairs, not by the C++ resolver)."""

from __future__ import annotations

import sqlite3
from pathlib import Path

# Property codes of ABMultiValue: 3 phone, 4 e-mail.
PROP_PHONE = 3
PROP_EMAIL = 4


def write_phone_address_book(path: Path, people):
    """people: list of dicts {first, last, nickname, organization, values: [(property, value)]}."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists():
        path.unlink()
    con = sqlite3.connect(path)
    con.execute("PRAGMA synchronous=OFF")
    con.executescript("""
        CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT,
            FirstPhonetic TEXT, MiddlePhonetic TEXT, LastPhonetic TEXT, Organization TEXT, Department TEXT,
            Note TEXT, Kind INTEGER, Birthday TEXT, JobTitle TEXT, Nickname TEXT, Prefix TEXT, Suffix TEXT,
            CreationDate INTEGER, ModificationDate INTEGER);
        CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER,
            identifier INTEGER, label INTEGER, value TEXT, guid TEXT);
        CREATE INDEX ABMultiValueRecord ON ABMultiValue(record_id, property);
    """)
    with con:
        for i, p in enumerate(people, start=1):
            con.execute("INSERT INTO ABPerson (ROWID, First, Last, Nickname, Organization, Kind) VALUES (?,?,?,?,?,0)",
                        (i, p.get("first"), p.get("last"), p.get("nickname"), p.get("organization")))
            for k, (prop, value) in enumerate(p["values"]):
                con.execute("INSERT INTO ABMultiValue (record_id, property, identifier, label, value) VALUES (?,?,?,?,?)",
                            (i, prop, k, None, value))
    con.close()


def write_mac_address_book(path: Path, people):
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists():
        path.unlink()
    con = sqlite3.connect(path)
    con.execute("PRAGMA synchronous=OFF")
    con.executescript("""
        CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZFIRSTNAME VARCHAR,
            ZLASTNAME VARCHAR, ZNICKNAME VARCHAR, ZORGANIZATION VARCHAR, ZUNIQUEID VARCHAR);
        CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZOWNER INTEGER,
            ZFULLNUMBER VARCHAR, ZLABEL VARCHAR);
        CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZOWNER INTEGER,
            ZADDRESS VARCHAR, ZLABEL VARCHAR);
    """)
    with con:
        for i, p in enumerate(people, start=1):
            con.execute("INSERT INTO ZABCDRECORD (Z_PK, Z_ENT, Z_OPT, ZFIRSTNAME, ZLASTNAME, ZNICKNAME, ZORGANIZATION)"
                        " VALUES (?,22,1,?,?,?,?)",
                        (i, p.get("first"), p.get("last"), p.get("nickname"), p.get("organization")))
            for prop, value in p["values"]:
                table, col = (("ZABCDPHONENUMBER", "ZFULLNUMBER") if prop == PROP_PHONE
                              else ("ZABCDEMAILADDRESS", "ZADDRESS"))
                con.execute(f"INSERT INTO {table} (Z_ENT, Z_OPT, ZOWNER, {col}) VALUES (?,1,?,?)",
                            (20 if prop == PROP_PHONE else 10, i, value))
    con.close()


# ------------------------------------------------------------ expected names
def phone_display_name(p) -> str:
    full = ((p.get("first") or "") + " " + (p.get("last") or "")).strip()
    for v in (full or None, p.get("first"), p.get("last"), p.get("nickname"), p.get("organization")):
        if v is not None:
            return v
    return ""


def mac_display_name(p) -> str:
    full = ((p.get("first") or "") + " " + (p.get("last") or "")).strip()
    for v in (full or None, p.get("nickname"), p.get("organization")):
        if v is not None:
            return v
    return ""


def normalize_phone(s: str) -> str:
    while s.startswith("tel:"):
        s = s[4:]
    while s.startswith("sms:"):
        s = s[4:]
    first = s.lstrip()[:1]
    digits = "".join(c for c in s if "0" <= c <= "9")
    return "+" + digits if first == "+" else digits


def phone_suffix(s: str):
    if "@" in s:
        return None
    digits = "".join(c for c in s if "0" <= c <= "9")
    return digits[-9:] if len(digits) >= 9 else None


class Resolver:
    def __init__(self, pairs):
        self.by_id = {}
        self.by_suffix = {}
        for ident, name in pairs:
            if not name:
                continue
            self.by_id[ident.lower()] = name
            n = normalize_phone(ident)
            if n and "@" not in ident:
                variants = [n]
                if len(n) == 12 and n.startswith("+1"):
                    variants.append(n[2:])
                if len(n) == 10 and not n.startswith("+"):
                    variants.append("+1" + n)
                if n.startswith("+"):
                    variants.append(n[1:])
                for v in variants:
                    self.by_id.setdefault(v.lower(), name)
            suf = phone_suffix(ident)
            if suf is not None:
                if suf not in self.by_suffix:
                    self.by_suffix[suf] = name
                elif self.by_suffix[suf] is not None and self.by_suffix[suf] != name:
                    self.by_suffix[suf] = None

    def resolve(self, handle: str) -> str:
        hit = self.by_id.get(handle.lower())
        if hit is None:
            hit = self.by_id.get(normalize_phone(handle))
        if hit is not None:
            return hit
        suf = phone_suffix(handle)
        if suf is not None and self.by_suffix.get(suf):
            return self.by_suffix[suf]
        return handle


def phone_pairs(people):
    pairs = []
    for p in people:
        name = phone_display_name(p)
        for prop, value in p["values"]:
            if prop in (3, 4, 5, 100, 101, 102, 103) and value:
                pairs.append((value, name))
    return pairs


def mac_pairs(people):
    pairs = []
    for p in people:
        name = mac_display_name(p)
        for _prop, value in p["values"]:
            if value:
                pairs.append((value, name))
    return pairs
