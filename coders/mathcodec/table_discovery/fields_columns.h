// Slot planning of a fields region: how the template numbers, the gap texts
// and every field column of a fields frame are coded. Beyond the pipeline
// search every planner runs, a fields column may be predicted from columns
// of other classes through the records (key kind 8, the template number
// among them), a decimal with short fractions gets a radix stage, and a
// column that is the product ratio of two others of its class gets a ratio
// stage; a class's numeric slots are planned dearest first, a ratio slot
// after both its keys.
#pragma once

#include <map>
#include <string>

#include "coders/mathcodec/regions/fields_program.h"
#include "coders/mathcodec/search/linear_prediction.h"
#include "coders/mathcodec/search/pipeline_search.h"

namespace mc::m2::dtx {

// The lookup name of field `list[i]` of `fields`: its name, or for a field
// of kind 1 its name, "|" and its closing text.
std::string field_key(const mcvec<FFld>& fields, const mcvec<int>& list, u64 i);

// The search generator of a fields column of n values: the bucket offer,
// then for each of the six keys best correlated with the column (keys
// whose `sxx` is not above 0 never count) a subtraction stage (type 4) on
// it and, with `ratios`, a linear-prediction stage (type 25) with the
// slope's small rational factor when it has one. Nothing beyond the bucket
// for a column of another length or a constant one.
CandGen fields_keyed_gen(u64 n, mcvec<KeyFit> keys, bool ratios);

// The radix stage (type 27, flag set) of a scaled-decimal column with 1 to
// 4 decimals d: m = 10^d and k the fewest leading residues modulo m that
// hold 99 % of the rows. False when the format is another, the column is
// empty, k is 1 or 2k exceeds m.
bool radix_stage(const tv::Fmt& f, const mcvec<i64>& col, tv::TStage& out);

// A ratio stage's parameters: the target is predicted as key Y x c / key X.
struct RatioFit {
  int y = 0;
  int x = 0;
  i64 c = 0;
};

// The ratio stages of a class of `rows` rows (none below 32): per target
// slot T the pair (Y, X) and factor c whose prediction from the working
// columns hits most rows of `values[T]`, when it hits at least 60 % of
// them. Only slots with `numeric` set take part; `working[s]` is slot s's
// radix column, else its values. A pair is screened on the 64 rows of
// Y's largest working magnitudes first.
std::map<int, RatioFit> ratio_fits(const mcvec<mcvec<i64>>& values, const mcvec<mcvec<i64>>& working,
                                   const mcvec<u8>& numeric, u64 rows);

// The texts of the token slots of every class: tokens[c][s] for token slot
// s of class c, one per row of the class (the entries of numeric slots are
// not read).
using FieldTokens = mcvec<mcvec<mcvec<std::string>>>;

// Plans every slot of the fields frame `sb.frame`: the stage list of each
// numeric slot, the token mode (with its dictionary settings and stages)
// of each token slot. The sandbox's decoder must be laid out by
// `fields_setup_rows` for the `n` records, class 0 slot 0 holding the
// template numbers and every numeric slot of the other classes its parsed
// values. `gaps` holds the text after each record in gap mode (class 0
// slot 1), else is null. The calling thread's context-group cache is
// emptied first. Leaves in the decoder the residual and published columns
// of every slot it decides (numeric slots, and token slots in mode 3 with
// their dictionary indices as values); the frame's class and slot orders
// are the caller's to set. Every stage reads only class 0, earlier classes
// and slots of its class planned before it, so such orders exist.
void plan_fields(Sand& sb, u64 n, const mcvec<std::string>* gaps, const FieldTokens& tokens);

}  // namespace mc::m2::dtx
