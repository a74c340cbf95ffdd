// `kavarith`: the binary arithmetic coder of the context-mixing coders. A bit
// is coded with the probability p (of a 1, in B bits, 1 <= p < 2^B) over a
// 64-bit low and range; the code leaves as 32-bit little-endian words, the
// first holding bits 63..32 of the code value. Ports buffer the words: over a
// growable memory buffer (`BufferSink`) or a kavflow stream. Decoders read
// past the end of their data as zero bytes. Allocation failures throw
// std::bad_alloc; nothing else is reported.
#pragma once

#include <cstdlib>
#include <cstring>

#include "coders/kavcm/kav_flow.h"
#include "core/common/types.h"

namespace kavarith {

using mkav::u32;
using mkav::u64;
using mkav::u8;

// A growable buffer of coder words, allocated with the C allocator.
struct BufferSink {
  u8* data = nullptr;
  u64 length = 0;    // bytes in use
  u64 capacity = 0;  // bytes allocated
  // Grows the capacity to at least n bytes (std::bad_alloc on failure).
  void reserve(u64 n);
};

// A memory range read by a decoder port.
struct MemorySource {
  const u8* data;
  u64 length;
};

// Selects the stream ports: words go to / come from a kavflow stream.
struct ArithStreamSink {
  kavflow::Output* out;
};
struct ArithStreamSource {
  kavflow::Input* in;
};

inline u32 LoadWord(const u8* p) {
  u32 w;
  std::memcpy(&w, p, 4);
  return w;
}
inline void StoreWord(u8* p, u32 w) { std::memcpy(p, &w, 4); }

namespace detail {

template <class Sink>
struct EncPort;

// Writes words straight into a BufferSink's free space.
template <>
struct EncPort<BufferSink> {
  u8* base;
  u8* end;
  BufferSink* sink;
  u64 start;  // the sink's length when the port was made
  bool owned;

  // Makes room for size_hint bytes (65536 when 0) after the sink's contents.
  static EncPort* create(BufferSink* sink, u64 size_hint, bool owned);
  // A port over a new, empty sink that the port frees.
  static EncPort* create_owned();
  // Called when the write position reaches end: grows the sink and returns
  // the write position moved into the new buffer.
  static u8* full(EncPort* port, u8* p);
  // Adds one to the word before p, rippling back over wrapped words.
  static void carry(EncPort* port, u8* p);
  // Sets the sink's length to the end of the last word (p).
  static void finish(EncPort* port, u8* p);
  static void destroy(EncPort* port);
  u8* begin_pos() const { return base; }
};

// Buffers words in 16 KiB and writes them to the output, holding back the
// last word that is not 0xFFFFFFFF and the run of 0xFFFFFFFF after it until no
// carry can reach them.
template <>
struct EncPort<ArithStreamSink> {
  static constexpr u64 kBufferBytes = 16384;
  u8* begin;
  u8* end;
  kavflow::Output* out;
  u64 produced = 0;  // bytes produced, held or not
  bool held = false;
  u32 held_word = 0;
  u64 held_count = 0;  // 0xFFFFFFFF words after the held word

  static EncPort* create(ArithStreamSink sink);
  static u8* full(EncPort* port, u8* p);
  static void carry(EncPort* port, u8* p);
  static void finish(EncPort* port, u8* p);
  static void destroy(EncPort* port);
  void write_repeated(u32 word, u64 count);
  u8* begin_pos() const { return begin; }
};

template <class Source>
struct DecPort;

// Reads a memory range; the 0 to 3 bytes after the last whole word come as
// one final word, then zeros.
template <>
struct DecPort<MemorySource> {
  const u8* cur;
  const u8* end;
  u64 code;  // the initial code
  u32 tail;

  static DecPort* create(const u8* data, u64 length);
  static u32 refill(DecPort* port, const u8* p);
  static void destroy(DecPort* port);
};

// Reads an input through a buffer it owns; zeros after the input's end.
template <>
struct DecPort<ArithStreamSource> {
  const u8* cur;
  const u8* end;
  u64 code;
  const u8* filled;
  kavflow::Input* in;
  u8* buffer;
  u64 capacity;
  bool at_end = false;

  static DecPort* create(ArithStreamSource source, u64 buffer_size);
  static u32 refill(DecPort* port, const u8* p);
  static void destroy(DecPort* port);
};

}  // namespace detail

// A BufferSink with `room` bytes reserved and a port writing into it, both
// freed together (the port first): the set-up of a one-shot encoder.
class ReservedSink {
 public:
  explicit ReservedSink(u64 room) {
    sink_.reserve(room);
    port_ = detail::EncPort<BufferSink>::create(&sink_, room, false);
  }
  ~ReservedSink() {
    if (port_ != nullptr) detail::EncPort<BufferSink>::destroy(port_);
  }
  ReservedSink(const ReservedSink&) = delete;
  ReservedSink& operator=(const ReservedSink&) = delete;

  detail::EncPort<BufferSink>* port() const { return port_; }
  // The coded bytes, once the encoder has ended its stream.
  const u8* data() const { return sink_.data; }
  u64 length() const { return sink_.length; }

 private:
  // Frees the buffer after the port is gone, and also when making the port
  // throws.
  struct OwnedSink : BufferSink {
    ~OwnedSink() { std::free(data); }
  };
  OwnedSink sink_;
  detail::EncPort<BufferSink>* port_ = nullptr;
};

// Encoder state over a port; `encode` is the inlined bit step.
template <int B, class Sink>
struct ArithEncoder {
  detail::EncPort<Sink>* port;
  u8* wp;
  u64 low = 0;
  u64 range = ~u64{0};
  u64 shift_low = 0;

  explicit ArithEncoder(detail::EncPort<Sink>* p) : port(p), wp(p->begin_pos()) {}

  // Codes `bit` with p = the probability of a 1 in B bits.
  inline void encode(int bit, u32 p) {
    const u64 step = (range >> B) * p;
    if (bit) {
      range = step;
    } else {
      low += step;
      range -= step;
    }
    if (range < (u64{1} << 32)) {
      if (low < shift_low) detail::EncPort<Sink>::carry(port, wp);
      StoreWord(wp, static_cast<u32>(low >> 32));
      wp += 4;
      if (wp == port->end) wp = detail::EncPort<Sink>::full(port, wp);
      low <<= 32;
      range <<= 32;
      shift_low = low;
    }
  }

  // Ends the stream with one or two words and finishes the port.
  u8* end_stream();
};

// Decoder state over a port; `decode` is the inlined bit step.
template <int B, class Source>
struct ArithDecoder {
  detail::DecPort<Source>* port;
  u64 code;
  u64 range = ~u64{0};

  explicit ArithDecoder(detail::DecPort<Source>* p) : port(p), code(p->code) {}

  inline u32 next_word() {
    if (port->cur != port->end) {
      const u32 w = LoadWord(port->cur);
      port->cur += 4;
      return w;
    }
    return detail::DecPort<Source>::refill(port, port->cur);
  }

  // Decodes one bit coded with p = the probability of a 1 in B bits.
  inline int decode(u32 p) {
    if (range < (u64{1} << 32)) {
      code = (code << 32) | next_word();
      range <<= 32;
    }
    const u64 step = (range >> B) * p;
    if (code < step) {
      range = step;
      return 1;
    }
    code -= step;
    range -= step;
    return 0;
  }
};

}  // namespace kavarith
