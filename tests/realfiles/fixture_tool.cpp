// A small atom editor and checker for the real-file fixtures, written apart from the tool
// so that it can judge the tool's output. It knows just enough of the format to descend into
// the atoms that hold others.
//
//   fixture_tool insert FILE OUT PATH TYPE TEXT   add TYPE holding TEXT as the last child of PATH
//   fixture_tool co64 FILE OUT                    turn every stco table into a co64 table
//   fixture_tool times FILE OUT SECONDS           set creation and modification times of the
//   headers fixture_tool check FILE [SECONDS]             sizes nest, offsets point into the media
//   data,
//                                                 and (with SECONDS) every header has that time
//   fixture_tool types FILE                       list every atom: offset, size and path
//
// Exit status 0 on success, 1 with a message on standard error otherwise.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Box {
  std::size_t start = 0;
  std::size_t size = 0;
  std::size_t header = 8;  // bytes before the first child
  std::string type;
  std::vector<Box> children;
};

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b.at(at)} << 24 | std::uint32_t{b.at(at + 1)} << 16 |
         std::uint32_t{b.at(at + 2)} << 8 | std::uint32_t{b.at(at + 3)};
}

std::uint64_t be64(const Bytes& b, std::size_t at) {
  return std::uint64_t{be32(b, at)} << 32 | be32(b, at + 4);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v >> 32));
  put32(b, at + 4, static_cast<std::uint32_t>(v));
}

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "fixture_tool: " << why << "\n";
  std::exit(1);
}

// Bytes between an atom's header and its first child, for the atoms that hold children.
bool childOffset(const std::string& type, const std::string& parent, std::size_t& offset) {
  static const char* plain[] = {"moov", "trak", "mdia", "minf", "stbl",
                                "dinf", "udta", "edts", "ilst"};
  for (const char* p : plain) {
    if (type == p) {
      offset = 8;
      return true;
    }
  }
  // Every item holds data atoms; free space among the items holds nothing.
  if (parent == "ilst" && type != "free") return offset = 8, true;
  if (type == "meta") return offset = 12, true;
  if (type == "stsd") return offset = 16, true;
  if (type == "mp4a" || type == "alac") return offset = 36, true;
  return false;
}

std::vector<Box> parse(const Bytes& file, std::size_t start, std::size_t end,
                       const std::string& parent) {
  std::vector<Box> boxes;
  std::size_t at = start;
  while (at < end) {
    if (end - at < 8) fail("stray bytes at " + std::to_string(at) + " inside " + parent);
    Box box;
    box.start = at;
    box.size = be32(file, at);
    box.type.assign(file.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                    file.begin() + static_cast<std::ptrdiff_t>(at) + 8);
    if (box.size == 1) {
      box.size = static_cast<std::size_t>(be64(file, at + 8));
      box.header = 16;
    } else if (box.size == 0 && parent.empty()) {
      box.size = end - at;
    }
    if (box.size < 8 || box.size > end - at)
      fail("atom " + box.type + " at " + std::to_string(at) + " does not fit inside " +
           (parent.empty() ? "the file" : parent));
    std::size_t offset = 0;
    if (childOffset(box.type, parent, offset) && box.header == 8) {
      if (offset > box.size) fail("atom " + box.type + " shorter than its header");
      box.header = offset;
      box.children = parse(file, at + offset, at + box.size, box.type);
    }
    boxes.push_back(box);
    at += box.size;
  }
  return boxes;
}

std::vector<Box> parseFile(const Bytes& file) { return parse(file, 0, file.size(), ""); }

void collect(const std::vector<Box>& boxes, std::vector<const Box*>& out,
             std::vector<std::string>& paths, const std::string& prefix) {
  for (const Box& b : boxes) {
    out.push_back(&b);
    paths.push_back(prefix + b.type);
    collect(b.children, out, paths, prefix + b.type + "/");
  }
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

struct Table {
  std::size_t start;
  bool wide;
  std::uint32_t count;
};

std::vector<Table> tables(const Bytes& file) {
  std::vector<const Box*> all;
  std::vector<std::string> paths;
  const std::vector<Box> tree = parseFile(file);
  collect(tree, all, paths, "");
  std::vector<Table> found;
  for (const Box* b : all) {
    if (b->type == "stco" || b->type == "co64")
      found.push_back({b->start, b->type == "co64", be32(file, b->start + 12)});
  }
  return found;
}

// Moves every chunk offset at or past `from` by `delta` bytes.
void shiftOffsets(Bytes& file, std::size_t from, std::size_t delta) {
  for (const Table& t : tables(file)) {
    for (std::uint32_t i = 0; i < t.count; ++i) {
      if (t.wide) {
        const std::size_t at = t.start + 16 + 8 * i;
        if (be64(file, at) >= from) put64(file, at, be64(file, at) + delta);
      } else {
        const std::size_t at = t.start + 16 + 4 * i;
        if (be32(file, at) >= from)
          put32(file, at, static_cast<std::uint32_t>(be32(file, at) + delta));
      }
    }
  }
}

// Replaces `length` bytes at `at` (inside the atom at the end of `chain`) by `bytes`, growing
// every atom of the chain, and moving the chunk offsets when the media data follows.
void splice(Bytes& file, const std::vector<std::size_t>& chain, std::size_t at, std::size_t length,
            const Bytes& bytes) {
  const std::size_t delta = bytes.size() - length;
  file.erase(file.begin() + static_cast<std::ptrdiff_t>(at),
             file.begin() + static_cast<std::ptrdiff_t>(at + length));
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
  for (std::size_t start : chain)
    put32(file, start, static_cast<std::uint32_t>(be32(file, start) + delta));
  shiftOffsets(file, at + bytes.size() - delta, delta);
}

// The starts of the atoms along `path` ("moov/trak/mdia"), first match at each level.
std::vector<std::size_t> findPath(const Bytes& file, const std::string& path, std::size_t& end) {
  std::vector<Box> level = parseFile(file);
  std::vector<std::size_t> chain;
  std::stringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    const Box* next = nullptr;
    for (const Box& b : level) {
      if (b.type == part) {
        next = &b;
        break;
      }
    }
    if (next == nullptr) fail("no atom " + part + " in " + path);
    chain.push_back(next->start);
    end = next->start + next->size;
    std::vector<Box> children = next->children;  // `next` lives in `level`
    level = std::move(children);
  }
  return chain;
}

