// The program of a tuple region.
#include "coders/mathcodec/regions/tuple_program.h"

#include "coders/mathcodec/regions/raw_record_image.h"

namespace mc::m2 {

namespace {

// Writes and parses the stored form of a tuple region's program. write_tuple_body emits the
// framing, the prediction tables and the segments in exactly the order read_tuple consumes them,
// so a change on one side needs its twin on the other. While reading, the slots of a segment go
// into the frame class with the segment's index, and slot_parts maps a slot number to its place
// among the class's parts. make_tuple_prog wraps a parsed body with raw regions so that a
// candidate spans the total length.
void put_adjust(mcvec<u8>& out, const std::map<std::pair<int, int>, int>& adj) {
  put_uv(out, adj.size());
  for (const auto& [key, value] : adj) {
    put_byte(out, key.first);
    put_int(out, key.second);
    put_byte(out, value);
  }
}

void rd_adjust(Rd& rd, std::map<std::pair<int, int>, int>& adj) {
  const u64 n = tv::rd_count(rd, 3);
  for (u64 i = 0; i < n; ++i) {
    const int index = rd.b();
    const int residue = tv::rd_int(rd);
    adj[{index, residue}] = rd.b();
  }
}

// Slot i of a class is its i-th slot part.
void add_slot(tv::Cls& cls, tv::Slot slot) {
  tv::Part part;
  part.lit = false;
  part.slot = std::move(slot);
  // Taken before the push below, so the recorded index is that of the part about to be added.
  cls.slot_parts.push_back(static_cast<int>(cls.parts.size()));
  cls.parts.push_back(std::move(part));
}

// Offset and width (or size) of a field inside a segment of `seg_len`
// bytes inside a region of `len`.
bool inside(u64 off, u64 size, u64 seg_len, u64 len) {
  // Subtracting instead of adding off and size keeps huge values from wrapping; the off test must
  // come first so the subtraction cannot go below zero. With seg_len 8, offset 4 and size 4 fit,
  // while offset 6 and size 4 fail because only 2 bytes remain.
  return seg_len <= len && off <= seg_len && size <= seg_len - off;
}

void rd_binary(Rd& rd, u64 len, TSeg& seg, tv::Cls& cls) {
  seg.len = rd.uv();
  const u64 n = tv::rd_count(rd, 4);
  for (u64 i = 0; i < n; ++i) {
    TFld f;
    f.off = rd.uv();
    f.width = rd.b();
    f.flag = rd.b();
    const bool width_ok = f.width == 1 || f.width == 2 || f.width == 4 || f.width == 8;
    if (!width_ok || !inside(f.off, f.width, seg.len, len)) fail("tuple: bad field");
    tv::Slot slot;
    tv::rd_stages(rd, slot.stages);
    add_slot(cls, std::move(slot));
    seg.tflds.push_back(f);
  }
}

void rd_chars(Rd& rd, u64 len, TSeg& seg, tv::Cls& cls) {
  seg.len = rd.uv();
  const u64 n = tv::rd_count(rd, 4);
  for (u64 i = 0; i < n; ++i) {
    const u64 off = rd.uv();
    const u64 size = rd.uv();
    if (!inside(off, size, seg.len, len)) fail("tuple: bad character field");
    seg.chars.emplace_back(off, size);
    add_slot(cls, tv::rd_slot(rd));
  }
}

void read_tuple_template(Rd& rd, tv::Cls& cls) {
  const u64 n = tv::rd_count(rd, 1);
  for (u64 i = 0; i < n; ++i) {
    if (rd.b() != 0) {
      add_slot(cls, tv::rd_slot(rd));
      continue;
    }
    const u64 size = rd.uv();
    // Checked against the bytes left before anything is copied, so neither the text nor the cursor
    // can pass the end of the program.
    if (size > static_cast<u64>(rd.end - rd.cur)) fail("tuple: literal past the program");
    tv::Part lit;
    lit.text.assign(reinterpret_cast<const char*>(rd.cur), size);
    rd.cur += size;
    cls.parts.push_back(std::move(lit));
  }
}

}  // namespace

// bstages runs parallel to bflds and cslots to cflds: entry i of one describes field i of the
// other, so the lists must match in length.
mcvec<u8> write_tuple_body(const FTu& tu, const mcvec<DSeg>& segs) {
  mcvec<u8> out;
  put_byte(out, tu.nhdr);
  put_byte(out, tu.lenw);
  put_byte(out, tu.be);
  put_uv(out, tu.align);
  put_uv(out, tu.ext_of.size());
  for (const auto& [key, value] : tu.ext_of) {
    // Keys carry no length of their own. The reader takes nhdr bytes per key, so each must be
    // exactly that long.
    out.insert(out.end(), key.begin(), key.end());
    put_byte(out, value);
  }
  put_adjust(out, tu.hdr_adj);
  put_adjust(out, tu.ext_adj);
  put_uv(out, segs.size());
  for (const DSeg& s : segs) {
    const int kind = s.kind == 0 || s.kind == 1 ? s.kind : 2;
    put_byte(out, kind);
    if (kind == 0) {
      put_uv(out, s.len);
      put_uv(out, s.bflds.size());
      for (size_t i = 0; i < s.bflds.size(); ++i) {
        put_uv(out, s.bflds[i].off);
        put_byte(out, s.bflds[i].width);
        put_byte(out, s.bflds[i].flag);
        const mcvec<tv::TStage>& stages = s.bstages[i];
        put_uv(out, stages.size());
        for (const tv::TStage& st : stages) wr_stage(out, st);
      }
    } else if (kind == 1) {
      put_uv(out, s.len);
      put_uv(out, s.cflds.size());
      for (size_t i = 0; i < s.cflds.size(); ++i) {
        put_uv(out, s.cflds[i].first);
        put_uv(out, s.cflds[i].second);
        wr_slot(out, s.cslots[i]);
      }
    } else {
      put_uv(out, s.parts.size());
      for (const tv::Part& p : s.parts) {
        if (p.lit) {
          put_byte(out, 0);
          put_uv(out, p.text.size());
          out.insert(out.end(), p.text.begin(), p.text.end());
        } else {
          put_byte(out, 1);
          wr_slot(out, p.slot);
        }
      }
    }
  }
  return out;
}

std::shared_ptr<FTu> read_tuple(Rd& rd, u64 len) {
  auto tu = std::make_shared<FTu>();
  tu->nhdr = rd.b();
  tu->lenw = rd.b();
  tu->be = rd.b();
  tu->align = rd.uv();
  if (tu->nhdr > 8 || (tu->lenw != 1 && tu->lenw != 2) || tu->align < 1 || tu->align > 64 ||
      tu->be > 1) {
    fail("tuple: bad layout");
  }
  const u64 keys = tv::rd_count(rd, static_cast<u64>(tu->nhdr) + 1);
  for (u64 i = 0; i < keys; ++i) {
    std::string key;
    for (int j = 0; j < tu->nhdr; ++j) key.push_back(static_cast<char>(rd.b()));
    tu->ext_of[key] = rd.b();
  }
  rd_adjust(rd, tu->hdr_adj);
  rd_adjust(rd, tu->ext_adj);
  const u64 n = rd.uv();
  // A segment starts with a kind byte, so a count above the bytes left cannot be real. Rejecting
  // it here also bounds the resize below.
  if (n == 0 || n > static_cast<u64>(rd.end - rd.cur)) fail("tuple: bad segment count");
  tv::Frame& f = tu->frame;
  f.len = len;
  f.ncls = static_cast<int>(n);
  // Sized once before the loop, so the cls references taken inside it stay valid.
  f.classes.resize(n);
  for (u64 i = 0; i < n; ++i) {
    tv::Cls& cls = f.classes[i];
    cls.named = true;
    cls.name = "seg" + std::to_string(i);
    TSeg seg;
    seg.kind = rd.b();
    switch (seg.kind) {
      case 0: rd_binary(rd, len, seg, cls); break;
      case 1: rd_chars(rd, len, seg, cls); break;
      case 2: read_tuple_template(rd, cls); break;
      default: fail("bad tuple segment kind");
    }
    cls.nslots = static_cast<int>(cls.slot_parts.size());
    tu->segs.push_back(std::move(seg));
  }
  return tu;
}

// With before 10, tlen 80 and total 100 the result is raw 10, tuple 80, raw 10. An empty side gets
// no region.
Prog make_tuple_prog(const mcvec<u8>& body, u64 before, u64 tlen, u64 total) {
  const auto raw = [](u64 n) {
    auto p = std::make_shared<F0>();
    p->f.kind = 0;
    return Region{n, 0, p, {}};
  };
  Prog prog;
  if (before > 0) prog.push_back(raw(before));
  Rd rd{body.data(), body.data() + body.size()};
  // The body is stored beside the parsed form because KindTuple::write cannot regenerate it.
  prog.push_back(Region{tlen, 9, read_tuple(rd, tlen), body});
  if (total > before + tlen) prog.push_back(raw(total - before - tlen));
  return prog;
}

}  // namespace mc::m2
