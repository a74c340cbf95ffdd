/*
 * Feeds hand-assembled payloads to the math codec's decoder and checks the bytes it produces or
 * the exact message it refuses with. Small helpers build a program, put it in a container and put
 * external blocks in front, so that a case can spoil one field and leave the rest sound. Check
 * runs the self-checking decode and, unless raw blocks are given, compares its verdict with the
 * plain decode. The later tests cover the shared container reader and the memory estimate made
 * from a payload's first bytes.
 */
#include <gtest/gtest.h>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/regions/container_reader.h"
#include "core/codec/codec.h"
#include "tests/mathcodec/payload_builder.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mkav::mathcodec::Decode;
using mkav::mathcodec::detail::DecodeChecked;
using ExtBlocks = std::array<std::vector<u8>, 2>;

// "ok", the self-check's message, or "untouched" for a refusal without
// one; the plain decode must agree on success.
std::string Check(const std::vector<u8>& payload, u64 block, const ExtBlocks* given = nullptr) {
  // The extra byte gives the decoder a real buffer even for a block of 0 bytes, where an empty
  // vector's data() may be null.
  std::vector<u8> out(block + 1);
  // Still there after a refusal, this shows that the decoder gave up without setting a message.
  std::string error = "untouched";
  const bool ok = DecodeChecked(payload.data(), payload.size(), out.data(), block, given, &error);
  // The plain decode takes no raw blocks and would read the stored bytes instead, so the two may
  // rightly differ when blocks are given.
  if (given == nullptr) {
    EXPECT_EQ(Decode(payload.data(), payload.size(), out.data(), block), ok);
  }
  return ok ? "ok" : error;
}

// Copies the bytes out of the codec's own vector type into the one the payload helpers here work
// with.
std::vector<u8> Program(const mc::m2::Prog& prog) {
  const mcvec<u8> bytes = mc::m2::write_prog(prog);
  return {bytes.begin(), bytes.end()};
}

std::vector<u8> Bytes(std::initializer_list<int> values) {
  std::vector<u8> out;
  for (int v : values) out.push_back(static_cast<u8>(v));
  return out;
}

