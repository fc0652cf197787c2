#include "tests/fuzz/structure_mutator.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/atom_model.h"

namespace {

using model::Blob;
using Random = std::minstd_rand;

// An editable atom tree: an atom keeps the header bytes it was read with (its size field is
// written anew from what it holds, unless a mutation forces one) and its children; a raw run
// keeps its bytes.
struct Item {
  bool atom = false;
  Blob bytes;  // an atom's header, or a raw run
  std::vector<Item> children;
  bool forceSize = false;
  std::uint32_t forcedSize = 0;
};

void putBE32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

Item itemOf(const Blob& file, const model::Node& node) {
  Item item;
  item.atom = node.atom;
  const std::uint32_t kept = node.atom ? node.head : node.length;
  item.bytes.assign(file.begin() + node.at, file.begin() + node.at + kept);
  for (const model::Node& child : node.children) item.children.push_back(itemOf(file, child));
  return item;
}

void write(const Item& item, Blob& out) {
  const std::size_t start = out.size();
  out.insert(out.end(), item.bytes.begin(), item.bytes.end());
  if (!item.atom) return;
  for (const Item& child : item.children) write(child, out);
  const auto size = static_cast<std::uint32_t>(out.size() - start);
  putBE32(out.data() + start, item.forceSize ? item.forcedSize : size);
}

Item atomItem(const char (&type)[5], Blob content = {}) {
  Item item{true, Blob(8), {}, false, 0};
  std::memcpy(item.bytes.data() + 4, type, 4);
  if (!content.empty()) item.children.push_back({false, std::move(content), {}, false, 0});
  return item;
}

Item withChildren(Item item, std::vector<Item> children) {
  item.children = std::move(children);
  return item;
}

Blob textBlob(const std::string& s) { return Blob(s.begin(), s.end()); }

// A small file to start from when the input is no M4A file at all.
std::vector<Item> starter() {
  Blob ftyp = textBlob("M4A ");
  ftyp.resize(8);
  const Blob stco = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  return {
      atomItem("ftyp", ftyp),
      withChildren(
          atomItem("moov"),
          {atomItem("mvhd", Blob(100)), withChildren(atomItem("trak"), {atomItem("stco", stco)}),
           withChildren(atomItem("udta"),
                        {withChildren(atomItem("meta", Blob(4)),
                                      {withChildren(atomItem("ilst"),
                                                    {atomItem("apID", textBlob("a@b.c"))})})})}),
      atomItem("mdat", Blob(64, 0x80))};
}

const char* const kTypes[] = {"apID", "ownr", "purd", "pinf", "stco", "mvhd", "tkhd", "mdhd",
                              "hdlr", "meta", "stsd", "mp4a", "udta", "ilst", "trak", "free",
                              "data", "----", "mdat", "co64", "moof", "mfra"};
const char* const kPurchase[] = {"apID", "ownr", "purd", "pinf"};

struct Places {
  std::vector<std::vector<Item>*> lists;  // every list of siblings
  std::vector<Item*> atoms;
};

void collect(std::vector<Item>& items, Places& places) {
  places.lists.push_back(&items);
  for (Item& item : items) {
    if (!item.atom) continue;
    places.atoms.push_back(&item);
    collect(item.children, places);
  }
}

template <typename T>
T& pick(std::vector<T>& from, Random& random) {
  return from[random() % from.size()];
}

Item purchaseItem(Random& random) {
  const char* type = kPurchase[random() % 4];
  Blob content(random() % 32);
  for (auto& b : content) b = static_cast<std::uint8_t>('a' + random() % 26);
  Item item{true, Blob(8), {}, false, 0};
  std::memcpy(item.bytes.data() + 4, type, 4);
  if (random() % 2 != 0) {
    item.children.push_back(atomItem("data", content));
  } else if (!content.empty()) {
    item.children.push_back({false, content, {}, false, 0});
  }
  // Now and then a size that lies as taggers' bugs and hostile files make it: below a header,
  // or far past any parent.
  if (random() % 8 == 0) {
    const std::uint32_t lies[] = {0, 1, 4, 7, 0x7FFFFFFFu};
    item.forceSize = true;
    item.forcedSize = lies[random() % std::size(lies)];
  }
  return item;
}

// A movie fragment (its header and a track fragment) and its media data, or the index of the
// fragments, for the top level.
std::vector<Item> fragmentItems(Random& random) {
  if (random() % 3 == 0) {
    return {
        withChildren(atomItem("mfra"), {atomItem("tfra", Blob(16)), atomItem("mfro", Blob(8))})};
  }
  return {withChildren(atomItem("moof"),
                       {atomItem("mfhd", Blob(8)),
                        withChildren(atomItem("traf"),
                                     {atomItem("tfhd", Blob(16)), atomItem("trun", Blob(12))})}),
          atomItem("mdat", Blob(1 + random() % 32, 0x80))};
}

Item tableItem(Random& random) {
  const std::uint32_t count = random() % 5;
  Blob content(8 + 4 * count);
  putBE32(content.data() + 4, count);
  return atomItem("stco", content);
}

// One change of the tree; false when it found nothing to change.
bool mutateTree(std::vector<Item>& top, Random& random, ByteMutator bytes) {
  Places places;
  collect(top, places);
  switch (random() % 11) {
    case 0:
    case 1: {  // a purchase atom anywhere but before the file type or after a raw run (which
               // runs to the end of its region and would take the atom in)
      std::vector<Item>& list = *pick(places.lists, random);
      const std::size_t first = &list == &top ? 1 : 0;
      std::size_t end = list.size();
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].atom) end = std::min(end, i);
      }
      const std::size_t at = std::min(first + random() % (end + 1), std::max(end, first));
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(at, list.size())),
                  purchaseItem(random));
      return true;
    }
    case 2: {  // another type
      if (places.atoms.size() < 2) return false;
      Item* item = places.atoms[1 + random() % (places.atoms.size() - 1)];
      std::memcpy(item->bytes.data() + 4, kTypes[random() % std::size(kTypes)], 4);
      return true;
    }
    case 3: {  // an atom or run removed, the file type kept
      std::vector<Item>& list = *pick(places.lists, random);
      const std::size_t first = &list == &top ? 1 : 0;
      if (list.size() <= first) return false;
      list.erase(list.begin() +
                 static_cast<std::ptrdiff_t>(first + random() % (list.size() - first)));
      return true;
    }
    case 4: {  // an atom repeated beside itself
      std::vector<Item>& list = *pick(places.lists, random);
      if (list.empty()) return false;
      const std::size_t at = random() % list.size();
      if (!list[at].atom) return false;
      const Item copy = list[at];
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), copy);
      return true;
    }
    case 5: {  // a size that is not what the atom holds: near it, or a boundary value
      if (random() % 2 != 0) return false;
      Item& item = *pick(places.atoms, random);
      Blob probe;
      write(item, probe);
      const auto size = static_cast<std::uint32_t>(probe.size());
      const std::uint32_t boundaries[] = {0, 1, 7, 8, size - 1, size + 1, size + 8, size - 8};
      item.forceSize = true;
      item.forcedSize = boundaries[random() % std::size(boundaries)];
      return true;
    }
    case 6: {  // another chunk offset table
      pick(places.lists, random)->push_back(tableItem(random));
      return true;
    }
    case 7: {  // the bytes of a header or a run, as plain bytes
      std::vector<Item*> runs;
      for (std::vector<Item>* list : places.lists) {
        for (Item& item : *list) {
          if (!item.atom || item.bytes.size() > 8) runs.push_back(&item);
        }
      }
      if (runs.empty()) return false;
      Item& item = *pick(runs, random);
      const std::size_t keep = item.atom ? 8 : 0;  // an atom keeps its size and type
      Blob& b = item.bytes;
      Blob tail(b.begin() + static_cast<std::ptrdiff_t>(keep), b.end());
      const std::size_t room = tail.size() + 64;
      tail.resize(room);
      tail.resize(bytes(tail.data(), b.size() - keep, room));
      b.resize(keep);
      b.insert(b.end(), tail.begin(), tail.end());
      return true;
    }
    case 8: {  // a protected file, seldom
      if (random() % 8 != 0) return false;
      pick(places.lists, random)->push_back(atomItem("drms", Blob(8)));
      return true;
    }
    case 9: {  // a fragment or the fragments' index at the top level, after the file type and
               // before a raw run (which runs to the end of the file and would take it in)
      std::size_t end = top.size();
      for (std::size_t i = 1; i < top.size(); ++i) {
        if (!top[i].atom) end = std::min(end, i);
      }
      const std::size_t at = std::min(1 + random() % end, top.size());
      const std::vector<Item> fragment = fragmentItems(random);
      top.insert(top.begin() + static_cast<std::ptrdiff_t>(at), fragment.begin(), fragment.end());
      return true;
    }
    default: {  // a metadata box with its handler and items
      std::vector<Item>& list = *pick(places.lists, random);
      Blob handler(25);
      std::memcpy(handler.data() + 8, "mdirappl", 8);
      list.push_back(withChildren(
          atomItem("meta", Blob(4)),
          {atomItem("hdlr", handler), withChildren(atomItem("ilst"), {purchaseItem(random)})}));
      return true;
    }
  }
}

