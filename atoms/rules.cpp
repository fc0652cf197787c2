#include "atoms/rules.h"

#include <algorithm>

#include "atoms/chunk_offsets.h"
#include "atoms/edits.h"
#include "atoms/run_state.h"
#include "common/log.h"

namespace varnok {
namespace {

std::uint32_t inputOffset(const RunState& state, const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at - state.inputBase);
}

void noteChange(RunState& state, Edit edit) {
  if (state.options.edits != nullptr) noteEdit(*state.options.edits, edit);
}

// A movie fragment, the fragments' index, and the media data that fragments point into.
constexpr FourCC kMovieFragment = fourCC("moof");
constexpr FourCC kFragmentIndex = fourCC("mfra");

// Notes a top-level atom that fragments are made of or point into: the offsets in a movie
// fragment's track headers and in the index count from the file's first byte.
void noteFragments(RunState& state, const AtomView& atom) {
  if (atom.depth != 0) return;
  const bool fragment = atom.type == kMovieFragment || atom.type == kFragmentIndex;
  if (!fragment && atom.type != atom::mdat) return;
  state.fragmentsSeen = state.fragmentsSeen || fragment;
  state.fragmentsEnd =
      inputOffset(state, atom.bytes.data()) + static_cast<std::uint32_t>(atom.bytes.size());
}

bool isTimedHeader(FourCC type) {
  return type == atom::mvhd || type == atom::tkhd || type == atom::mdhd;
}

// The answer for an atom kept with `patch`: the patch is put in force, and noted in the edits
// and in whether anything changed.
RuleAnswer keepPatched(RunState& state, const AtomView& atom, Edit patch) {
  noteChange(state, patch);
  if (!state.patchedSomething) {
    state.patchedSomething = editChanges(
        patch, Bytes(state.inputBase, inputOffset(state, atom.bytes.data()) + atom.bytes.size()));
  }
  state.patches[state.patchCount++] = patch;
  return RuleAnswer::patched;
}

// Bytes 16 to 19 of a version-0 header hold its modification time. The version byte is not
// looked at; a header too short to hold the field is left as it is.
RuleAnswer resetModificationTime(RunState& state, const AtomView& atom) {
  if (atom.bytes.size() < 20) return RuleAnswer::keep;
  logAt(state.options.log, Verbosity::trace, "{%2d:%-2d} * adjusting modification date for [%s]\n",
        static_cast<int>(atom.depth), atom.loopIndex, typeText(atom.type).text);
  return keepPatched(state, atom,
                     {EditKind::headerTime, inputOffset(state, atom.bytes.data()) + 16, 4});
}

// Makes the metadata box's handler a plain item-list handler: size and type stay, the rest
// becomes kMetadataHandler and zeros (the client's version and name go). Only bytes inside
// the atom change.
RuleAnswer rewriteMetadataHandler(RunState& state, const AtomView& atom) {
  logAt(state.options.log, Verbosity::trace,
        "{%2d:%-2d} * adjusting client version number for meta/hdlr\n",
        static_cast<int>(atom.depth), atom.loopIndex);
  if (atom.bytes.size() <= 8) return RuleAnswer::keep;
  return keepPatched(state, atom,
                     {EditKind::handler, inputOffset(state, atom.bytes.data()) + 8,
                      static_cast<std::uint32_t>(atom.bytes.size() - 8)});
}

}  // namespace

RuleAnswer applyAtomRules(RunState& state, const AtomView& atom) {
  if (atom.type == atom::drms) state.drmSeen = true;
  if (!state.options.outputMode) return RuleAnswer::keep;

  noteFragments(state, atom);
  if (const std::uint32_t purchase = purchaseBit(atom.type); purchase != 0) {
    logAt(state.options.log, Verbosity::trace, "{%2d:%-2d} * skipping [%s]...\n",
          static_cast<int>(atom.depth), atom.loopIndex, typeText(atom.type).text);
    if (state.report.purchaseTypesDropped == 0) {
      state.firstDropAt = inputOffset(state, atom.bytes.data());
    }
    noteDroppedAtom(state, atom);
    noteChange(state, {EditKind::freeSpace, inputOffset(state, atom.bytes.data()),
                       static_cast<std::uint32_t>(atom.bytes.size())});
    state.report.purchaseTypesDropped |= purchase;
    return RuleAnswer::drop;
  }
  // Each rule below takes types that no other takes.
  if (atom.type == atom::stco) saveChunkOffsetTable(state, atom);
  if (isTimedHeader(atom.type)) return resetModificationTime(state, atom);
  if (atom.type == atom::hdlr && atom.parentType == atom::meta) {
    return rewriteMetadataHandler(state, atom);
  }
  return RuleAnswer::keep;
}

bool refuseProtectedFile(RunState& state) {
  if (!state.drmSeen) return true;
  logAt(state.options.log, Verbosity::trace,
        "\nFile is DRM protected; such files will not be modified.\n");
  state.report.refusal = Refusal::drm;
  return false;
}

bool refuseFragmentedFile(RunState& state) {
  if (!state.fragmentsSeen || state.report.purchaseTypesDropped == 0 ||
      state.firstDropAt >= state.fragmentsEnd) {
    return true;
  }
  logAt(state.options.log, Verbosity::trace,
        "\nFragmented files are not supported - aborting...\n");
  state.report.refusal = Refusal::fragmented;
  return false;
}

}  // namespace varnok
