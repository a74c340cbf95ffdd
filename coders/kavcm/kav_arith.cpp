/*
 * Moves an arithmetic coder's 32-bit words between the coder and either a growable memory buffer
 * or a stream. An encoder port hands out a region to write; the coder calls full() when the region
 * is used up, carry() when its low value wraps, and finish() once at the end. Carries may have to
 * change words already written, so the memory port keeps its output in place and the stream port
 * holds back the words a carry could still reach. A decoder port delivers words and calls refill()
 * when its region runs out, with zeros once the input has ended.
 */
#include "coders/kavcm/kav_arith.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace kavarith {

void BufferSink::reserve(u64 n) {
  if (n <= capacity) return;
  void* p = std::realloc(data, n);
  // When realloc fails the old block is still valid and still held by the sink. On success the
  // block may have moved, so pointers into it must be rebuilt.
  if (p == nullptr) throw std::bad_alloc();
  data = static_cast<u8*>(p);
  capacity = n;
}

namespace detail {

namespace {

// Adds one to the word before p and ripples back while words wrap to 0, never
// before `first`. Returns true when the carry ran past `first`.
bool RippleCarry(u8* first, u8* p) {
  // With the words 5 and FFFFFFFF before p, the last becomes 0 and the carry stops at 6.
  while (p != first) {
    p -= 4;
    const u32 w = LoadWord(p) + 1;
    StoreWord(p, w);
    if (w != 0) return false;
  }
  return true;
}

}  // namespace

using BufferPort = EncPort<BufferSink>;

BufferPort* BufferPort::create(BufferSink* sink, u64 size_hint, bool owned) {
  BufferPort* port = new BufferPort{nullptr, nullptr, sink, sink->length, owned};
  // At least one word of room is ensured, since the coder stores before it checks for the end.
  const u64 wanted = size_hint == 0 ? 65536 : std::max<u64>(size_hint, 4);
  try {
    if (sink->capacity - sink->length < wanted) {
      sink->reserve(std::max(2 * sink->capacity, sink->length + wanted));
    }
  } catch (...) {
    delete port;
    throw;
  }
  // Set only after reserve(), which may move the data. The region begins behind the bytes already
  // in the sink and is cut to whole words.
  port->base = sink->data + port->start;
  port->end = port->base + ((sink->capacity - port->start) & ~u64{3});
  return port;
}

BufferPort* BufferPort::create_owned() {
  BufferSink* sink = new BufferSink();
  try {
    return create(sink, 0, true);
  } catch (...) {
    // The port that would have owned the sink is already gone, so the sink is freed here.
    std::free(sink->data);
    delete sink;
    throw;
  }
}

u8* BufferPort::full(BufferPort* port, u8* p) {
  BufferSink* sink = port->sink;
  // The position is kept as an offset because growing may move the buffer. The coder must go on
  // with the returned pointer.
  const u64 used = static_cast<u64>(p - port->base);
  sink->reserve(std::max(2 * sink->capacity, sink->capacity + 1));
  port->base = sink->data + port->start;
  port->end = port->base + ((sink->capacity - port->start) & ~u64{3});
  return port->base + used;
}

void BufferPort::carry(BufferPort* port, u8* p) { (void)RippleCarry(port->base, p); }

void BufferPort::finish(BufferPort* port, u8* p) {
  // The sink's length stays at its old value until this call, so the output must not be read
  // earlier.
  port->sink->length = port->start + static_cast<u64>(p - port->base);
}

void BufferPort::destroy(BufferPort* port) {
  if (port == nullptr) return;
  if (port->owned) {
    std::free(port->sink->data);
    delete port->sink;
  }
  delete port;
}

using StreamPort = EncPort<ArithStreamSink>;

StreamPort* StreamPort::create(ArithStreamSink sink) {
  u8* buffer = new u8[kBufferBytes];
  StreamPort* port = new (std::nothrow) StreamPort{buffer, buffer + kBufferBytes, sink.out};
  if (port == nullptr) {
    delete[] buffer;
    throw std::bad_alloc();
  }
  return port;
}

void StreamPort::write_repeated(u32 word, u64 count) {
  u8 words[256];
  for (int i = 0; i < 64; ++i) StoreWord(words + 4 * i, word);
  while (count > 0) {
    const u64 k = std::min<u64>(count, 64);
    out->write(words, 4 * k);
    count -= k;
  }
}

u8* StreamPort::full(StreamPort* port, u8* p) {
  // Held words are counted here as well, before they have been written.
  port->produced += static_cast<u64>(p - port->begin);
  u8* q = p;
  while (q != port->begin && LoadWord(q - 4) == 0xFFFFFFFFu) q -= 4;
  if (q != port->begin) {
    q -= 4;  // the last word that is not all ones
    if (port->held) {
      // The new buffer has a word that will stop a carry, so the run held so far is final.
      port->write_repeated(port->held_word, 1);
      port->write_repeated(0xFFFFFFFFu, port->held_count);
    }
    if (q != port->begin) port->out->write(port->begin, static_cast<u64>(q - port->begin));
    port->held = true;
    port->held_word = LoadWord(q);
    port->held_count = static_cast<u64>(p - q) / 4 - 1;
  } else if (port->held) {
    port->held_count += static_cast<u64>(p - port->begin) / 4;
  } else {
    port->out->write(port->begin, static_cast<u64>(p - port->begin));
  }
  return port->begin;
}

void StreamPort::carry(StreamPort* port, u8* p) {
  if (!RippleCarry(port->begin, p) || !port->held) return;
  // The held word is not all ones, so adding one cannot wrap; the ones behind it turn into zeros.
  // A held 7 with a count of 2 goes out as 8, 0, 0.
  port->write_repeated(port->held_word + 1, 1);
  port->write_repeated(0, port->held_count);
  port->held = false;
  port->held_count = 0;
}

void StreamPort::finish(StreamPort* port, u8* p) {
  // The held words precede the buffer in the stream and must be written first.
  if (port->held) {
    port->write_repeated(port->held_word, 1);
    port->write_repeated(0xFFFFFFFFu, port->held_count);
  }
  if (p != port->begin) port->out->write(port->begin, static_cast<u64>(p - port->begin));
  port->produced += static_cast<u64>(p - port->begin);
  port->held = false;
  port->held_count = 0;
}

void StreamPort::destroy(StreamPort* port) {
  if (port == nullptr) return;
  delete[] port->begin;
  delete port;
}

using MemoryPort = DecPort<MemorySource>;

MemoryPort* MemoryPort::create(const u8* data, u64 length) {
  // Splits the input into whole words and a tail of 0 to 3 bytes: 10 bytes give two words and a
  // tail of 2.
  MemoryPort* port = new MemoryPort{data, data + (length & ~u64{3}), 0,
                                    static_cast<u32>(length & 3)};
  ArithDecoder<16, MemorySource> reader(port);
  const u64 first = reader.next_word();
  port->code = (first << 32) | reader.next_word();
  return port;
}

u32 MemoryPort::refill(MemoryPort* port, const u8* p) {
  u32 w = 0;
  // The tail fills the word from its low end and the missing bytes are zero, so 34 12 gives
  // 0x1234. The tail is then cleared, and further calls return 0.
  for (u32 i = 0; i < port->tail; ++i) w |= static_cast<u32>(p[i]) << (8 * i);
  port->tail = 0;
  port->cur = port->end = p;
  return w;
}

void MemoryPort::destroy(MemoryPort* port) { delete port; }

using InputPort = DecPort<ArithStreamSource>;

InputPort* InputPort::create(ArithStreamSource source, u64 buffer_size) {
  const u64 capacity = buffer_size == 0 ? 16384 : std::max<u64>(buffer_size, 8);
  u8* buffer = new u8[capacity];
  InputPort* port = new (std::nothrow)
      InputPort{buffer, buffer, 0, buffer, source.in, buffer, capacity};
  if (port == nullptr) {
    delete[] buffer;
    throw std::bad_alloc();
  }
  try {
    ArithDecoder<16, ArithStreamSource> reader(port);
    const u64 first = reader.next_word();
    port->code = (first << 32) | reader.next_word();
  } catch (...) {
    // Reading the first two words calls the input, which may throw, so the port and its buffer are
    // freed here.
    destroy(port);
    throw;
  }
  return port;
}

u32 InputPort::refill(InputPort* port, const u8* p) {
  u8* buffer = port->buffer;
  u64 buffered = static_cast<u64>(port->filled - p);
  // Keeps the bytes of a word cut off by the end of the last read and joins them with the next
  // one.
  std::memmove(buffer, p, buffered);
  while (buffered < 4 && !port->at_end) {
    const u64 got = port->in->read(buffer + buffered, port->capacity - buffered);
    if (got == 0) port->at_end = true;
    buffered += got;
  }
  if (buffered >= 4) {
    // The first word is returned directly, so reading goes on behind it. With 4099 bytes buffered,
    // the region ends at 4096 and 3 bytes wait for the next call.
    port->cur = buffer + 4;
    port->end = buffer + (buffered & ~u64{3});
    port->filled = buffer + buffered;
    return LoadWord(buffer);
  }
  u32 w = 0;
  for (u64 i = 0; i < buffered; ++i) w |= static_cast<u32>(buffer[i]) << (8 * i);
  port->cur = port->end = port->filled = buffer;
  return w;
}

void InputPort::destroy(InputPort* port) {
  if (port == nullptr) return;
  delete[] port->buffer;
  delete port;
}

}  // namespace detail

