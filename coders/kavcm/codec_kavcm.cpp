#include "coders/kavcm/codec_kavcm.h"

namespace mkav {

// The coder itself is not part of this build yet, so no name yields a codec
// and archives never carry its blocks.
std::unique_ptr<Codec> MakeKavcmCodec(const std::string&) { return nullptr; }

}  // namespace mkav
