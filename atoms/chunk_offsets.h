// Chunk offset tables (`stco`): the absolute file offsets of the media data. The walk notes
// where each table stands and which atoms it drops; after the walk every entry is reduced
// by the bytes of the dropped atoms that stood before the place it points to.
#pragma once

#include <cstdint>

#include "atoms/rules.h"
#include "atoms/run_state.h"
#include "common/bytes.h"

namespace varnok {

// Capture rule, output mode: prints the saving line and notes the table's place in the
// input and the output in `state`. Sets `state.tableListFailed` when the list cannot grow.
void saveChunkOffsetTable(RunState& state, const AtomView& atom);

// Notes in `state` the input range of an atom that the drop list removes, merged with the
// previous one when adjacent.
void noteDroppedAtom(RunState& state, const AtomView& atom);

// The second finishing step in output mode. Rewrites the entries of every table saved in
// `state` in `output` (whose first `outputLength` bytes the walk emitted), reading them from
// `input`. Returns false after printing why and setting `state.refusal` when the file has no
// table or a table or entry cannot be adjusted; entries already rewritten then stay in
// `output`.
[[nodiscard]] bool adjustChunkOffsets(RunState& state, Bytes input, MutableBytes output,
                                      std::uint32_t outputLength);

// Frees the table list of `state`.
void releaseChunkOffsetTables(RunState& state);

}  // namespace varnok
