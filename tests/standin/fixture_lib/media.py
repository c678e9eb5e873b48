"""Small media files for backup fixtures, written with the standard library only.

Images are real, decodable files (tiny solid-colour tiles) so the image
preparation paths can open them; the formats that nothing here decodes (most
audio, documents, video) are short stubs that carry the format's magic bytes.
Every generator is a pure function of its arguments, so fixtures stay
byte-identical for a given seed.
"""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
import tempfile
import wave
import zlib
from pathlib import Path

# The shared sample data sits beside the repository (shared/realdata).
REALDATA_DIR = Path(os.environ.get("QM_REALDATA_DIR", Path(__file__).resolve().parents[4] / "shared" / "realdata"))


# --------------------------------------------------------------------- JPEG
def _canonical_codes(counts, symbols):
    codes = {}
    code = 0
    k = 0
    for length in range(1, 17):
        for _ in range(counts[length - 1]):
            codes[symbols[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


# The usual luminance DC table; the AC table only needs end-of-block because
# every 8x8 block is a flat tile.
_DC_COUNTS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
_DC_SYMBOLS = list(range(12))
_AC_COUNTS = [0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]
_AC_SYMBOLS = [0x00, 0x01]


def _bits(code, length):
    return format(code, f"0{length}b") if length else ""


def jpeg_bytes(tiles_x: int, tiles_y: int, levels, exif: bytes = b"") -> bytes:
    """Baseline greyscale JPEG of tiles_x*8 by tiles_y*8 pixels, one flat grey
    level (0-255) per 8x8 tile, row by row; `exif` (a TIFF structure) goes into
    an APP1 segment."""
    assert len(levels) == tiles_x * tiles_y
    width, height = tiles_x * 8, tiles_y * 8
    out = bytearray(b"\xff\xd8")
    if exif:
        out += b"\xff\xe1" + struct.pack(">H", 2 + 6 + len(exif)) + b"Exif\0\0" + exif
    else:
        out += b"\xff\xe0" + struct.pack(">H5sBBBHHBB", 16, b"JFIF\0", 1, 1, 0, 1, 1, 0, 0)
    # Quantiser 8 everywhere: a flat tile of level v has DC = 8*(v-128), so the
    # quantised DC is simply v-128.
    out += b"\xff\xdb" + struct.pack(">HB", 67, 0) + bytes([8] * 64)
    out += b"\xff\xc0" + struct.pack(">HBHHBBBB", 11, 8, height, width, 1, 1, 0x11, 0)
    for cls_id, counts, symbols in ((0x00, _DC_COUNTS, _DC_SYMBOLS), (0x10, _AC_COUNTS, _AC_SYMBOLS)):
        out += b"\xff\xc4" + struct.pack(">HB", 3 + 16 + len(symbols), cls_id)
        out += bytes(counts) + bytes(symbols)
    out += b"\xff\xda" + struct.pack(">HBBBBBB", 8, 1, 1, 0x00, 0, 63, 0)
    dc_codes = _canonical_codes(_DC_COUNTS, _DC_SYMBOLS)
    eob = _bits(*_canonical_codes(_AC_COUNTS, _AC_SYMBOLS)[0x00])
    # Each tile is its DC difference and end-of-block; the scan is built as a
    # string of bits (fast for 12-megapixel images), padded with ones.
    pieces = {}
    parts = []
    prev = 0
    for level in levels:
        diff = int(level) - 128 - prev
        prev += diff
        piece = pieces.get(diff)
        if piece is None:
            cat = abs(diff).bit_length()
            piece = _bits(*dc_codes[cat]) + (_bits(diff if diff >= 0 else diff + (1 << cat) - 1, cat)) + eob
            pieces[diff] = piece
        parts.append(piece)
    bits = "".join(parts)
    bits += "1" * (-len(bits) % 8)
    scan = int(bits, 2).to_bytes(len(bits) // 8, "big") if bits else b""
    out += scan.replace(b"\xff", b"\xff\x00")      # byte stuffing
    out += b"\xff\xd9"
    return bytes(out)


def exif_tiff(orientation: int = 1, lat=None, lon=None) -> bytes:
    """A big-endian TIFF structure for an Exif APP1 segment: IFD0 with the
    orientation and, with a location, a GPS IFD (degrees, minutes and seconds
    as rationals, seconds to 1/10000)."""
    def dms(v):
        v = abs(v)
        d = int(v)
        m = int((v - d) * 60)
        sec = round(((v - d) * 60 - m) * 60 * 10000)
        return struct.pack(">IIIIII", d, 1, m, 1, sec, 10000)

    ifd0 = [(0x0112, 3, 1, struct.pack(">HH", orientation, 0))]
    has_gps = lat is not None and lon is not None
    ifd0_size = 2 + 12 * (len(ifd0) + has_gps) + 4
    gps_at = 8 + ifd0_size
    if has_gps:
        ifd0.append((0x8825, 4, 1, struct.pack(">I", gps_at)))
    out = bytearray(b"MM\0\x2a" + struct.pack(">I", 8))
    out += struct.pack(">H", len(ifd0))
    for tag, typ, count, value in ifd0:
        out += struct.pack(">HHI", tag, typ, count) + value
    out += struct.pack(">I", 0)
    if has_gps:
        entries = [(0x0000, 1, 4, bytes((2, 3, 0, 0))), (0x0001, 2, 2, (b"N" if lat >= 0 else b"S") + b"\0\0\0"),
                   (0x0002, 5, 3, dms(lat)), (0x0003, 2, 2, (b"E" if lon >= 0 else b"W") + b"\0\0\0"),
                   (0x0004, 5, 3, dms(lon))]
        data_at = gps_at + 2 + 12 * len(entries) + 4
        extra = bytearray()
        out += struct.pack(">H", len(entries))
        for tag, typ, count, value in entries:
            if len(value) > 4:
                out += struct.pack(">HHII", tag, typ, count, data_at + len(extra))
                extra += value
            else:
                out += struct.pack(">HHI", tag, typ, count) + value
        out += struct.pack(">I", 0) + extra
    return bytes(out)


# ---------------------------------------------------------------------- PNG
def _png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_bytes(width: int, height: int, rgb) -> bytes:
    """Solid-colour 8-bit RGB PNG with a light diagonal so it is not trivially flat."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            shade = 40 if x == y else 0
            rows += bytes(((rgb[0] + shade) % 256, rgb[1], rgb[2]))
    return (b"\x89PNG\r\n\x1a\n"
            + _png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + _png_chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + _png_chunk(b"IEND", b""))


def png_rgba_bytes(width: int, height: int, rgb) -> bytes:
    """8-bit RGBA PNG whose alpha falls from opaque (left) to clear (right)."""
    rows = bytearray()
    for _y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes((rgb[0], rgb[1], rgb[2], 255 - (255 * x) // max(1, width - 1)))
    return (b"\x89PNG\r\n\x1a\n"
            + _png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + _png_chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + _png_chunk(b"IEND", b""))


# ---------------------------------------------------------------------- GIF
def gif_bytes(width: int, height: int, palette) -> bytes:
    """GIF89a with a 4-colour palette; the LZW stream resets every two codes so
    the code width stays at 3 bits (simple and valid, if not compact)."""
    assert len(palette) == 4
    pixels = [((x // 2) + (y // 2)) % 4 for y in range(height) for x in range(width)]
    clear, eoi = 4, 5
    codes = []
    for i in range(0, len(pixels), 2):
        codes.append(clear)
        codes.extend(pixels[i:i + 2])
    codes.append(eoi)
    data = bytearray()
    acc = nbits = 0
    for c in codes:
        acc |= c << nbits
        nbits += 3
        while nbits >= 8:
            data.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        data.append(acc & 0xFF)
    blocks = bytearray()
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        blocks += bytes([len(part)]) + part
    blocks += b"\x00"
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", width, height, 0x81, 0, 0)  # global table of 2^(1+1) entries
    for rgb in palette:
        out += bytes(rgb)
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    out += b"\x02" + blocks + b"\x3b"
    return bytes(out)


# ---------------------------------------------------------------------- BMP
def bmp_bytes(width: int, height: int, rgb) -> bytes:
    row_len = (width * 3 + 3) & ~3
    pixels = bytearray()
    for _y in range(height):
        row = bytes((rgb[2], rgb[1], rgb[0])) * width
        pixels += row + b"\0" * (row_len - len(row))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + bytes(pixels)


# --------------------------------------------------------------------- TIFF
def tiff_bytes(width: int, height: int, rgb, dng: bool = False) -> bytes:
    """Uncompressed little-endian RGB TIFF, one strip. With `dng` it carries
    the DNG version and camera model tags, which is what makes a raw photo's
    container a DNG."""
    pixels = bytes(rgb) * (width * height)
    model = b"Quillmark Fixture\0"
    entries = [
        (256, 3, 1, width), (257, 3, 1, height), (258, 3, 3, "bps"), (259, 3, 1, 1),
        (262, 3, 1, 2), (273, 4, 1, "pixels"), (277, 3, 1, 3), (278, 3, 1, height), (279, 4, 1, len(pixels)),
    ]
    if dng:
        entries += [(50706, 1, 4, "version"), (50708, 2, len(model), "model")]
    ifd_offset = 8
    bps_offset = ifd_offset + 2 + 12 * len(entries) + 4
    model_offset = bps_offset + 6
    pix_offset = model_offset + (len(model) if dng else 0)
    out = bytearray(b"II*\0" + struct.pack("<I", ifd_offset))
    out += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if value == "version":
            out += struct.pack("<HHI", tag, typ, count) + bytes((1, 4, 0, 0))
            continue
        value = {"bps": bps_offset, "pixels": pix_offset, "model": model_offset}.get(value, value)
        if typ == 3 and count == 1:
            out += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, typ, count, value)
    out += struct.pack("<I", 0)
    out += struct.pack("<HHH", 8, 8, 8)
    if dng:
        out += model
    out += pixels
    return bytes(out)


# --------------------------------------------------------------------- WebP
def webp_bytes(width: int, height: int, argb) -> bytes:
    """Lossless (VP8L) WebP of one solid colour: every prefix code is a
    one-symbol code, so the pixels themselves take no bits."""
    bits = []

    def put(value, n):
        for i in range(n):
            bits.append((value >> i) & 1)

    put(width - 1, 14)
    put(height - 1, 14)
    put(1 if argb[0] != 255 else 0, 1)
    put(0, 3)  # version
    put(0, 1)  # no transform
    put(0, 1)  # no colour cache
    put(0, 1)  # no meta prefix codes
    a, r, g, b = argb
    for symbol in (g, r, b, a, 0):  # green, red, blue, alpha, distance
        put(1, 1)  # simple code
        put(0, 1)  # one symbol
        put(1, 1)  # 8-bit symbol
        put(symbol, 8)
    payload = bytearray(b"\x2f")
    for i in range(0, len(bits), 8):
        byte = 0
        for j, bit in enumerate(bits[i:i + 8]):
            byte |= bit << j
        payload.append(byte)
    chunk = b"VP8L" + struct.pack("<I", len(payload)) + bytes(payload)
    if len(payload) % 2:
        chunk += b"\0"
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


# ---------------------------------------------------------------------- WAV
def wav_bytes(frames: int, seed: int) -> bytes:
    import io
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(8000)
        w.writeframes(bytes(((i * (seed % 7 + 3)) % 256) for i in range(frames)))
    return buf.getvalue()


# -------------------------------------------------------------- stubs & HEIC
_STUB_MAGIC = {
    "mp3": b"ID3\x04\x00\x00\x00\x00\x00\x00",
    "aac": b"\xff\xf1\x50\x80",
    "ogg": b"OggS\x00\x02",
    "opus": b"OggS\x00\x02",
    "m4a": b"\x00\x00\x00\x18ftypM4A \x00\x00\x00\x00",
    "caf": b"caff\x00\x01\x00\x00",
    "amr": b"#!AMR\n",
    "aif": b"FORM\x00\x00\x00\x04AIFF",
    "aiff": b"FORM\x00\x00\x00\x04AIFF",
    "aifc": b"FORM\x00\x00\x00\x04AIFC",
    "flac": b"fLaC\x00\x00\x00\x22",
    "webm": b"\x1a\x45\xdf\xa3",
    "mov": b"\x00\x00\x00\x14ftypqt  \x00\x00\x00\x00",
    "mp4": b"\x00\x00\x00\x18ftypisom\x00\x00\x00\x00",
    "pdf": b"%PDF-1.4\n",
    "vcf": b"BEGIN:VCARD\r\nVERSION:3.0\r\n",
    "txt": b"plain text attachment\n",
    "zip": b"PK\x05\x06" + b"\0" * 18,
    "docx": b"PK\x03\x04",
}


def stub_bytes(ext: str, seed: int) -> bytes:
    body = _STUB_MAGIC.get(ext.lower(), b"QMFIXTURE")
    return body + (f"\nfixture {ext} {seed}\n").encode()


def realdata_heic_samples():
    folder = REALDATA_DIR / "heic"
    if not folder.is_dir():
        return []
    return sorted(p for p in folder.iterdir() if p.suffix.lower() == ".heic")


def heic_bytes(seed: int, source: str = "auto"):
    """Returns (bytes, source) with source "realdata" or "heif-enc", or
    (None, "none") when no HEIC can be had. "auto" prefers the captured
    samples (identical bytes everywhere), then heif-enc."""
    if source in ("auto", "realdata"):
        samples = realdata_heic_samples()
        if samples:
            return samples[seed % len(samples)].read_bytes(), "realdata"
        if source == "realdata":
            return None, "none"
    if source in ("auto", "heif-enc"):
        tool = shutil.which("heif-enc")
        if tool:
            with tempfile.TemporaryDirectory(prefix="qm_fixture_heic_") as tmp:
                src = Path(tmp) / "in.png"
                dst = Path(tmp) / "out.heic"
                src.write_bytes(png_bytes(64, 64, ((seed * 37) % 256, 120, 200)))
                proc = subprocess.run([tool, "-q", "50", "-o", str(dst), str(src)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
                if proc.returncode == 0 and dst.is_file():
                    return dst.read_bytes(), "heif-enc"
    return None, "none"


# Real content for these extensions; everything else is a stub.
REAL_KINDS = ("jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp", "wav", "heic", "heif")


def media_bytes(ext: str, seed: int, heic_source: str = "auto"):
    """Returns (bytes or None, content) where content is "real", "stub",
    or "unavailable" (HEIC/HEIF without a source)."""
    e = ext.lower()
    shade = (seed * 53) % 200 + 20
    if e in ("jpg", "jpeg", "jpe"):
        levels = [(shade + 17 * i) % 256 for i in range(4 * 3)]
        return jpeg_bytes(4, 3, levels), "real"
    if e == "png":
        return png_bytes(16, 12, (shade, 90, 160)), "real"
    if e == "gif":
        return gif_bytes(8, 6, [(0, 0, 0), (shade, 0, 0), (0, shade, 0), (0, 0, shade)]), "real"
    if e == "bmp":
        return bmp_bytes(6, 4, (shade, 30, 60)), "real"
    if e in ("tif", "tiff"):
        return tiff_bytes(4, 4, (shade, 200, 10)), "real"
    if e == "webp":
        return webp_bytes(12, 8, (255, shade, 100, 50)), "real"
    if e == "wav":
        return wav_bytes(400, seed), "real"
    if e in ("heic", "heif", "heics"):
        data, _src = heic_bytes(seed)
        return (data, "real") if data is not None else (None, "unavailable")
    return stub_bytes(e, seed), "stub"


# ------------------------------------------------------------------ padding
def _filler(n: int, seed) -> bytes:
    import random
    return random.Random(f"qm-fixture-pad:{seed}").randbytes(n) if n > 0 else b""


def pad_to(data: bytes, ext: str, size: int, seed) -> bytes:
    """`data` grown to `size` bytes (never shrunk) with seeded filler that
    every decoder skips: JPEG comment segments, a private PNG chunk, GIF comment
    blocks, an unknown RIFF chunk (WebP, WAV), a top-level "free" box (HEIC),
    bytes after the image (BMP, TIFF) or after a stub. The filler differs per
    seed, so equal kinds of file still differ in content."""
    e = ext.lower()
    need = size - len(data)
    if need <= 0:
        return data
    if e in ("jpg", "jpeg", "jpe"):
        if need < 4:
            return data
        segs = bytearray()
        left = need
        k = 0
        while left >= 4:
            body = min(left - 4, 65533)
            if 0 < left - 4 - body < 4:     # keep room for one more whole segment
                body -= 4
            segs += b"\xff\xfe" + struct.pack(">H", body + 2) + _filler(body, f"{seed}:{k}")
            left -= body + 4
            k += 1
        return data[:2] + bytes(segs) + data[2:]
    if e == "png":
        if need < 12:
            return data
        end = data.rindex(b"IEND") - 4
        return data[:end] + _png_chunk(b"qmPd", _filler(need - 12, seed)) + data[end:]
    if e == "gif":
        # 0x21 0xFE, sub-blocks of up to 255 bytes each behind a length byte, 0x00.
        if need < 4:
            return data
        room = need - 3
        n = room
        while n + -(-n // 255) > room:      # each 255 bytes of comment cost one length byte
            n -= 1
        filler = _filler(n, seed)
        blocks = b"".join(bytes([len(filler[i:i + 255])]) + filler[i:i + 255] for i in range(0, n, 255))
        return data[:-1] + b"\x21\xfe" + blocks + b"\x00" + data[-1:]
    if e in ("webp", "wav"):
        if need < 8:
            return data
        body = (need - 8) & ~1              # chunks are word-aligned: an odd size gets a pad byte
        out = data + b"qmpd" + struct.pack("<I", body) + _filler(body, seed) + b"\0" * ((need - 8) % 2)
        return out[:4] + struct.pack("<I", len(out) - 8) + out[8:]
    if e in ("heic", "heif", "heics"):
        if need < 8:
            return data
        return data + struct.pack(">I", need) + b"free" + _filler(need - 8, seed)
    if e == "bmp":
        out = data + _filler(need, seed)
        return out[:2] + struct.pack("<I", len(out)) + out[6:]
    return data + _filler(need, seed)
