# Writes a Marvane KAV archive of one file that lies under COUNT folders no
# entry names (as a tar of that one file converts), with plain tables and
# one stored block: python3 deep_file.py COUNT OUT
import struct
import sys


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


TABLE = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    TABLE.append(c)


def leb(v):
    out = bytearray()
    while True:
        b, v = v & 0x7F, v >> 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


count, path = int(sys.argv[1]), sys.argv[2]
name, data = ('a/' * count + 'f.txt').encode(), b'hello\n'
# Header, one file entry (class 4), no recipes, one stream of it, the CRC.
front = bytearray(b'MKAV\x01\x00\x00')
front += leb(1) + b'\x00' + leb(len(name)) + name + leb(0) + leb(len(data)) + b'\x04'
front += leb(0) + leb(1) + b'\x04\x00' + leb(1) + leb(0)
front += struct.pack('<I', crc32c(front))
block = leb(0) + leb(len(data)) + leb(len(data)) + struct.pack('<I', crc32c(data))
archive = bytearray(front) + b'\x00' + block
offset = len(archive)
archive += data + b'\xff'
body = bytes(front) + leb(1) + b'\x00' + block + leb(offset)
index = len(archive)
record = b'\x00' + leb(len(body)) + body
archive += record + struct.pack('<QI', index, crc32c(record)) + b'MKAT'
open(path, 'wb').write(archive)