// Points every entry of every table that output mode adjusts at a byte that it keeps, and
// gives a table whose count does not fit its size the count that does.
void keepEntriesOnKeptBytes(Blob& file, const model::Expected& expected, Random& random) {
  const auto size = static_cast<std::uint32_t>(file.size());
  for (const model::Table& t : expected.tables) {
    if (t.size < 16) continue;
    const std::uint32_t fits = (t.size - 16) / 4;
    if (model::readBE32(file, t.in + 12) > fits) putBE32(file.data() + t.in + 12, fits);
    const std::uint32_t count = model::readBE32(file, t.in + 12);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t* entry = file.data() + t.in + 16 + 4 * i;
      std::uint32_t moved = 0;
      const std::uint32_t target = model::readBE32(file, t.in + 16 + 4 * i);
      if (target < size && model::shifted(expected, target, moved)) continue;
      std::uint32_t chosen = static_cast<std::uint32_t>(random() % (std::uint64_t{size} + 1));
      // A dropped atom's end is the first byte after it, which stays.
      for (const model::Range& r : expected.drops) {
        if (chosen >= r.start && chosen < r.end) chosen = r.end;
      }
      putBE32(entry, chosen);
    }
  }
}

// Sets one entry or one count of a table to a value at an edge: a dropped atom's first or last
// byte or the one after it, past the file, or a count one too large.
void edgeOfTable(Blob& file, const model::Expected& expected, Random& random) {
  std::vector<model::Table> tables;
  for (const model::Table& t : expected.tables) {
    if (t.size >= 16) tables.push_back(t);
  }
  if (tables.empty()) return;
  const model::Table& t = pick(tables, random);
  const std::uint32_t fits = (t.size - 16) / 4;
  const std::uint32_t count = std::min(model::readBE32(file, t.in + 12), fits);
  if (count == 0 || random() % 4 == 0) {
    putBE32(file.data() + t.in + 12, fits + 1);
    return;
  }
  std::vector<std::uint32_t> edges = {static_cast<std::uint32_t>(file.size()),
                                      static_cast<std::uint32_t>(file.size() + 1)};
  for (const model::Range& r : expected.drops)
    edges.insert(edges.end(), {r.start, r.end - 1, r.end});
  putBE32(file.data() + t.in + 16 + 4 * (random() % count), pick(edges, random));
}

}  // namespace