std::vector<u8> Concat(std::vector<u8> a, const std::vector<u8>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The empty program of a block of 0 bytes, with its streams section.
std::vector<u8> EmptyContainer(const std::vector<u8>& rans = IdleStates()) {
  return ContainerBytes(0, Program({}), {}, rans);
}

// A payload is a version byte, a block count, the external blocks and then the container. Each
// block has a slot, a codec, a raw length, a stored length and its bytes; {1, 1, 0, 0, 1, 2, 7}
// states 2 stored bytes but carries one. The container has a 4-byte magic, the raw size, the
// program's length, the program, the header and rANS lengths, and those two parts. Lengths are
// varints with 7 bits a byte, and the overlong case still asks for more after ten bytes.
TEST(McDecode, PayloadMessages) {
  const std::vector<u8> empty = EmptyContainer();
  // One region of 5 bytes, which is sound for a block of 5; the cases that use it spoil the
  // container around it.
  const std::vector<u8> raw5 = Program({RawRegion(5)});
  // The 32 bytes hold eight states of 4 bytes each, so dropping one byte leaves the last state
  // incomplete.
  const std::vector<u8> states = IdleStates();
  const struct {
    const char* what;
    std::vector<u8> payload;
    u64 block;
    // "untouched" stands for the refusals on the version and block count, which come before any
    // message is set.
    const char* message;
  } cases[] = {
      {"sound", Payload({}, empty), 0, "ok"},
      {"one byte", {1}, 0, "untouched"},
      {"version 2", Payload({}, empty, 2), 0, "untouched"},
      {"three blocks", Concat({1, 3}, empty), 0, "untouched"},
      {"no slot byte", {1, 1}, 0, "check: truncated"},
      {"no codec byte", {1, 1, 0}, 0, "check: truncated"},
      {"raw length cut", {1, 1, 0, 0, 0x80}, 0, "check: truncated"},
      {"raw length overlong", Bytes({1, 1, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                     0x81, 0}),
       0, "check: bad varint"},
      {"slot 2", Payload({{2, 0, 1, {7}}}, empty), 0, "check: bad external block slot"},
      {"slots 1 then 0", Payload({{1, 0, 1, {7}}, {0, 0, 1, {7}}}, empty), 0,
       "check: bad external block slot"},
      {"slots 0 then 0", Payload({{0, 0, 1, {7}}, {0, 0, 1, {7}}}, empty), 0,
       "check: bad external block slot"},
      {"codec 2", Payload({{0, 2, 1, {7}}}, empty), 0, "check: bad external block codec"},
      {"raw length 0", Payload({{0, 1, 0, {7}}}, empty), 0, "check: bad external block size"},
      {"stored past the end", Concat({1, 1, 0, 0, 1, 2, 7}, {}), 0,
       "check: bad external block size"},
      {"stored and raw lengths of a stored block differ", Payload({{0, 0, 2, {7}}}, empty), 0,
       "check: bad external block size"},
      {"undecodable block", Payload({{0, 1, 10, {1, 2, 3}}}, empty), 0,
       "check: damaged external block"},
      {"undecodable context-mixing block", Payload({{1, 7, 10, {6, 0, 3}}}, empty), 0,
       "check: damaged external block"},
      {"unread external block", Payload({{0, 0, 3, {7, 8, 9}}}, empty), 0,
       "check: external blocks not read to their ends"},
      {"three container bytes", {1, 0, 0x4D, 0x43, 0x32}, 0, "check: not an MC2 container"},
      {"wrong magic", {1, 0, 0x4D, 0x43, 0x33, 0x00, 0, 5}, 0, "check: not an MC2 container"},
      {"raw size one more", Payload({}, ContainerBytes(6, raw5, {}, states)), 5, "check: length mismatch"},
      {"program too long", Payload({}, Bytes({0x4D, 0x43, 0x32, 0, 0, 9, 'M', 'C', 'P', '2', 0})), 0,
       "check: truncated program"},
      {"program magic", Payload({}, ContainerBytes(0, Bytes({'M', 'C', 'P', '3', 0}), {}, states)), 0,
       "check: bad MC2 program magic"},
      {"short program", Payload({}, ContainerBytes(0, Bytes({'M', 'C', 'P'}), {}, states)), 0,
       "check: bad MC2 program magic"},
      {"kind byte missing", Payload({}, ContainerBytes(5, Bytes({'M', 'C', 'P', '2', 1, 5}), {}, states)), 5,
       "check: truncated"},
      {"kind 4", Payload({}, ContainerBytes(5, Bytes({'M', 'C', 'P', '2', 1, 5, 4}), {}, states)), 5,
       "check: unknown frame kind 4"},
      {"regions too long", Payload({}, ContainerBytes(5, Program({RawRegion(3), RawRegion(3)}), {}, states)),
       5, "check: program longer than the block"},
      {"regions too short", Payload({}, ContainerBytes(5, Program({RawRegion(4)}), {}, states)), 5,
       "check: program length mismatch"},
      {"header past the end",
       Payload({}, Concat(Bytes({0x4D, 0x43, 0x32, 0, 0, 5, 'M', 'C', 'P', '2', 0, 40, 32}), states)),
       0, "check: truncated streams"},
      {"rANS past the end",
       Payload({}, Concat(Bytes({0x4D, 0x43, 0x32, 0, 0, 5, 'M', 'C', 'P', '2', 0, 0, 33}), states)),
       0, "check: truncated streams"},
      {"31 rANS bytes",
       Payload({}, ContainerBytes(0, Program({}), {}, std::vector<u8>(states.begin(), states.end() - 1))), 0,
       "check: truncated rANS states"},
      {"no header bits for a stream", Payload({}, ContainerBytes(5, raw5, {}, states)), 5,
       "check: damaged streams"},
  };
  // The text is compared in full, so a case also shows which check comes first when several could
  // apply.
  for (const auto& c : cases) EXPECT_EQ(Check(c.payload, c.block), c.message) << c.what;
}

// A state must lie from 0x00800000 to 0x7FFFFFFF. It is checked even though the empty program
// decodes nothing from it.
TEST(McDecode, RansStatesAreRangeChecked) {
  const auto with_state = [](u32 first, u32 last) {
    std::vector<u8> states = IdleStates();
    for (int b = 0; b < 4; ++b) {
      // High byte first: 0x00800000 is stored as 00 80 00 00.
      states[b] = static_cast<u8>(first >> (24 - 8 * b));
      // Offset 28 is the eighth and last state, so the range check has to reach the end of the
      // list.
      states[28 + b] = static_cast<u8>(last >> (24 - 8 * b));
    }
    return Payload({}, EmptyContainer(states));
  };
  // Both ends of the range are accepted; the next two lines step just below it and just above it.
  EXPECT_EQ(Check(with_state(0x00800000, 0x7FFFFFFF), 0), "ok");
  EXPECT_EQ(Check(with_state(0x007FFFFF, 0x00800000), 0), "check: bad rANS state");
  EXPECT_EQ(Check(with_state(0x00800000, 0x80000000), 0), "check: bad rANS state");
}

TEST(McDecode, ExternalBlockSizeLimit) {
  // 16 x (block + 65536) bytes is the most an external block may hold.
  const std::vector<u8> empty = EmptyContainer();
  // For a block of 0 bytes the limit is 16 x 65536 = 1048576. A block of that size passes the size
  // check and fails later, because no stream reads it.
  const std::vector<u8> most(16 * 65536, 1);
  EXPECT_EQ(Check(Payload({{0, 0, most.size(), most}}, empty), 0),
            "check: external blocks not read to their ends");
  std::vector<u8> over = most;
  over.push_back(1);
  EXPECT_EQ(Check(Payload({{0, 0, over.size(), over}}, empty), 0),
            "check: bad external block size");
  // A block of 1 byte raises the limit by 16, so the same external block now passes. The empty
  // program then covers 0 of 1 bytes, which is reported before the unread block is.
  EXPECT_EQ(Check(Payload({{0, 0, over.size(), over}}, ContainerBytes(1, Program({}), {}, IdleStates())), 1),
            "check: program length mismatch");
}

// A raw region whose bytes were routed to both external blocks: decoded
// through the block-sorting and context-mixing coders, or taken from the
// raw blocks the self-check is given.
TEST(McDecode, ExternalBlocksThroughTheRegistry) {
  std::vector<u8> data(3000);
  // The text is 16 characters long, so the index stays clear of the literal's terminating null.
  for (u64 i = 0; i < data.size(); ++i) data[i] = static_cast<u8>("external stream "[i % 16]);
  const mc::m2::Prog prog = {RawRegion(1000), RawRegion(2000)};
  const mc::m2::Streams streams = mc::m2::forward_all(prog, data.data(), data.size());
  const mcvec<mc::tv::ExtRoute> routes = {{0, 0, 1}, {1, 1, 1}};
  // The first pair compresses the two blocks and the second stores them as they are; both must
  // give back the same data.
  for (const std::array<u8, 2> codecs : {std::array<u8, 2>{1, 7}, std::array<u8, 2>{0, 0}}) {
    const std::vector<u8> payload = BuildPayload(prog, streams, &routes, codecs);
    std::vector<u8> out(data.size());
    ASSERT_TRUE(Decode(payload.data(), payload.size(), out.data(), out.size()));
    EXPECT_EQ(out, data);
  }
  // The self-check's raw blocks stand in for the stored bytes, which are
  // then not even looked at.
  mc::tv::ExtBlocks raw;
  // pack2 also fills `raw` with the bytes routed to the two external blocks, which the checks
  // below pass on or alter.
  const mcvec<u8> container = mc::m2::pack2(prog, streams, &routes, &raw, nullptr);
  // The raw lengths are right but the stored bytes are not valid coder output, so success depends
  // on where the decoder takes the bytes from.
  const std::vector<u8> garbled = Payload({{0, 1, raw[0].size(), {1, 2, 3}}, {1, 7, raw[1].size(), {4}}},
                                          {container.begin(), container.end()});
  EXPECT_EQ(Check(garbled, data.size(), &raw), "ok");
  EXPECT_EQ(Check(garbled, data.size()), "check: damaged external block");
  ExtBlocks short_block = raw;
  // One byte less than the raw length stated in the payload, so the given block is refused.
  short_block[1].pop_back();
  EXPECT_EQ(Check(garbled, data.size(), &short_block), "check: external block size");
  // An external block with a byte no stream reads: every region decodes,
  // and the payload still fails.
  ExtBlocks longer = raw;
  longer[0].push_back(0);
  // The added byte is part of the block's stated length, so the size checks pass and only the
  // check for unread bytes can notice it.
  const std::vector<u8> extra = Payload({CodeExternal(0, 0, longer[0]), CodeExternal(1, 0, raw[1])},
                                        {container.begin(), container.end()});
  std::vector<u8> out(data.size());
  EXPECT_FALSE(Decode(extra.data(), extra.size(), out.data(), out.size()));
  // The buffer is completely filled although the call returned false, so a caller must go by the
  // result and not by the buffer.
  EXPECT_EQ(out, data);
  EXPECT_EQ(Check(extra, data.size()), "check: external blocks not read to their ends");
}

// The container read that the encoder's read-back checks share with the
// payload decoder: the caller's message for a wrong magic, and without a
// block size the raw size the container states is taken as it is.
TEST(McDecode, SharedContainerRead) {
  std::vector<u8> data(400);
  for (u64 i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7 % 251);
  const mc::m2::Prog prog = {RawRegion(150), RawRegion(250)};
  const mcvec<u8> packed =
      mc::m2::pack2(prog, mc::m2::forward_all(prog, data.data(), data.size()), nullptr, nullptr, nullptr);
  const std::vector<u8> sound(packed.begin(), packed.end());
  const std::vector<u8> raw5 = Program({RawRegion(5)});
  // Marks a case that gives no block size; it becomes a null pointer in the read_container call.
  constexpr i64 kNone = -1;
  const struct {
    const char* what;
    std::vector<u8> container;
    i64 block;
    const char* message;
  } cases[] = {
      {"sound, raw size taken", sound, kNone, "ok"},
      {"sound, raw size checked", sound, 400, "ok"},
      {"raw size one more than the block", sound, 399, "length mismatch"},
      {"three bytes", {0x4D, 0x43, 0x32}, kNone, "not an MC2 file"},
      {"wrong magic", {0x4D, 0x43, 0x33, 0x00, 0, 5}, 400, "not an MC2 file"},
      {"regions short of the stated raw size", ContainerBytes(6, raw5, {}, IdleStates()), kNone,
       "program length mismatch"},
      {"stated raw size above the block", ContainerBytes(6, raw5, {}, IdleStates()), 5, "length mismatch"},
  };
  for (const auto& c : cases) {
    // For kNone this wraps to a huge number, which is not used because the pointer passed is then
    // null.
    const u64 block = static_cast<u64>(c.block);
    std::vector<u8> out;
    std::string message = "ok";
    // The reader and the decoder report by throwing, and their messages lack the "check: " that
    // the self-check's messages carry.
    try {
      const mc::m2::Container container = mc::m2::read_container(
          c.container.data(), c.container.size(), "not an MC2 file", c.block == kNone ? nullptr : &block);
      // Sized from the container's own raw size, which is known only once the read has succeeded
      // and must be in place before the regions are written.
      out.resize(container.raw);
      mc::m2::run_container(container, out.data(), {}, {});
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.what;
    // After a refusal `out` may be empty or partly filled, so its content is compared only on
    // success.
    if (message == "ok") {
      EXPECT_EQ(out, data) << c.what;
    }
  }
}

TEST(McDecode, MemoryFigures) {
  // The figure is 12 bytes for each byte of the block plus a fixed 32 MiB, and it can be computed
  // at compile time.
  static_assert(mkav::mathcodec::DecodeMemory(0) == 33554432);
  EXPECT_EQ(mkav::mathcodec::DecodeMemory(1 << 20), 12u * (1 << 20) + 33554432);
  const mkav::Codec* cm = mkav::DecoderFor(mkav::kCodecKavcm);
  ASSERT_NE(cm, nullptr);
  const u8 level6[2] = {6, 0};
  // Returns whether a context-mixing block has to be reckoned with, and the extra memory for the
  // external blocks. The input may end anywhere, as only the start of a payload may be at hand.
  const auto read = [](const std::vector<u8>& prefix, u64 block) {
    return mkav::mathcodec::ReadExternal(prefix.data(), prefix.size(), block);
  };
  using Result = std::pair<bool, u64>;
  // The input ends after the slot, before the codec and length are known, so nothing is counted.
  EXPECT_EQ(read({1, 1, 0}, 100), Result(false, 0));
  // The block count is 0, so the bytes after it are not taken for a block.
  EXPECT_EQ(read({1, 0, 0, 1, 0x90, 0x4E}, 100), Result(false, 0));
  // A lone block-sorting block: its buffer.
  EXPECT_EQ(read({1, 1, 0, 1, 0x90, 0x4E, 5, 1, 2, 3, 4, 5}, 100), Result(false, 10000));
  // Two blocks, the first block-sorting: its buffer and a context-mixing
  // decoder of level 6 for the whole block.
  EXPECT_EQ(read({1, 2, 0, 1, 0x90, 0x4E, 5, 1, 2}, 100000),
            Result(true, 10000 + cm->DecodeMemory(level6, 2, 100000)));
  // A context-mixing block first: its own level and raw length.
  const u8 described[2] = {3, 1};
  EXPECT_EQ(read({1, 1, 1, 7, 0x90, 0x4E, 5, 3, 1, 9}, 100),
            Result(true, 10000 + cm->DecodeMemory(described, 2, 10000)));
  // Just one of the two bytes that describe the coder is present, so level 6 is assumed while the
  // raw length still counts.
  EXPECT_EQ(read({1, 1, 1, 7, 0x90, 0x4E, 5, 3}, 100),
            Result(true, 10000 + cm->DecodeMemory(level6, 2, 10000)));
  // Raw lengths are capped at 16 x (block + 65536).
  const u64 cap = 16 * (100 + 65536);
  // The length bytes spell 4294967295, far above the cap of 16 x 65636 = 1050176. The cap then
  // replaces it both as the buffer size and as the length given to the context-mixing estimate.
  EXPECT_EQ(read({1, 1, 1, 7, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 5, 6, 0}, 100),
            Result(true, cap + cm->DecodeMemory(level6, 2, cap)));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
