#include "core/compress/member_dedup.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "core/compress/duplicates.h"
#include "core/filters/filter_ids.h"

namespace mkav {

namespace {

constexpr u64 kNone = kAllOnes;
constexpr u64 kMinimumCopies = 1024;

// Streams whose bytes are not the plain joined members: the .NET filter works
// on whole assemblies, the whole-file filters and the unwind filter on whole
// files.
bool NeverCut(u8 filter) {
  return filter == kFilterDotnet || filter == kFilterXlsx || filter == kFilterJpeg ||
         filter == kFilterX64Unwind;
}

struct Piece {
  u64 offset = 0;
  u64 size = 0;
  const std::string* name = nullptr;
};

// The pieces of a content of `size` bytes: its members in order, with the
// metadata between, before and after them. False when a member is empty,
// starts before the previous one ends or leaves the content, or when fewer
// than two pieces result.
bool CutContent(const std::vector<ContentMember>& members, u64 size, std::vector<Piece>* pieces) {
  static const std::string metadata = kMetadataPieceName;
  u64 at = 0;
  for (const ContentMember& m : members) {
    if (m.size == 0 || m.offset < at || m.offset > size || m.size > size - m.offset) return false;
    if (m.offset > at) pieces->push_back({at, m.offset - at, &metadata});
    pieces->push_back({m.offset, m.size, &m.name});
    at = m.offset + m.size;
  }
  if (at < size) pieces->push_back({at, size - at, &metadata});
  return pieces->size() >= 2;
}

struct Proposal {
  u32 parent = 0;
  std::vector<u32> pieces;  // entry indices, in content order
  u64 stream = 0;
};

// Union-find over proposal indices; the join direction decides the roots.
class Groups {
 public:
  explicit Groups(u64 count) : up_(count) {
    for (u64 i = 0; i < count; ++i) up_[i] = i;
  }
  u64 Root(u64 i) {
    while (up_[i] != i) {
      up_[i] = up_[up_[i]];
      i = up_[i];
    }
    return i;
  }
  // Links the root of a's group under the root of b's.
  void LinkUnder(u64 a, u64 b) {
    const u64 ra = Root(a);
    const u64 rb = Root(b);
    if (ra != rb) up_[ra] = rb;
  }

 private:
  std::vector<u64> up_;
};

class Phase {
 public:
  Phase(const ContainerMembers& members, const MemberPlan& plan)
      : members_(members), plan_(plan), entries_(plan.entries) {}

  void Propose();
  bool HasProposals() const { return !proposals_.empty(); }
  u64 FirstPiece() const { return first_piece_; }
  void Decide(bool debug);
  void Rewrite();

 private:
  void ProposeFor(u32 parent, u64 stream);
  bool Kept(u64 proposal) { return selected_[groups_->Root(proposal)] != 0; }
  const Proposal* KeptProposalOf(u32 parent) {
    const auto it = proposal_of_.find(parent);
    return it != proposal_of_.end() && Kept(it->second) ? &proposals_[it->second] : nullptr;
  }
  void RewriteStreams(const std::vector<u8>& changed, const std::vector<u32>& index);
  void RewriteRecipes(const std::vector<u32>& index);

