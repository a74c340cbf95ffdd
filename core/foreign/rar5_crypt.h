// Encrypted files of RAR 5 archives. The libarchive this build uses reads a
// RAR 5 file's encryption record without noticing it and would deliver the
// ciphertext as the file's data; reading the block headers here finds those
// files so that they are skipped instead.
#pragma once

#include <set>
#include <string>

namespace mkav {

// The names (as stored, '/'-separated UTF-8) of the files whose header in
// the RAR 5 archive at `path` (UTF-8) carries a file-encryption record. Reads
// only block headers (each at most 2 MiB, as the format allows) and skips the
// data; stops at the end-of-archive block, at encrypted headers, at the end
// of the file or at the first header that fails its CRC-32 or does not
// parse. Empty when the file does not begin with the RAR 5 signature.
std::set<std::string> Rar5EncryptedFiles(const std::string& path);

}  // namespace mkav
