// Finishes an archive for tests whose front and block records a test has
// already written: the end marker, a plain (stored) index listing the blocks,
// and the trailer, laid out as the archive writer lays them out.
#pragma once

#include <vector>

#include "core/container/archive_io.h"
#include "core/container/archive_records.h"

namespace kavtest {

// `front` is the plain front the archive begins with (WriteTables' bytes);
// `blocks` are the written blocks' reports in block order. False when the
// sink refuses a write.
bool FinishArchive(mkav::ArchiveSink& sink, const std::vector<mkav::u8>& front,
                   const std::vector<mkav::BlockReport>& blocks);

}  // namespace kavtest