template <int B, class Sink>
u8* ArithEncoder<B, Sink>::end_stream() {
  using Port = detail::EncPort<Sink>;
  // A low value below shift_low has wrapped, so the carry must reach the earlier words before more
  // are written.
  if (low < shift_low) Port::carry(port, wp);
  // What rounds low up to a multiple of 2^32.
  const u64 round_up = (0 - low) & 0xFFFFFFFFu;
  const auto put = [this](u32 w) {
    StoreWord(wp, w);
    wp += 4;
    if (wp == port->end) wp = Port::full(port, wp);
  };
  // One word is enough if, after rounding up, 2^32 values still fit in the range: whatever the
  // decoder reads as the next word then stays inside it. For low 0x500000003 round_up is
  // 0xFFFFFFFD and the single word is 6. Otherwise both halves of low are written.
  if (range < (u64{1} << 32) + round_up) {
    put(static_cast<u32>(low >> 32));
    put(static_cast<u32>(low));
  } else {
    const u64 sum = low + round_up;
    // Rounding up can itself wrap past 2^64, which is one more carry.
    if (sum < low) Port::carry(port, wp);
    low = sum;
    put(static_cast<u32>(low >> 32));
  }
  Port::finish(port, wp);
  return wp;
}

// end_stream() is defined in this source file, so a further combination of B and sink needs its
// own line here to link.
template struct ArithEncoder<12, BufferSink>;
template struct ArithEncoder<14, BufferSink>;
template struct ArithEncoder<16, ArithStreamSink>;

}  // namespace kavarith
