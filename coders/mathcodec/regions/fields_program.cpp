// The program of a fields region.
#include "coders/mathcodec/regions/fields_program.h"

namespace mc::m2 {

namespace {

void put_str(W2& w, const std::string& s) {
  put_uv(w.b, s.size());
  w.s.insert(w.s.end(), s.begin(), s.end());
}

// An index stored as a number: its low 32 bits, which must lie below
// `count` (a negative index never does).
int rd_index(Rd& rd, u64 count, const char* message) {
  const u32 v = static_cast<u32>(rd.uv());
  if (v >= count) fail(message);
  return static_cast<int>(v);
}

FWrap rd_wrap(R2& r) {
  FWrap w;
  w.kind = r.b.b();
  if (w.kind > 1) fail("fields: bad wrapper");
  w.open = rd_str(r);
  if (w.kind == 1) w.close = rd_str(r);
  return w;
}

FFld rd_field(R2& r) {
  const int c = r.b.b();
  if ((c & 0x7E) != 0) fail("fields: bad field");
  FFld f;
  f.kind = c & 0x7F;
  f.is_const = (c & 0x80) != 0;
  f.name = rd_str(r);
  if (f.kind == 1) f.close = rd_str(r);
  if (f.is_const) {
    f.text = rd_str(r);
  } else {
    f.col_cls = tv::rd_int(r.b);
    f.col_slot = tv::rd_int(r.b);
  }
  return f;
}

FTpl read_fields_template(R2& r, u64 wraps, u64 fields) {
  FTpl t;
  t.wrap = rd_index(r.b, wraps, "fields: bad template wrapper");
  t.name = rd_str(r);
  const u64 n = tv::rd_count(r.b, 1);
  for (u64 i = 0; i < n; ++i) t.flds.push_back(rd_index(r.b, fields, "fields: bad template field"));
  return t;
}

void check_column_class(const tv::Cls& c) {
  if (!c.named) fail("fields: a column class without slots");
  if (!tv::steps_in_range(c)) fail("fields: op out of range");
  for (const tv::Part& p : c.parts) {
    if (p.lit) fail("fields: a literal in a column class");
  }
  if (!tv::slot_formats_in_range(c)) fail("fields: format out of range");
}

bool column_in_frame(const FFld& fld, const tv::Frame& f) {
  if (fld.col_cls < 1 || fld.col_cls >= f.ncls) return false;
  return fld.col_slot >= 0 && fld.col_slot < f.classes[static_cast<size_t>(fld.col_cls)].nslots;
}

void check_fields_frame(const FF& ff) {
  const tv::Frame& f = ff.frame;
  const int class0_slots = (ff.flags & kGapsMode) != 0 ? 2 : 1;
  if (f.classes.empty() || f.classes[0].nslots != class0_slots) {
    fail("fields: class 0 must hold the template id (and the gaps)");
  }
  if (!tv::order_is_permutation(f)) fail("fields: class order");
  for (const tv::Cls& c : f.classes) check_column_class(c);
  if ((ff.flags & kGapsMode) != 0) {
    const tv::Cls& c0 = f.classes[0];
    if (c0.parts[static_cast<size_t>(c0.slot_parts[1])].slot.fmt.type != 2) {
      fail("fields: the gaps must be a token column");
    }
  }
  for (const FFld& fld : ff.fields) {
    if (!fld.is_const && !column_in_frame(fld, f)) fail("fields: bad column");
  }
}

// The texts around a field's value or a wrapped record: an element's tags
// for kind 0, the literal texts for kind 1.
void add_markup(int kind, const std::string& open, const std::string& close, mcvec<std::string>& opens,
                mcvec<std::string>& closes) {
  if (kind != 0) {
    opens.push_back(open);
    closes.push_back(close);
  } else {
    opens.push_back("<" + open + ">");
    closes.push_back("</" + open + ">");
  }
}

}  // namespace

void FF::derive() {
  fld_open.clear();
  fld_close.clear();
  wrap_open.clear();
  wrap_close.clear();
  for (const FFld& f : fields) add_markup(f.kind, f.name, f.close, fld_open, fld_close);
  for (const FWrap& w : wraps) add_markup(w.kind, w.open, w.close, wrap_open, wrap_close);
  // A class is marked for a template when it holds the template's number
  // plus one: one mark list serves every template, so the work grows with
  // the classes plus the templates' fields, never their product.
  tpl_cls.assign(tpls.size(), {});
  mcvec<u64> marked(frame.classes.size(), 0);
  for (size_t t = 0; t < tpls.size(); ++t) {
    for (int index : tpls[t].flds) {
      const FFld& f = fields[static_cast<size_t>(index)];
      if (f.is_const || marked[static_cast<size_t>(f.col_cls)] == t + 1) continue;
      marked[static_cast<size_t>(f.col_cls)] = t + 1;
      tpl_cls[t].push_back(f.col_cls);
    }
  }
}

void write_fields_prog(W2& w, const FF& ff, const mcvec<u8>& frame_bytes) {
  put_uv(w.b, ff.nrec);
  put_str(w, ff.sep);
  w.b.push_back(static_cast<u8>(ff.flags));
  put_uv(w.b, ff.wraps.size());
  for (const FWrap& wrap : ff.wraps) {
    w.b.push_back(static_cast<u8>(wrap.kind));
    put_str(w, wrap.open);
    if (wrap.kind == 1) put_str(w, wrap.close);
  }
  put_uv(w.b, ff.fields.size());
  for (const FFld& f : ff.fields) {
    w.b.push_back(static_cast<u8>((f.kind & 0x7F) | (f.is_const ? 0x80 : 0)));
    put_str(w, f.name);
    if (f.kind == 1) put_str(w, f.close);
    if (f.is_const) {
      put_str(w, f.text);
    } else {
      put_int(w.b, f.col_cls);
      put_int(w.b, f.col_slot);
    }
  }
  put_uv(w.b, ff.tpls.size());
  for (const FTpl& t : ff.tpls) {
    put_int(w.b, t.wrap);
    put_str(w, t.name);
    put_uv(w.b, t.flds.size());
    for (int index : t.flds) put_int(w.b, index);
  }
  w.b.insert(w.b.end(), frame_bytes.begin(), frame_bytes.end());
}

void read_fields_prog(R2& r, FF& ff) {
  ff.nrec = r.b.uv();
  ff.sep = rd_str(r);
  ff.flags = r.b.b();
  // Every wrapper, field and template takes at least two, three and three
  // bytes of the structure: the counts cannot ask for more than that.
  const u64 wraps = tv::rd_count(r.b, 2);
  for (u64 i = 0; i < wraps; ++i) ff.wraps.push_back(rd_wrap(r));
  const u64 fields = tv::rd_count(r.b, 3);
  for (u64 i = 0; i < fields; ++i) ff.fields.push_back(rd_field(r));
  const u64 tpls = tv::rd_count(r.b, 3);
  for (u64 i = 0; i < tpls; ++i) ff.tpls.push_back(read_fields_template(r, wraps, fields));
  ff.frame = tv::parse_body(r.b, 0);
  check_fields_frame(ff);
  ff.derive();
}

std::shared_ptr<FF> read_fields(Rd& rd) {
  auto ff = std::make_shared<FF>();
  switch (rd.b()) {
    case 0: {
      ff->ver = 0;
      R2 r{rd, rd};
      read_fields_prog(r, *ff);
      ff->has_prog = true;
      break;
    }
    case 1: ff->ver = 1; break;
    default: fail("fields: unknown version");
  }
  return ff;
}

}  // namespace mc::m2
