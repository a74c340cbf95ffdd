#!/usr/bin/env python3
"""The files of the Windows packages that scripts/package-windows writes
besides the programs, made from the sources rather than by hand.

  package_files.py registration ROOT FOLDER
      writes kav_shell_register.reg and kav_shell_unregister.reg into FOLDER:
      the per-user rows of the Explorer menu for kav_shell.dll in the fixed
      folder %LOCALAPPDATA%\\Programs\\Marvane KAV, and their removal, with
      the class id of shell/kav_shell_ids.h that steps aside for the
      packaged edition.
  package_files.py layout ROOT ARCHITECTURE VERSION LAYOUT PROGRAM...
      fills installer/AppxManifest.xml.in into LAYOUT/AppxManifest.xml for
      the package architecture (x64 or arm64), copies the programs beside it
      and draws its logo images under LAYOUT/Assets from the largest image
      of gui/kav.ico.
"""
import os
import re
import shutil
import struct
import sys
import zlib

INSTALL_FOLDER = r"%LOCALAPPDATA%\Programs\Marvane KAV"
MENU_KEYS = (r"Software\Classes\*\shell\MarvaneKAV", r"Software\Classes\Directory\shell\MarvaneKAV")
# Logo file under Assets and its edge in pixels, as the manifest names them.
LOGOS = {"StoreLogo.png": 50, "Square150x150Logo.png": 150, "Square44x44Logo.png": 44}


def class_ids(root):
    """The class ids of shell/kav_shell_ids.h by their names, in registry
    form ("{XXXXXXXX-XXXX-...}"), read from their initialisers."""
    with open(os.path.join(root, "shell", "kav_shell_ids.h"), encoding="utf-8") as f:
        text = f.read()
    ids = {}
    number = r"\s*(0x[0-9a-fA-F]+)\s*"
    pattern = (r"CLSID\s+(\w+)\s*=\s*\{" + number + "," + number + "," + number + r",\s*\{" +
               ",".join([number] * 8) + r"\}\s*\}")
    for m in re.finditer(pattern, text):
        v = [int(x, 16) for x in m.groups()[1:]]
        tail = "".join("%02X" % b for b in v[5:])
        ids[m.group(1)] = "{%08X-%04X-%04X-%02X%02X-%s}" % (v[0], v[1], v[2], v[3], v[4], tail)
    for name in ("kClassMenu", "kClassMenuUnlessPackaged"):
        if name not in ids:
            sys.exit("package_files: no class id %s in shell/kav_shell_ids.h" % name)
    return ids


def expand_string(text):
    """A REG_EXPAND_SZ value as a registration file writes it: its UTF-16LE
    bytes with the closing NUL, in hex, wrapped as regedit wraps them."""
    data = (text + "\0").encode("utf-16-le")
    lines, line = [], "@=hex(2):"
    for i, byte in enumerate(data):
        part = "%02x" % byte + ("," if i + 1 < len(data) else "")
        if len(line) + len(part) > 78:
            lines.append(line + "\\")
            line = "  "
        line += part
    return "\n".join(lines + [line])


def write_registration(path, lines):
    """A registration file: UTF-16LE with its byte-order mark and CRLF lines,
    the form regedit itself writes."""
    text = "Windows Registry Editor Version 5.00\n\n" + "\n".join(lines) + "\n"
    with open(path, "wb") as f:
        f.write(b"\xff\xfe" + text.replace("\n", "\r\n").encode("utf-16-le"))


def registration(root, folder):
    clsid = class_ids(root)["kClassMenuUnlessPackaged"]
    key = r"HKEY_CURRENT_USER\Software\Classes\CLSID" + "\\" + clsid
    write_registration(os.path.join(folder, "kav_shell_register.reg"), [
        "; The Explorer menu \"Marvane KAV\" for this account, served by",
        "; " + INSTALL_FOLDER + r"\kav_shell.dll (README.txt).",
        "",
        "[%s]" % key,
        '@="Marvane KAV"',
        "",
        "[%s\\InprocServer32]" % key,
        expand_string(INSTALL_FOLDER + r"\kav_shell.dll"),
        '"ThreadingModel"="Apartment"',
    ] + [line for menu in MENU_KEYS for line in (
        "",
        r"[HKEY_CURRENT_USER\%s]" % menu,
        '"ExplorerCommandHandler"="%s"' % clsid,
    )])
    write_registration(os.path.join(folder, "kav_shell_unregister.reg"), [
        "; Removes the Explorer menu \"Marvane KAV\" of kav_shell_register.reg.",
        "",
        "[-%s]" % key,
    ] + [r"[-HKEY_CURRENT_USER\%s]" % menu for menu in MENU_KEYS])


