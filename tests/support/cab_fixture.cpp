/*
 * Builds a cabinet in memory. Each folder's content is first cut into data blocks, stored or
 * deflated, since the header and folder entries need the blocks' sizes and counts. Header, folder
 * entries, file table and blocks are then joined in that order, so the offsets worked out
 * beforehand must match the bytes appended. The one-argument form derives a file table and calls
 * the other; WixlSource separately writes XML for an installer tool.
 */
#include "tests/support/cab_fixture.h"

#include <zlib.h>

#include <algorithm>

namespace kavtest {
namespace {

using mkav::u64;
using mkav::u8;

void Le(Bytes& out, u64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}

// The folder's data blocks, each with its 8-byte header (and reserve).
Bytes FolderBlocks(const CabFolder& folder, u64 data_reserve, u64* count) {
  Bytes blocks;
  *count = 0;
  z_stream z{};
  // Negative window bits make raw deflate, without a zlib header, over a 32 KiB window.
  if (folder.type == 1) deflateInit2(&z, folder.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // folder.block must be above 0 for the loop to advance, and small enough that each block's two
  // lengths fit their 16-bit fields.
  for (u64 pos = 0; pos < folder.content.size(); pos += folder.block) {
    const u64 n = std::min<u64>(folder.block, folder.content.size() - pos);
    Bytes data;
    if (folder.type != 1) {
      data.assign(folder.content.begin() + pos, folder.content.begin() + pos + n);
    } else {
      deflateReset(&z);
      // The reset drops the history of the block before, so up to 32768 bytes of content ahead of
      // this block are set again as its dictionary; the first block has none.
      const u64 window = std::min<u64>(pos, 32768);
      if (window > 0) {
        deflateSetDictionary(&z, folder.content.data() + pos - window, static_cast<uInt>(window));
      }
      data = {'C', 'K'};
      // Room for the two signature bytes, the bound and 16 spare bytes, as a sync flush appends an
      // empty block. The resize after deflate cuts off what was not used.
      data.resize(2 + deflateBound(&z, n) + 16);
      z.next_in = const_cast<u8*>(folder.content.data() + pos);
      z.avail_in = static_cast<uInt>(n);
      z.next_out = data.data() + 2;
      z.avail_out = static_cast<uInt>(data.size() - 2);
      deflate(&z, folder.sync_flush ? Z_SYNC_FLUSH : Z_FINISH);
      data.resize(data.size() - z.avail_out);
    }
    Le(blocks, 0, 4);  // checksum, not checked by readers of this kind
    Le(blocks, data.size(), 2);
    Le(blocks, n, 2);
    blocks.insert(blocks.end(), data_reserve, 0);
    blocks.insert(blocks.end(), data.begin(), data.end());
    ++*count;
  }
  if (folder.type == 1) deflateEnd(&z);
  return blocks;
}

}  // namespace

Bytes Cabinet(const std::vector<CabFolder>& folders, const std::vector<CabFile>& files,
              const CabOptions& options) {
  const u64 header_reserve = options.reserve ? 3 : 0;
  const u64 folder_reserve = options.reserve ? 2 : 0;
  const u64 data_reserve = options.reserve ? 1 : 0;
  // The 4 extra bytes hold the three reserve lengths. With reserve and two folders the file table
  // starts at 40 + 3 + 2 * 10 = 63; without it, at 36 + 2 * 8 = 52.
  const u64 header = options.reserve ? 40 + header_reserve : 36;
  const u64 files_offset = header + folders.size() * (8 + folder_reserve);
  Bytes table;
  for (const CabFile& f : files) {
    Le(table, f.size, 4);
    Le(table, f.offset, 4);
    Le(table, f.folder, 2);
    // Date, time and attributes, all zero.
    Le(table, 0, 6);
    table.insert(table.end(), f.name.begin(), f.name.end());
    table.push_back(0);
  }
  std::vector<Bytes> blocks(folders.size());
  std::vector<u64> counts(folders.size());
  u64 total = files_offset + table.size();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    blocks[i] = FolderBlocks(folders[i], data_reserve, &counts[i]);
    total += blocks[i].size();
  }
  Bytes cab = {'M', 'S', 'C', 'F'};
  Le(cab, 0, 4);
  Le(cab, total, 4);
  Le(cab, 0, 4);
  Le(cab, files_offset, 4);
  Le(cab, 0, 4);
  cab.push_back(3);
  cab.push_back(1);
  Le(cab, folders.size(), 2);
  Le(cab, files.size(), 2);
  Le(cab, options.reserve ? 4 : 0, 2);
  Le(cab, 0, 4);  // set id and index
  if (options.reserve) {
    Le(cab, header_reserve, 2);
    cab.push_back(static_cast<u8>(folder_reserve));
    cab.push_back(static_cast<u8>(data_reserve));
    cab.insert(cab.end(), header_reserve, 0);
  }
  // The folders' blocks lie back to back after the file table, so each folder's data starts where
  // the one before it ended.
  u64 data_at = files_offset + table.size();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    Le(cab, data_at, 4);
    Le(cab, counts[i], 2);
    Le(cab, folders[i].type, 2);
    cab.insert(cab.end(), folder_reserve, 0);
    data_at += blocks[i].size();
  }
  cab.insert(cab.end(), table.begin(), table.end());
  for (const Bytes& b : blocks) cab.insert(cab.end(), b.begin(), b.end());
  return cab;
}

Bytes Cabinet(const std::vector<CabFolder>& folders) {
  std::vector<CabFile> files;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    files.push_back({"f" + std::to_string(i) + ".txt",
                     static_cast<mkav::u32>(folders[i].content.size()), 0,
                     static_cast<mkav::u16>(i)});
  }
  return Cabinet(folders, files);
}

// Ids and paths go into the attributes unescaped, so they must not hold double quotes, ampersands
// or left angle brackets.
std::string WixlSource(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out = R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Test" Language="1033" Version="1.0.0" Manufacturer="Test"
           UpgradeCode="0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0">
    <Package InstallerVersion="200" Compressed="yes"/>
    <Media Id="1" Cabinet="t.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="INSTALLDIR" Name="Test">
        <Component Id="Files" Guid="1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9">
)";
  for (const auto& [id, source] : files) {
    out += "          <File Id=\"" + id + "\" Source=\"" + source + "\"/>\n";
  }
  out += R"(        </Component>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Files"/></Feature>
  </Product>
</Wix>
)";
  return out;
}

}  // namespace kavtest
