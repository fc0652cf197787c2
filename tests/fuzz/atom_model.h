// A second, independent reading of a file as the tool must see it, for the fuzz target to hold
// the conversion against: the atom tree by the recognition test, what output mode keeps and
// drops, where each chunk offset table lands, and whether the file must be refused.
#pragma once

#include <cstdint>
#include <vector>

namespace model {

using Blob = std::vector<std::uint8_t>;

// One atom or raw run of a walk. A region 16 levels deep is one raw run, as the tool copies it.
struct Node {
  bool atom = false;
  std::uint32_t type = 0;
  std::uint32_t depth = 0;
  std::uint32_t at = 0;      // its first byte in the file
  std::uint32_t length = 0;  // the declared size of an atom, the length of a run
  std::uint32_t head = 0;    // the bytes copied as the atom's header
  std::uint32_t parent = 0;  // the type of the atom whose content it is, 0 at the top
  std::vector<Node> children;
};

std::uint32_t readBE32(const Blob& bytes, std::uint32_t at);
std::uint32_t typeOf(const char (&name)[5]);
bool isPurchaseType(std::uint32_t type);

// The walk of the whole of `file`.
std::vector<Node> walkFile(const Blob& file);

// An entry of the tree in walk order: what a walk of the output must meet in the same order.
struct Shape {
  std::uint32_t depth = 0;
  bool atom = false;
  std::uint32_t type = 0;
  std::uint32_t length = 0;
  bool operator==(const Shape&) const = default;
};
std::vector<Shape> shapeOf(const std::vector<Node>& nodes);

struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct Table {
  std::uint32_t in = 0;  // the atom's first byte in the input and in the output
  std::uint32_t out = 0;
  std::uint32_t size = 0;
};

enum class Outcome { converts, drm, leftover, fragmented, noTable, badTable };

// What output mode must make of a file whose walk is `nodes`: the tree it emits, the atoms it
// drops, the tables it adjusts, the purchase types it finds left in what it copies without
// walking (raw runs outside the media data, regions 16 levels down, and a run above them that
// begins with a purchase type: an atom whose size does not fit) and whether it converts. A
// file with a top-level `moof` or `mfra` is refused when an atom dropped starts before the
// end of the last top-level `moof`, `mdat` or `mfra`.
struct Expected {
  std::vector<Shape> shape;
  std::vector<Range> drops;
  std::uint32_t dropped = 0;
  std::vector<Table> tables;
  bool drm = false;
  std::uint32_t left = 0;             // bits as ConversionReport::purchaseTypesLeft
  std::vector<std::uint32_t> leftAt;  // where the type of each leftover stands in the input
  bool fragmented = false;            // a top-level `moof` or `mfra`
  std::uint32_t fragmentsEnd = 0;     // the end of the last top-level moof, mdat or mfra
  Outcome outcome = Outcome::converts;
};
Expected expectOutputMode(const Blob& input, const std::vector<Node>& nodes);

// Where a table entry that points at input offset `target` must point in the output: false
// when the target lies inside a dropped atom.
bool shifted(const Expected& expected, std::uint32_t target, std::uint32_t& moved);

}  // namespace model
