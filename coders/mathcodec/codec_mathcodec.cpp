#include "coders/mathcodec/codec_mathcodec.h"

namespace mkav {

// The coder itself is not part of this build yet, so no name yields a codec
// and archives never carry its blocks.
std::unique_ptr<Codec> MakeMathcodecCodec(const std::string&) { return nullptr; }

namespace {
const CodecRegistration kRegistration("mathcodec", "mathcodec", MakeMathcodecCodec);
}  // namespace

}  // namespace mkav
