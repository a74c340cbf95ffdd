// The lines both programs print above a compression's log.
#pragma once

namespace mkav {

inline constexpr const char* kBannerLines[] = {
    "(*)=------------------------------------------------=(*)",
    "\tMarvane Kav v1.1.5 - Archival Compressor",
    "(*)=------------------------------------------------=(*)",
};

}  // namespace mkav
