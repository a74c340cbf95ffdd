// What the numeric and derived-slot planners, table discovery or fields
// discovery gain: each file is coded as one mathcodec-b block with them and
// again with them switched off, both blocks are decoded and compared with
// the file, and one line "FILE WITH WITHOUT" gives the two block sizes in
// bytes; with --tables (--fields) the switch is table (fields) discovery's
// and the line ends with the bytes discovery puts in table (fields)
// regions. A block the codec refuses (it found nothing to model) counts as
// the file's size.
// Usage: plan_gain [--tables | --fields] FILE...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "coders/mathcodec/discovery/driver.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/slots/numeric_plan.h"
#include "coders/mathcodec/table_discovery/fields.h"
#include "coders/mathcodec/table_discovery/tables.h"
#include "core/codec/codec.h"

namespace {

// Bytes of the coded block of `data` (its own size when the codec refuses
// it), or 0 when the block does not decode back to `data`.
size_t CodeChecked(const mkav::Codec& codec, const std::vector<mkav::u8>& data) {
  std::vector<mkav::u8> block;
  if (!codec.Encode(data.data(), data.size(), mkav::BlockHint{}, block)) return data.size();
  std::vector<mkav::u8> back(data.size());
  if (!codec.Decode(block.data(), block.size(), back.data(), back.size(), nullptr) || back != data) return 0;
  return block.size();
}

// What is switched: the planners, table discovery or fields discovery.
enum class Subject { kPlanners, kTables, kFields };

// Bytes of the regions of `kind` that discovery makes of the file.
mkav::u64 RegionBytes(const std::vector<mkav::u8>& data, int kind) {
  mc::ResetState();
  const mc::m2::Prog prog = mc::m2::discover(data.data(), data.size());
  mc::ResetState();
  mkav::u64 bytes = 0;
  for (const mc::m2::Region& r : prog) bytes += r.kind == kind ? r.len : 0;
  return bytes;
}

void Switch(Subject subject, bool on) {
  switch (subject) {
    case Subject::kPlanners: mc::m2::dtx::set_plan_stubs(!on); break;
    case Subject::kTables: mc::m2::dtx::set_table_discovery(on); break;
    case Subject::kFields: mc::m2::dtx::set_fields_discovery(on); break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::unique_ptr<mkav::Codec> codec = mkav::MakeCodec("mathcodec-b");
  const std::string_view option = argc > 1 ? argv[1] : "";
  const Subject subject = option == "--tables"   ? Subject::kTables
                          : option == "--fields" ? Subject::kFields
                                                 : Subject::kPlanners;
  int status = 0;
  for (int i = subject == Subject::kPlanners ? 1 : 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<mkav::u8> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Switch(subject, true);
    const size_t with = CodeChecked(*codec, data);
    Switch(subject, false);
    const size_t without = CodeChecked(*codec, data);
    Switch(subject, true);
    if (data.empty() || with == 0 || without == 0) {
      std::fprintf(stderr, "%s: unreadable, empty, or its block did not decode back\n", argv[i]);
      status = 1;
      continue;
    }
    if (subject != Subject::kPlanners) {
      const int kind = subject == Subject::kTables ? 12 : 11;
      std::printf("%s %zu %zu %llu\n", argv[i], with, without,
                  static_cast<unsigned long long>(RegionBytes(data, kind)));
    } else {
      std::printf("%s %zu %zu\n", argv[i], with, without);
    }
  }
  return status;
}
