/*
 * Assembles containers in memory by appending fields to a byte vector, so the order of the calls
 * is the order of the bytes. Zip, gzip, loose objects and packs compress their content through
 * Deflated, whose last parameter picks raw data (false) or the zlib wrapper (true); Png and Pdf
 * take streams already compressed. Zip and gzip numbers go low byte first, PNG and pack numbers
 * high byte first.
 */
#include "tests/support/deflate_fixture.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/filters/deflate_rebuild.h"

namespace kavtest {
namespace {

using mkav::u32;
using mkav::u64;
using mkav::u8;

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void Append(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

void Le(Bytes& out, u64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}

void Be32(Bytes& out, u32 value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<u8>(value >> (8 * i)));
}

// An empty vector may give a null pointer, for which zlib returns 0, also the CRC-32 of no bytes.
u32 Crc(const Bytes& bytes) {
  return static_cast<u32>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace

Bytes Deflated(const Bytes& content, const mkav::DeflateParams& params) {
  Bytes out;
  mkav::Redeflate(content.data(), content.size(), params, [&](const u8* bytes, u64 n) {
    out.insert(out.end(), bytes, bytes + n);
    return true;
  });
  return out;
}

Bytes Zip(const std::vector<ZipMember>& members) {
  Bytes zip;
  for (const ZipMember& m : members) {
    const Bytes data = m.stored ? m.content : Deflated(m.content, {m.level, 8, 15, false});
    const u32 flags = (m.encrypted ? 1 : 0) | (m.descriptor ? 8 : 0);
    Append(zip, std::string("PK\3\4"));
    Le(zip, 20, 2);
    Le(zip, flags, 2);
    Le(zip, m.stored ? 0 : 8, 2);
    Le(zip, 0, 4);  // time and date
    // With a descriptor the CRC and both sizes are zero here, and flag bit 3 tells a reader to
    // take them from behind the data.
    Le(zip, m.descriptor ? 0 : Crc(m.content), 4);
    Le(zip, m.descriptor ? 0 : data.size(), 4);
    Le(zip, m.descriptor ? 0 : m.content.size(), 4);
    Le(zip, m.name.size(), 2);
    Le(zip, 0, 2);
    Append(zip, m.name);
    Append(zip, data);
    if (m.descriptor) {
      Append(zip, std::string("PK\7\x8"));
      Le(zip, Crc(m.content), 4);
      Le(zip, data.size(), 4);
      Le(zip, m.content.size(), 4);
    }
  }
  return zip;
}

Bytes GzipMember(const Bytes& content, const std::string& name, u8 level) {
  Bytes gz = {0x1F, 0x8B, 8, static_cast<u8>(name.empty() ? 0 : 8), 0, 0, 0, 0, 0, 3};
  if (!name.empty()) {
    Append(gz, name);
    gz.push_back(0);
  }
  Append(gz, Deflated(content, {level, 8, 15, false}));
  Le(gz, Crc(content), 4);
  Le(gz, content.size(), 4);
  return gz;
}

Bytes Png(const Bytes& deflated, int chunks, const PngShape& shape) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto chunk = [&](const std::string& type, const Bytes& data) {
    Be32(png, static_cast<u32>(data.size()));
    Bytes typed(type.begin(), type.end());
    Append(typed, data);
    Append(png, typed);
    // The CRC covers the type and the data but not the length.
    Be32(png, Crc(typed));
  };
  Bytes header;
  Be32(header, shape.width);
  Be32(header, shape.height);
  header.insert(header.end(), {shape.depth, shape.colour, 0, 0, shape.interlace});
  chunk("IHDR", header);
  // Rounded up so that at most `chunks` pieces come out: 10 bytes in 3 chunks give 4, 4 and 2, but
  // 4 bytes in 3 give only 2 and 2. `chunks` must be at least 1.
  const u64 step = (deflated.size() + chunks - 1) / chunks;
  for (u64 at = 0; at < deflated.size(); at += step) {
    const u64 n = std::min<u64>(step, deflated.size() - at);
    chunk("IDAT", Bytes(deflated.begin() + at, deflated.begin() + at + n));
  }
  chunk("IEND", {});
  return png;
}

Bytes GreyRows(u32 width, u32 height, const Bytes& pixels) {
  Bytes rows;
  u64 at = 0;
  for (u32 r = 0; r < height; ++r) {
    rows.push_back(0);
    // `at` runs on from row to row: width 3 with pixels 1 2 gives the rows 0 1 2 1 and 0 2 1 2.
    // `pixels` must not be empty here, as its size is the divisor.
    for (u32 x = 0; x < width; ++x) rows.push_back(pixels[at++ % pixels.size()]);
  }
  return rows;
}

Bytes Pdf(const std::vector<Bytes>& zlib_streams, const std::string& eol) {
  Bytes pdf;
  Append(pdf, std::string("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n"));
  int object = 1;
  for (const Bytes& s : zlib_streams) {
    Append(pdf, std::to_string(object++) + " 0 obj\n<< /Length " + std::to_string(s.size()) +
                    " /Filter /FlateDecode >>\nstream" + eol);
    Append(pdf, s);
    Append(pdf, std::string("\nendstream\nendobj\n"));
  }
  // `object` is now one past the last number used, which is the /Size wanted, since object 0
  // counts too.
  Append(pdf, std::string("trailer\n<< /Size " + std::to_string(object) + " >>\n%%EOF\n"));
  return pdf;
}

Bytes LooseObject(const std::string& type, const Bytes& content, const std::string& digits) {
  Bytes raw;
  Append(raw, type + " " + (digits.empty() ? std::to_string(content.size()) : digits));
  raw.push_back(0);
  Append(raw, content);
  return Deflated(raw, {1, 8, 15, true});
}

Bytes Pack(const std::vector<PackObject>& objects) {
  Bytes pack;
  Append(pack, std::string("PACK"));
  Be32(pack, 2);
  Be32(pack, static_cast<u32>(objects.size()));
  for (const PackObject& o : objects) {
    u64 size = o.content.size();
    // The low four size bits share the first byte with the type, and seven go in each later byte.
    // A byte is held back until it is known whether more follow, which sets its top bit: type 3
    // with size 300 gives 0xBC 0x12.
    u8 first = static_cast<u8>(o.type << 4 | (size & 15));
    size >>= 4;
    while (size > 0) {
      pack.push_back(first | 0x80);
      first = static_cast<u8>(size & 0x7F);
      size >>= 7;
    }
    pack.push_back(first);
    Append(pack, Deflated(o.content, {6, 8, 15, true}));
  }
  Bytes trailer(20, 0xAB);  // the pack's SHA-1, not checked
  Append(pack, trailer);
  return pack;
}

}  // namespace kavtest
