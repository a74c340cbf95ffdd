// The body of version-2 reconstruction data: block layout, dynamic headers
// and the tokens the encoder model missed, coded bit by bit in one adaptive
// arithmetic-coded stream, each bit in the context of what the model
// predicted there (the token, the zlib-built header). Encoders that choose
// otherwise than zlib (optimal parsers, other tree builders) mostly differ
// from the prediction in small, repeated ways that such a model learns
// within a stream; and one stream after a few head bytes keeps the fixed
// cost of the many short streams of a source tree small.
#pragma once

#include <vector>

#include "core/common/types.h"
#include "core/filters/reflate/deflate_format.h"
#include "core/filters/reflate/zlib_model.h"

namespace mkav::reflate {

// A guessed token equals the stream's (a literal's distance does not count).
bool SameToken(Token a, Token b);
// Two dynamic headers spell the same bits.
bool SameHeader(const DynamicHeader& a, const DynamicHeader& b);

// Appends to `out` the coded body for the parsed stream `p` replayed through
// the model with `params`; resets[k] marks an empty stored block k after
// which the model forgets the history (a full flush).
void EncodeAdaptive(const ParsedStream& p, const ModelParams& params,
                     const std::vector<bool>& resets, std::vector<u8>* out);

// Makes the stream of `blocks` blocks again from `content` and the body
// data[0, size) into `stored`. False on damaged data or an output that would
// pass `limit` bytes; every decoded count is checked against the content.
bool DecodeAdaptive(const std::vector<u8>& content, const ModelParams& params, u64 blocks,
                    const u8* data, u64 size, u64 limit, std::vector<u8>* stored);

// The body of version-3 and version-4 data, for streams of optimal-parse
// encoders: each compressed block's span and code lengths come before its
// tokens, which are coded against the cheapest parse under those lengths
// (optimal_parse.h, `longer_on_ties` as there). With `planned_headers`
// (version 4), the code lengths of a block that fits one plan are coded
// beside the lengths planned for it (OptimalParse::PlanLengths).
void EncodeOptimal(const ParsedStream& p, const std::vector<bool>& resets, bool longer_on_ties,
                   bool planned_headers, std::vector<u8>* out);

// DecodeAdaptive for a version-3 or version-4 body.
bool DecodeOptimal(const std::vector<u8>& content, u64 blocks, bool longer_on_ties,
                   bool planned_headers, const u8* data, u64 size, u64 limit,
                   std::vector<u8>* stored);

}  // namespace mkav::reflate
