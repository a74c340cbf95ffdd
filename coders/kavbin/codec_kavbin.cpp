#include "coders/kavbin/codec_kavbin.h"

namespace mkav {

// The coder itself is not part of this build yet, so no name yields a codec
// and archives never carry its blocks.
std::unique_ptr<Codec> MakeKavbinCodec(const std::string&) { return nullptr; }

namespace {
const CodecRegistration kRegistration("kavbin-", "kavbin-b", MakeKavbinCodec);
}  // namespace

}  // namespace mkav