def largest_png(icon):
    """The largest image of an icon file, which kav_icon.py stores as PNG."""
    count = struct.unpack_from("<HHH", icon)[2]
    entries = [struct.unpack_from("<BBBBHHII", icon, 6 + 16 * i) for i in range(count)]
    *_, size, offset = max(entries, key=lambda e: e[0] or 256)  # a width of 0 means 256
    data = icon[offset:offset + size]
    if not data.startswith(b"\x89PNG"):
        sys.exit("package_files: the largest image of gui/kav.ico is not a PNG image")
    return data


def decode_png(data):
    """Width and rows of RGBA pixels of an 8-bit RGBA PNG image."""
    position, idat = 8, b""
    while position < len(data):
        length, kind = struct.unpack_from(">I4s", data, position)
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 6, 0):
                sys.exit("package_files: the icon's PNG image is not 8-bit RGBA")
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    raw, stride, rows, previous = zlib.decompress(idat), 4 * width, [], bytearray(4 * width)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = previous[x]
            c = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        previous = line
    return width, rows


def spans(source, target):
    """For each target pixel, the source pixels it covers with their weights."""
    scale = source / target
    out = []
    for t in range(target):
        start, end = t * scale, (t + 1) * scale
        out.append([(s, min(end, s + 1) - max(start, s)) for s in range(int(start), min(source, int(end) + 1))
                    if min(end, s + 1) > max(start, s)])
    return out


def shrink(width, rows, target):
    """The image scaled to target x target pixels by area averaging, with
    the colours weighted by their alpha so that clear pixels add no colour."""
    weights = spans(width, target)
    out = []
    for wy in weights:
        line = bytearray()
        for wx in weights:
            total = [0.0] * 4
            for y, fy in wy:
                row = rows[y]
                for x, fx in wx:
                    w = fx * fy
                    alpha = row[4 * x + 3] * w
                    for i in range(3):
                        total[i] += row[4 * x + i] * alpha
                    total[3] += alpha
            area = sum(fy for _, fy in wy) * sum(fx for _, fx in wx)
            alpha = total[3]
            line += bytes([round(total[i] / alpha) if alpha else 0 for i in range(3)] + [round(alpha / area)])
        out.append(line)
    return out


def encode_png(size, rows):
    raw = b"".join(b"\0" + bytes(row) for row in rows)
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def layout(root, architecture, version, folder, programs):
    with open(os.path.join(root, "installer", "AppxManifest.xml.in"), encoding="utf-8") as f:
        manifest = f.read()
    values = {"VERSION": version + ".0", "ARCHITECTURE": architecture,
              "CLASS_MENU": class_ids(root)["kClassMenu"].strip("{}")}
    manifest = re.sub(r"@(\w+)@", lambda m: values[m.group(1)], manifest)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "Assets"))
    with open(os.path.join(folder, "AppxManifest.xml"), "w", encoding="utf-8", newline="\r\n") as f:
        f.write(manifest)
    for program in programs:
        shutil.copy(program, folder)
    with open(os.path.join(root, "gui", "kav.ico"), "rb") as f:
        width, rows = decode_png(largest_png(f.read()))
    for name, size in LOGOS.items():
        with open(os.path.join(folder, "Assets", name), "wb") as f:
            f.write(encode_png(size, shrink(width, rows, size)))


def main(argv):
    if len(argv) == 4 and argv[1] == "registration":
        registration(argv[2], argv[3])
    elif len(argv) >= 7 and argv[1] == "layout" and argv[3] in ("x64", "arm64"):
        layout(argv[2], argv[3], argv[4], argv[5], argv[6:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
