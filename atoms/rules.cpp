#include "atoms/rules.h"

#include <algorithm>

#include "atoms/chunk_offsets.h"
#include "atoms/edits.h"
#include "common/log.h"
#include "common/run_state.h"

namespace varnok {
namespace {

std::uint32_t inputOffset(const RunState& state, const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at - state.inputBase);
}

void noteChange(RunState& state, EditKind kind, const std::uint8_t* at, std::size_t length) {
  if (state.edits != nullptr) {
    noteEdit(*state.edits, {kind, inputOffset(state, at), static_cast<std::uint32_t>(length)});
  }
}

bool isTimedHeader(FourCC type) {
  return type == atom::mvhd || type == atom::tkhd || type == atom::mdhd;
}

// Bytes 16 to 19 of a version-0 header hold its modification time. The version byte is not
// looked at; a header too short to hold the field is left as it is.
void resetModificationTime(RunState& state, const AtomView& atom) {
  if (atom.bytes.size() < 20) return;
  logAt(state, Verbosity::trace, "{%2d:%-2d} * adjusting modification date for [%s]\n",
        static_cast<int>(atom.depth), atom.loopIndex, typeText(atom.type).text);
  writeBE32(atom.bytes.subspan(16).first<4>(), kFixedModificationTime);
  noteChange(state, EditKind::headerTime, atom.bytes.data() + 16, 4);
}

// Makes the metadata box's handler a plain item-list handler: size and type stay, the rest
// becomes kMetadataHandler and zeros (the client's version and name go). Only bytes inside
// the atom are written.
void rewriteMetadataHandler(RunState& state, const AtomView& atom) {
  logAt(state, Verbosity::trace, "{%2d:%-2d} * adjusting client version number for meta/hdlr\n",
        static_cast<int>(atom.depth), atom.loopIndex);
  const MutableBytes body = atom.bytes.subspan(std::min<std::size_t>(8, atom.bytes.size()));
  const std::size_t patterned = std::min(body.size(), sizeof kMetadataHandler);
  std::copy_n(kMetadataHandler, patterned, body.begin());
  std::fill(body.begin() + static_cast<std::ptrdiff_t>(patterned), body.end(), std::uint8_t{0});
  if (!body.empty()) noteChange(state, EditKind::handler, body.data(), body.size());
}

}  // namespace

std::uint32_t purchaseBit(FourCC type) {
  for (const PurchaseType& purchase : kPurchaseTypes) {
    if (purchase.type == type) return purchase.bit;
  }
  return 0;
}

RuleAnswer applyAtomRules(RunState& state, const AtomView& atom) {
  if (atom.type == atom::drms) state.drmSeen = true;
  if (!state.outputMode) return RuleAnswer::keep;

  if (const std::uint32_t purchase = purchaseBit(atom.type); purchase != 0) {
    logAt(state, Verbosity::trace, "{%2d:%-2d} * skipping [%s]...\n", static_cast<int>(atom.depth),
          atom.loopIndex, typeText(atom.type).text);
    noteDroppedAtom(state, atom);
    noteChange(state, EditKind::freeSpace, atom.bytes.data(), atom.bytes.size());
    state.purchaseTypesDropped |= purchase;
    return RuleAnswer::drop;
  }
  if (atom.type == atom::stco) saveChunkOffsetTable(state, atom);
  if (isTimedHeader(atom.type)) resetModificationTime(state, atom);
  if (atom.type == atom::hdlr && atom.parentType == atom::meta) rewriteMetadataHandler(state, atom);
  return RuleAnswer::keep;
}

bool refuseProtectedFile(RunState& state) {
  if (!state.drmSeen) return true;
  logAt(state, Verbosity::trace, "\nFile is DRM protected; such files will not be modified.\n");
  state.refusal = Refusal::drm;
  return false;
}

}  // namespace varnok
