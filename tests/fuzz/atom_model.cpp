#include "tests/fuzz/atom_model.h"

#include <algorithm>

namespace model {
namespace {

bool isTypeByte(std::uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == ' ' ||
         b == 0xA9;
}

bool isType(std::uint32_t type) {
  if (type == typeOf("----")) return true;
  for (int shift = 0; shift < 32; shift += 8) {
    if (!isTypeByte(static_cast<std::uint8_t>(type >> shift))) return false;
  }
  return true;
}

std::uint32_t headerOf(std::uint32_t type) {
  if (type == typeOf("stsd")) return 16;
  if (type == typeOf("mp4a") || type == typeOf("alac")) return 36;
  if (type == typeOf("meta")) return 12;
  return 8;
}

std::vector<Node> walk(const Blob& file, std::uint32_t from, std::uint32_t length,
                       std::uint32_t depth, std::uint32_t parent) {
  std::vector<Node> nodes;
  if (length == 0) return nodes;
  if (depth >= 16) {
    nodes.push_back({false, 0, depth, from, length, 0, parent, {}});
    return nodes;
  }
  for (std::uint32_t pos = 0; pos < length;) {
    const std::uint32_t rest = length - pos;
    if (rest >= 8) {
      const std::uint32_t declared = readBE32(file, from + pos);
      const std::uint32_t type = readBE32(file, from + pos + 4);
      if (isType(type) && declared >= 8 && declared <= rest) {
        Node atom{true,   type, depth, from + pos, declared, std::min(headerOf(type), declared),
                  parent, {}};
        atom.children = walk(file, atom.at + atom.head, declared - atom.head, depth + 1, type);
        nodes.push_back(std::move(atom));
        pos += declared;
        continue;
      }
    }
    nodes.push_back({false, 0, depth, from + pos, rest, 0, parent, {}});
    break;
  }
  return nodes;
}

void flatten(const std::vector<Node>& nodes, std::vector<Shape>& out) {
  for (const Node& n : nodes) {
    out.push_back({n.depth, n.atom, n.type, n.length});
    flatten(n.children, out);
  }
}

std::uint32_t purchaseBit(std::uint32_t type) {
  if (type == typeOf("apID")) return 1;
  if (type == typeOf("ownr")) return 2;
  if (type == typeOf("purd")) return 4;
  if (type == typeOf("pinf")) return 8;
  return 0;
}

// The atoms of a purchase type that would fit where they stand in the `length` bytes at
// `from`, one place after another: a type at p (4 or more bytes in) with a size at p - 4 of at
// least 8 that reaches no further than the end. Notes each in `e`.
void findLeftovers(const Blob& file, std::uint32_t from, std::uint32_t length, Expected& e) {
  for (std::uint32_t p = 4; p + 4 <= length; ++p) {
    const std::uint8_t first = file[from + p];
    if (first != 'a' && first != 'o' && first != 'p') continue;  // no purchase type begins so
    const std::uint32_t bit = purchaseBit(readBE32(file, from + p));
    const std::uint32_t size = readBE32(file, from + p - 4);
    if (bit != 0 && size >= 8 && size <= length - (p - 4)) {
      e.left |= bit;
      e.leftAt.push_back(from + p);
    }
  }
}

// Emits `nodes` of `file` as output mode does, from output position `outPos`; returns the
// bytes emitted.
std::uint32_t emit(const Blob& file, const std::vector<Node>& nodes, std::uint32_t& outPos,
                   Expected& e) {
  std::uint32_t total = 0;
  for (const Node& n : nodes) {
    if (!n.atom) {
      // Copied as it is: searched, but for the audio itself. Above 16 levels, a purchase type
      // where the run begins is an atom of that type whose size lies.
      if (n.depth >= 16 || n.parent != typeOf("mdat")) findLeftovers(file, n.at, n.length, e);
      if (n.depth < 16 && n.parent != typeOf("mdat") && n.length >= 8) {
        if (const std::uint32_t bit = purchaseBit(readBE32(file, n.at + 4)); bit != 0) {
          e.left |= bit;
          e.leftAt.push_back(n.at + 4);
        }
      }
      e.shape.push_back({n.depth, false, 0, n.length});
      outPos += n.length;
      total += n.length;
      continue;
    }
    if (n.type == typeOf("drms")) e.drm = true;
    if (n.depth == 0 && (n.type == typeOf("moof") || n.type == typeOf("mfra"))) e.fragmented = true;
    if (n.depth == 0 &&
        (n.type == typeOf("moof") || n.type == typeOf("mfra") || n.type == typeOf("mdat")))
      e.fragmentsEnd = n.at + n.length;
    if (isPurchaseType(n.type)) {
      e.drops.push_back({n.at, n.at + n.length});
      e.dropped += n.length;
      continue;
    }
    if (n.type == typeOf("stco")) e.tables.push_back({n.at, outPos, n.length});
    const std::size_t index = e.shape.size();
    e.shape.push_back({n.depth, true, n.type, 0});
    outPos += n.head;
    const std::uint32_t emitted = n.head + emit(file, n.children, outPos, e);
    e.shape[index].length = emitted;
    total += emitted;
  }
  return total;
}

}  // namespace

std::uint32_t readBE32(const Blob& bytes, std::uint32_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

std::uint32_t typeOf(const char (&name)[5]) {
  return std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24 |
         std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8 |
         std::uint32_t{static_cast<std::uint8_t>(name[3])};
}

bool isPurchaseType(std::uint32_t type) { return purchaseBit(type) != 0; }

std::vector<Node> walkFile(const Blob& file) {
  return walk(file, 0, static_cast<std::uint32_t>(file.size()), 0, 0);
}

std::vector<Shape> shapeOf(const std::vector<Node>& nodes) {
  std::vector<Shape> shape;
  flatten(nodes, shape);
  return shape;
}

bool shifted(const Expected& expected, std::uint32_t target, std::uint32_t& moved) {
  std::uint32_t before = 0;
  for (const Range& r : expected.drops) {
    if (target >= r.start && target < r.end) return false;
    if (r.end <= target) before += r.end - r.start;
  }
  moved = target - before;
  return true;
}

Expected expectOutputMode(const Blob& input, const std::vector<Node>& nodes) {
  Expected e;
  std::uint32_t outPos = 0;
  emit(input, nodes, outPos, e);
  if (e.drm) {
    e.outcome = Outcome::drm;
  } else if (e.left != 0) {
    e.outcome = Outcome::leftover;
  } else if (e.fragmented && !e.drops.empty() && e.drops.front().start < e.fragmentsEnd) {
    e.outcome = Outcome::fragmented;
  } else if (e.tables.empty()) {
    e.outcome = Outcome::noTable;
  } else {
    for (const Table& t : e.tables) {
      const std::uint32_t count = t.size >= 16 ? readBE32(input, t.in + 12) : 0;
      if (t.size < 16 || count > (t.size - 16) / 4) {
        e.outcome = Outcome::badTable;
        break;
      }
      for (std::uint32_t i = 0; i < count && e.outcome == Outcome::converts; ++i) {
        std::uint32_t moved = 0;
        if (!shifted(e, readBE32(input, t.in + 16 + 4 * i), moved)) e.outcome = Outcome::badTable;
      }
      if (e.outcome != Outcome::converts) break;
    }
  }
  return e;
}

}  // namespace model