void insert(Bytes& file, const std::string& path, const std::string& type,
            const std::string& text) {
  std::size_t end = 0;
  const std::vector<std::size_t> chain = findPath(file, path, end);
  Bytes atom(8);
  put32(atom, 0, static_cast<std::uint32_t>(8 + text.size()));
  std::copy(type.begin(), type.end(), atom.begin() + 4);
  atom.insert(atom.end(), text.begin(), text.end());
  splice(file, chain, end, 0, atom);
}

void toCo64(Bytes& file) {
  for (;;) {
    std::vector<const Box*> all;
    std::vector<std::string> paths;
    const std::vector<Box> tree = parseFile(file);
    collect(tree, all, paths, "");
    std::size_t i = 0;
    while (i < all.size() && all[i]->type != "stco") ++i;
    if (i == all.size()) return;
    const Box& table = *all[i];
    std::size_t end = 0;
    std::vector<std::size_t> chain = findPath(file, paths[i].substr(0, paths[i].rfind('/')), end);
    const std::uint32_t count = be32(file, table.start + 12);
    Bytes wide(16 + 8 * std::size_t{count});
    put32(wide, 0, static_cast<std::uint32_t>(wide.size()));
    std::copy_n("co64", 4, wide.begin() + 4);
    put32(wide, 12, count);
    for (std::uint32_t e = 0; e < count; ++e)
      put64(wide, 16 + 8 * e, be32(file, table.start + 16 + 4 * e));
    splice(file, chain, table.start, table.size, wide);
  }
}

void setTimes(Bytes& file, std::uint32_t seconds) {
  std::vector<const Box*> all;
  std::vector<std::string> paths;
  const std::vector<Box> tree = parseFile(file);
  collect(tree, all, paths, "");
  for (const Box* b : all) {
    if (b->type != "mvhd" && b->type != "tkhd" && b->type != "mdhd") continue;
    if (file.at(b->start + 8) != 0) fail("only version-0 headers are handled");
    put32(file, b->start + 12, seconds);
    put32(file, b->start + 16, seconds);
  }
}

int check(const Bytes& file, const std::string& seconds) {
  std::vector<const Box*> all;
  std::vector<std::string> paths;
  const std::vector<Box> tree = parseFile(file);  // fails unless every size nests
  collect(tree, all, paths, "");
  std::size_t sum = 0;
  for (const Box& b : tree) sum += b.size;
  if (sum != file.size()) fail("top-level sizes add up to " + std::to_string(sum));
  std::vector<std::pair<std::size_t, std::size_t>> media;
  for (const Box& b : tree) {
    if (b.type == "mdat") media.emplace_back(b.start + b.header, b.start + b.size);
  }
  for (const Table& t : tables(file)) {
    for (std::uint32_t i = 0; i < t.count; ++i) {
      const std::uint64_t offset =
          t.wide ? be64(file, t.start + 16 + 8 * i) : be32(file, t.start + 16 + 4 * i);
      bool inside = false;
      for (const auto& [from, to] : media) inside = inside || (offset >= from && offset < to);
      if (!inside) fail("chunk offset " + std::to_string(offset) + " is outside the media data");
    }
  }
  if (!seconds.empty()) {
    const std::uint32_t expected = static_cast<std::uint32_t>(std::stoul(seconds));
    for (const Box* b : all) {
      if (b->type != "mvhd" && b->type != "tkhd" && b->type != "mdhd") continue;
      if (be32(file, b->start + 16) != expected)
        fail(b->type + " modification time is " + std::to_string(be32(file, b->start + 16)));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "check")
    return check(readFile(args[1]), args.size() > 2 ? args[2] : "");
  if (args.size() == 2 && args[0] == "types") {
    const Bytes file = readFile(args[1]);
    std::vector<const Box*> all;
    std::vector<std::string> paths;
    const std::vector<Box> tree = parseFile(file);
    collect(tree, all, paths, "");
    for (std::size_t i = 0; i < all.size(); ++i)
      std::cout << all[i]->start << " " << all[i]->size << " " << paths[i] << "\n";
    return 0;
  }
  if (args.size() < 3) fail("usage: see the comment at the top of fixture_tool.cpp");
  Bytes file = readFile(args[1]);
  if (args[0] == "insert" && args.size() == 6) {
    insert(file, args[3], args[4], args[5]);
  } else if (args[0] == "co64" && args.size() == 3) {
    toCo64(file);
  } else if (args[0] == "times" && args.size() == 4) {
    setTimes(file, static_cast<std::uint32_t>(std::stoul(args[3])));
  } else {
    fail("unknown command " + args[0]);
  }
  writeFile(args[2], file);
  return 0;
}