std::size_t mutateStructure(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                            unsigned seed, ByteMutator bytes) {
  Random random(seed);
  // Now and then plain bytes, for what no tree edit reaches.
  if (random() % 16 == 0) return bytes(data, size, maxSize);

  Blob file(data, data + size);
  std::vector<Item> top;
  if (size >= 12) {
    std::memcpy(file.data() + 4, "ftypM4A ", 8);
    for (const model::Node& node : model::walkFile(file)) top.push_back(itemOf(file, node));
  }
  if (top.empty() || !top[0].atom) top = starter();

  // Edits pile up over a corpus's generations: a protected marker, a fragment before the
  // purchase data or a lost table would end the conversion of every descendant. Most of the
  // time none is passed on (what this mutation adds stays).
  if (random() % 8 != 0) {
    Places places;
    collect(top, places);
    for (Item* item : places.atoms) {
      if (std::memcmp(item->bytes.data() + 4, "drms", 4) == 0)
        std::memcpy(item->bytes.data() + 4, "free", 4);
    }
    for (Item& item : top) {
      if (item.atom && (std::memcmp(item.bytes.data() + 4, "moof", 4) == 0 ||
                        std::memcmp(item.bytes.data() + 4, "mfra", 4) == 0))
        std::memcpy(item.bytes.data() + 4, "free", 4);
    }
  }
  const int edits = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < edits; ++i) {
    for (int attempt = 0; attempt < 4 && !mutateTree(top, random, bytes); ++attempt) {
    }
  }
  Blob mutated;
  for (const Item& item : top) write(item, mutated);
  if (mutated.size() < 12) return bytes(data, size, maxSize);
  model::Expected expected = model::expectOutputMode(mutated, model::walkFile(mutated));
  if (expected.tables.empty() && random() % 8 != 0) {
    top.insert(top.begin() + 1, tableItem(random));
    mutated.clear();
    for (const Item& item : top) write(item, mutated);
    expected = model::expectOutputMode(mutated, model::walkFile(mutated));
  }
  // Likewise a purchase atom that a raw run holds: its type becomes "free", most of the time.
  // Only bytes of raw runs change, so the tree, the drops and the tables stay as they were.
  if (random() % 8 != 0) {
    for (std::uint32_t at : expected.leftAt) std::memcpy(mutated.data() + at, "free", 4);
  }
  if (random() % 8 != 0) keepEntriesOnKeptBytes(mutated, expected, random);
  if (random() % 10 == 0) edgeOfTable(mutated, expected, random);
  if (mutated.size() > maxSize) return size;
  std::memcpy(data, mutated.data(), mutated.size());
  return mutated.size();
}