  const ContainerMembers& members_;
  const MemberPlan& plan_;
  std::vector<Entry>& entries_;
  u64 first_piece_ = 0;
  std::vector<Proposal> proposals_;
  std::map<u32, u64> proposal_of_;  // parent entry -> proposal
  std::vector<u64> first_of_stream_;
  std::unique_ptr<Groups> groups_;
  std::vector<u8> selected_;  // per group root
};

void Phase::Propose() {
  first_piece_ = entries_.size();
  std::vector<u8> target(entries_.size(), 0);
  for (const Entry& e : entries_) {
    if (e.duplicate_of != kNotDuplicate && e.duplicate_of < target.size()) {
      target[e.duplicate_of] = 1;
    }
  }
  // Only a content that its rebuild record makes again can be handed to the
  // record in pieces.
  std::set<u32> recorded;
  for (const Recipe& r : plan_.recipes) {
    for (const RecipeSegment& s : r.segments) {
      if (s.from_part && s.rebuild && s.parts.empty()) recorded.insert(s.part);
    }
  }
  for (u64 s = 0; s < plan_.streams.size(); ++s) {
    if (NeverCut(plan_.streams[s].filter)) continue;
    for (u32 parent : plan_.streams[s].members) {
      // A content that other files equal must stay whole for them.
      if (parent < plan_.reader.entry_count || parent >= first_piece_ || target[parent] != 0 ||
          proposal_of_.count(parent) != 0 || members_.count(parent) == 0 ||
          recorded.count(parent) == 0) {
        continue;
      }
      ProposeFor(parent, s);
    }
  }
}

void Phase::ProposeFor(u32 parent, u64 stream) {
  const u64 slot = parent - plan_.reader.entry_count;
  std::vector<Piece> pieces;
  if (slot >= plan_.reader.parts.size() ||
      !CutContent(members_.at(parent), plan_.reader.parts[slot].size(), &pieces)) {
    return;
  }
  Proposal proposal{parent, {}, stream};
  for (const Piece& piece : pieces) {
    Entry e = entries_[parent];
    e.name = PartName(*piece.name);
    e.size = piece.size;
    proposal.pieces.push_back(static_cast<u32>(entries_.size()));
    entries_.push_back(std::move(e));
    // Fetched again each time: appending may move the contents.
    const std::vector<u8>& content = plan_.reader.parts[slot];
    const auto from = content.begin() + static_cast<std::ptrdiff_t>(piece.offset);
    std::vector<u8> bytes(from, from + static_cast<std::ptrdiff_t>(piece.size));
    plan_.reader.parts.push_back(std::move(bytes));
  }
  proposal_of_[parent] = proposals_.size();
  proposals_.push_back(std::move(proposal));
}

void Phase::Decide(bool debug) {
  const u64 count = proposals_.size();
  groups_ = std::make_unique<Groups>(count);
  std::vector<u64> owner(entries_.size(), kNone);
  for (u64 i = 0; i < count; ++i) {
    for (u32 e : proposals_[i].pieces) owner[e] = i;
  }
  // Proposals of one stream stand or fall together, and so do proposals whose
  // pieces duplicate each other's.
  first_of_stream_.assign(plan_.streams.size(), kNone);
  for (u64 i = 0; i < count; ++i) {
    u64& first = first_of_stream_[proposals_[i].stream];
    if (first != kNone) {
      groups_->LinkUnder(i, first);
    } else {
      first = i;
    }
    for (u32 e : proposals_[i].pieces) {
      const u32 d = entries_[e].duplicate_of;
      if (d != kNotDuplicate && owner[d] != kNone) groups_->LinkUnder(owner[d], i);
    }
  }
  std::vector<u64> total(count, 0);
  std::vector<u64> copies(count, 0);
  std::vector<u8> fixed(count, 0);
  for (u64 i = 0; i < count; ++i) {
    const u64 g = groups_->Root(i);
    for (u32 e : proposals_[i].pieces) {
      const u32 d = entries_[e].duplicate_of;
      if (d == kNotDuplicate) continue;
      copies[g] += entries_[e].size;
      // A parent that other data duplicates must stay whole.
      const auto it = proposal_of_.find(d);
      if (it != proposal_of_.end()) fixed[groups_->Root(it->second)] = 1;
    }
  }
  for (u64 s = 0; s < first_of_stream_.size(); ++s) {
    if (first_of_stream_[s] != kNone) {
      total[groups_->Root(first_of_stream_[s])] += plan_.streams[s].size;
    }
  }
  selected_.assign(count, 0);
  for (u64 g = 0; g < count; ++g) {
    selected_[g] =
        fixed[g] == 0 && copies[g] >= kMinimumCopies && copies[g] >= (total[g] + 15) / 16;
  }
  if (!debug) return;
  for (u64 i = 0; i < count; ++i) {
    const u64 g = groups_->Root(i);
    std::fprintf(
        stderr,
        "members: parent %u stream %zu group %zu raw %llu copies %llu fixed %d selected %d\n",
        proposals_[i].parent, static_cast<std::size_t>(proposals_[i].stream),
        static_cast<std::size_t>(g), static_cast<unsigned long long>(total[g]),
        static_cast<unsigned long long>(copies[g]), fixed[g], selected_[g]);
  }
}

void Phase::Rewrite() {
  std::vector<u8> keep(entries_.size(), 1);
  std::vector<u8> changed(plan_.streams.size(), 0);
  for (u64 i = 0; i < proposals_.size(); ++i) {
    if (Kept(i)) {
      keep[proposals_[i].parent] = 0;
      changed[proposals_[i].stream] = 1;
    } else {
      for (u32 e : proposals_[i].pieces) keep[e] = 0;
    }
  }
  // The caller's entries are never dropped, so they keep their indices.
  std::vector<u32> index(entries_.size(), kNotDuplicate);
  u32 next = 0;
  for (u64 e = 0; e < entries_.size(); ++e) {
    if (keep[e] != 0) index[e] = next++;
  }
  RewriteStreams(changed, index);
  RewriteRecipes(index);

  std::vector<Entry> entries;
  std::vector<std::vector<u8>> parts;
  entries.reserve(next);
  const u64 entry_count = plan_.reader.entry_count;
  for (u64 e = 0; e < entries_.size(); ++e) {
    if (keep[e] == 0) continue;
    entries.push_back(std::move(entries_[e]));
    u32& d = entries.back().duplicate_of;
    if (d != kNotDuplicate) d = index[d];
    if (e >= entry_count) parts.push_back(std::move(plan_.reader.parts[e - entry_count]));
  }
  entries_ = std::move(entries);
  plan_.reader.parts = std::move(parts);
}

void Phase::RewriteStreams(const std::vector<u8>& changed, const std::vector<u32>& index) {
  std::vector<StreamReport> streams;
  std::vector<StreamCoding> coding;
  for (u64 s = 0; s < plan_.streams.size(); ++s) {
    StreamReport& stream = plan_.streams[s];
    StreamCoding& c = plan_.coding[s];
    if (changed[s] != 0) {
      std::vector<u32> members;
      for (u32 m : stream.members) {
        const Proposal* p = KeptProposalOf(m);
        if (p == nullptr) {
          members.push_back(m);
          continue;
        }
        for (u32 e : p->pieces) {
          if (entries_[e].duplicate_of == kNotDuplicate) members.push_back(e);
        }
      }
      stream.members = std::move(members);
      stream.size = 0;
      for (u32 m : stream.members) stream.size += entries_[m].size;
      // The probe measured the stream as it was.
      if (c.alternative) {
        const Codec* previous = c.previous;
        c = StreamCoding{};
        c.codec = previous;
      }
    }
    if (stream.size == 0) continue;
    for (u32& m : stream.members) m = index[m];
    streams.push_back(std::move(stream));
    coding.push_back(std::move(c));
  }
  plan_.streams = std::move(streams);
  plan_.coding = std::move(coding);
}

void Phase::RewriteRecipes(const std::vector<u32>& index) {
  for (Recipe& r : plan_.recipes) {
    r.entry = index[r.entry];
    r.base = index[r.base];
    for (RecipeSegment& s : r.segments) {
      if (!s.from_part) continue;
      // The rebuild record now works on the pieces joined in order.
      if (s.rebuild && s.parts.empty()) {
        if (const Proposal* p = KeptProposalOf(s.part)) s.parts = p->pieces;
      }
      for (u32& part : s.parts) part = index[part];
      s.part = s.parts.empty() ? index[s.part] : s.parts.front();
    }
  }
}

}  // namespace

bool MembersPhase(const ContainerMembers& members, const MemberPlan& plan, const Settings& settings,
                  bool debug, std::string* error) {
  Phase phase(members, plan);
  phase.Propose();
  if (!phase.HasProposals()) return true;
  if (!FindDuplicates(DuplicateCandidates(plan.entries, phase.FirstPiece()), &plan.entries,
                      plan.reader, settings, error)) {
    return false;
  }
  phase.Decide(debug);
  phase.Rewrite();
  return true;
}

}  // namespace mkav
