// A mutator for the fuzz target that edits a file's atom tree rather than its bytes: it reads
// the tree as the tool does (atom_model.h), changes types, sizes and the table entries, inserts
// and removes atoms (purchase atoms and chunk offset tables above all), writes the tree back
// with the enclosing sizes repaired, and then, most of the time, points every table entry at
// a byte that output mode keeps, so that most mutated files convert.
#pragma once

#include <cstddef>
#include <cstdint>

// A mutation of plain bytes in place (libFuzzer's LLVMFuzzerMutate): gives the new size, at
// most `maxSize`.
using ByteMutator = std::size_t (*)(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// Mutates the `size` bytes at `data` (room for `maxSize`) as LLVMFuzzerCustomMutator does, with
// the choices drawn from `seed`; `bytes` mutates pieces of the file as plain bytes. Gives the
// new size.
std::size_t mutateStructure(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                            unsigned seed, ByteMutator bytes);
