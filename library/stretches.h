// The top level of a file as a check and a patch read it, and what a job reads through its
// plan: the stretches found (every top-level atom but the media data's content), the bytes the
// plan holds, and the metadata image they make.
#pragma once

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "library/plan.h"

namespace varnok {

// Finds the stretches of the top level, holding what it reads up to kPlanHolds. Every
// top-level atom but `mdat` is taken whole; of an `mdat` only its header. Bytes that end the
// top level without being an atom are taken as they are: the conversion judges them as one
// run, and so does the check. False with `reason` set when a read fails.
bool findStretches(FilePlan& plan, std::string& reason);

// Puts the metadata image together in the last bytes held (`plan.image`), when the layout
// lets it: see placeImage() in stretches.cpp.
void placeImage(FilePlan& plan);

// The size of the metadata that the stretches make, and the same in 32 bits: at most 256 MiB
// in a plan not settled.
std::uint64_t metadataBytes(const FilePlan& plan);
std::uint32_t metadataSize(const FilePlan& plan);

// Puts the metadata image that the stretches make into `image` (metadataSize() bytes), for a
// plan whose image is not in place: what the plan holds copied, the rest read, each stretch of
// file bytes not held in one read. False with `reason` set when a read fails or the file ends
// early.
bool readMetadata(const FilePlan& plan, std::uint8_t* image, std::string& reason);

// Reads `count` bytes at file offset `offset` of the plan's input whole into `buffer`. False
// with `reason` set on an error, or when the file ends early (it has shrunk since it was
// measured).
bool readWhole(const FilePlan& plan, std::uint64_t offset, std::uint8_t* buffer,
               std::uint32_t count, std::string& reason);

// The bytes of media data that the stretches leave out: the content of every `mdat`. Two
// files whose metadata differs but whose audio is one have the same.
std::uint64_t mediaBytes(const FilePlan& plan);

// True when a top-level `mdat` of `file` (the whole file, as --into reads it) runs past its
// end: a file not downloaded whole.
bool mediaDataCut(Bytes file);

}  // namespace varnok
