"""attributedBody blobs: typedstream archives of an attributed string.

`build` writes the layout that Messages itself writes for a plain text message
(the bytes match a blob captured from a real database when given the same
text). `expected_text` works out what a correct decoder returns for a blob,
so the fixture's expected answers do not depend on the C++ decoder.
"""

from __future__ import annotations

import os
import unicodedata
from pathlib import Path

# The shared sample data sits beside the repository (shared/realdata), as media.py reads it.
REALDATA_DIR = Path(os.environ.get("QM_REALDATA_DIR", Path(__file__).resolve().parents[4] / "shared" / "realdata"))

# The real samples and the text each one holds, as documented beside them.
REALDATA_BLOBS = (
    "AttributedBodyTextOnly", "AttributedBodyTextOnly2", "WeirdText", "URL",
    "MultiPart", "ExtraData", "Blank",
)


def _length(n: int) -> bytes:
    """typedstream integer: one byte below 0x80, else 0x81 + int16 or 0x82 + int32."""
    if n < 0x80:
        return bytes([n])
    if n < 0x8000:
        return b"\x81" + n.to_bytes(2, "little")
    return b"\x82" + n.to_bytes(4, "little")


_HEAD = (b"\x04\x0bstreamtyped\x81\xe8\x03\x84\x01\x40\x84\x84\x84\x19NSMutableAttributedString\x00"
         b"\x84\x84\x12NSAttributedString\x00\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84"
         b"\x0fNSMutableString\x01\x84\x84\x08NSString\x01\x95\x84\x01\x2b")
_RUN = b"\x86\x84\x02iI\x01"
_TAIL = (b"\x92\x84\x84\x84\x0cNSDictionary\x00\x95\x84\x01i\x01\x92\x84\x98\x98\x1d"
         b"__kIMMessagePartAttributeName\x86\x92\x84\x84\x84\x08NSNumber\x00\x84\x84\x07NSValue\x00"
         b"\x95\x84\x01\x2a\x84\x9b\x9b\x00\x86\x86\x86")


def build(text: str) -> bytes:
    """An attributedBody holding `text` as a single message part."""
    raw = text.encode("utf-8")
    utf16_units = len(text.encode("utf-16-le")) // 2
    return _HEAD + _length(len(raw)) + raw + _RUN + _length(utf16_units) + _TAIL


def realdata_blob(name: str):
    path = REALDATA_DIR / "attributed-body" / name
    return path.read_bytes() if path.is_file() else None


# ------------------------------------------------------------------ decoding
# Unicode White_Space (not str.isspace, which also counts U+001C..U+001F).
_WHITE = set("\u0009\u000a\u000b\u000c\u000d\u0020\u0085\u00a0\u1680\u2028\u2029\u202f\u205f\u3000") | {
    chr(c) for c in range(0x2000, 0x200B)}


def _trim(s: str) -> str:
    a, b = 0, len(s)
    while a < b and s[a] in _WHITE:
        a += 1
    while b > a and s[b - 1] in _WHITE:
        b -= 1
    return s[a:b]


def _strict(blob: bytes):
    if len(blob) < 11 or b"streamtyped" not in blob:
        return None
    ends = []
    i = blob.find(b"NSMutableString")
    if i >= 0:
        ends.append(i + 15)
    i = blob.find(b"NSString")
    if i >= 0:
        ends.append(i + 8)
    if not ends:
        return None
    start = min(ends)
    plus = blob.find(b"+", start, start + 32)
    if plus < 0:
        return None
    p = plus + 1
    if p >= len(blob):
        return None
    marker = blob[p]
    if marker < 0x80:
        n, p = marker, p + 1
    elif marker == 0x81:
        if p + 3 > len(blob):
            return None
        n, p = int.from_bytes(blob[p + 1:p + 3], "little"), p + 3
    elif marker == 0x82:
        if p + 5 > len(blob):
            return None
        n, p = int.from_bytes(blob[p + 1:p + 5], "little"), p + 5
    else:
        return None
    if p + n <= len(blob):
        try:
            text = blob[p:p + n].decode("utf-8")
        except UnicodeDecodeError:
            return None
    else:
        # Real phones write archives whose declared length runs past their end: the
        # message is the well-formed text there, up to the first control character.
        rest = blob[p:]
        text = ""
        for cut in range(len(rest), -1, -1):
            try:
                text = rest[:cut].decode("utf-8")
                break
            except UnicodeDecodeError:
                continue
        for k, c in enumerate(text):
            if ord(c) < 0x20 and c not in "\t\n\r":
                text = text[:k]
                break
    text = _trim(text.replace("\ufffc", ""))
    return text or None


_BAD_WORDS = ("NSDictionary", "NSString", "NSMutableString", "NSAttributedString", "NSMutableAttributedString",
              "NSObject", "NSArray", "NSMutableArray", "__kIM", "FileTransferGUID", "bplist", "archiver",
              "objects", "root", "$class", "$classes", "$classname", "NS.keys", "NS.objects", "NS.string",
              "NS.data")


def score_candidate(s: str) -> int:
    if any(w in s for w in _BAD_WORDS):
        return -1
    score = min(len(s.encode("utf-8")), 50)
    score += 5 * s.count(" ")
    if any(c in s for c in "!,.?"):
        score += 10
    if any(c.islower() for c in s):
        score += 15
    if s[:1] in ("@", "#", "$", "_", "[", "{"):
        score -= 10
    if " " not in s:
        score -= 20
    return score


def _alnum(c: str) -> bool:
    return c.isalpha() or unicodedata.category(c) in ("Nd", "Nl", "No")


def _fallback(blob: bytes):
    best = None
    best_score = 0
    for i in range(0, max(len(blob) - 2, 0)):
        n = blob[i]
        if not 3 <= n <= 250 or i + 1 + n > len(blob):
            continue
        try:
            cand = blob[i + 1:i + 1 + n].decode("utf-8")
        except UnicodeDecodeError:
            continue
        if any(ord(c) < 0x20 and c not in "\t\n\r" for c in cand):
            continue
        sc = score_candidate(cand)
        if sc > 0 and sc >= best_score:
            best, best_score = cand, sc
    if best is None:
        return None
    pieces = []
    cur = []
    for c in best.replace("\ufffc", ""):
        if c in _WHITE:
            if cur:
                pieces.append("".join(cur))
                cur = []
        else:
            cur.append(c)
    if cur:
        pieces.append("".join(cur))
    cleaned = " ".join(pieces)
    if not cleaned:
        return None
    if any((ord(c) < 0x20 and c not in "\t\n") or 0x7F <= ord(c) <= 0x9F for c in cleaned):
        return None
    if sum(1 for c in cleaned if _alnum(c)) / len(cleaned) < 0.3:
        return None
    if " " not in cleaned:
        return None
    low = cleaned.lower()
    if any(w in low for w in ("filetransfer", "attributename", "imtranscodedimage")):
        return None
    return cleaned


def expected_text(blob):
    """What a correct decoder returns for `blob`: text, or None."""
    if blob is None:
        return None
    text = _strict(blob)
    if text is not None:
        return text
    return _fallback(blob)
