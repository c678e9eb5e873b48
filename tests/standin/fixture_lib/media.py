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


class _BitWriterMSB:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def write(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0x00)  # byte stuffing
                self.acc = 0
                self.n = 0

    def flush(self):
        while self.n:
            self.write(1, 1)
        return bytes(self.out)


def jpeg_bytes(tiles_x: int, tiles_y: int, levels) -> bytes:
    """Baseline greyscale JPEG of tiles_x*8 by tiles_y*8 pixels, one flat grey
    level (0-255) per 8x8 tile, row by row."""
    assert len(levels) == tiles_x * tiles_y
    width, height = tiles_x * 8, tiles_y * 8
    out = bytearray(b"\xff\xd8")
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
    ac_codes = _canonical_codes(_AC_COUNTS, _AC_SYMBOLS)
    bw = _BitWriterMSB()
    prev = 0
    for level in levels:
        dc = int(level) - 128
        diff = dc - prev
        prev = dc
        cat = abs(diff).bit_length()
        code, length = dc_codes[cat]
        bw.write(code, length)
        if cat:
            bw.write(diff if diff >= 0 else diff + (1 << cat) - 1, cat)
        code, length = ac_codes[0x00]
        bw.write(code, length)
    out += bw.flush()
    out += b"\xff\xd9"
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
def tiff_bytes(width: int, height: int, rgb) -> bytes:
    """Uncompressed little-endian RGB TIFF, one strip."""
    pixels = bytes(rgb) * (width * height)
    entries = [
        (256, 3, 1, width), (257, 3, 1, height), (258, 3, 3, None), (259, 3, 1, 1),
        (262, 3, 1, 2), (273, 4, 1, None), (277, 3, 1, 3), (278, 3, 1, height), (279, 4, 1, len(pixels)),
    ]
    ifd_offset = 8
    ifd_size = 2 + 12 * len(entries) + 4
    bps_offset = ifd_offset + ifd_size
    pix_offset = bps_offset + 6
    out = bytearray(b"II*\0" + struct.pack("<I", ifd_offset))
    out += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if tag == 258:
            value = bps_offset
        elif tag == 273:
            value = pix_offset
        if typ == 3 and count == 1:
            out += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, typ, count, value)
    out += struct.pack("<I", 0)
    out += struct.pack("<HHH", 8, 8, 8)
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
