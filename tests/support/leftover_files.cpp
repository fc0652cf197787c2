#include "tests/support/leftover_files.h"

#include "atoms/convert.h"

namespace build {
namespace {

Blob item(const std::string& type, const std::string& value) {
  return atom(type, {atom("data", join({be32(1), zeros(4), text(value)}))});
}

Blob metadata(const Blob& items) {
  return atom("udta", {atom("meta", {zeros(4), atom("ilst", items)})});
}

// The same as taggers write it, with the handler that readers look for before the items; its
// bytes are those the scrub gives it.
Blob taggedMetadata(const Blob& items) {
  const Blob handler = atom("hdlr", join({zeros(8), text("mdirappl"), zeros(9)}));
  return atom("udta", {atom("meta", {zeros(4), handler, atom("ilst", items)})});
}

// The 28 fixed bytes of an audio sample entry: reserved, data reference 1, the sound
// description's version, 2 channels, 16 bits, 44,100 Hz.
Blob soundDescription(std::uint8_t version) {
  return join({zeros(6), Blob{0, 1}, Blob{0, version}, zeros(6), Blob{0, 2, 0, 16}, zeros(4),
               Blob{0xAC, 0x44, 0, 0}});
}

// A track whose sample description holds `entry`, for the movie atom after the tables.
Blob trackWith(const Blob& entry) {
  return atom(
      "trak",
      {atom("mdia", {atom("minf", {atom("stbl", {atom("stsd", {zeros(4), be32(1), entry})})})})});
}

Blob nested(Blob inner, int levels) {
  for (int i = 0; i < levels; ++i) inner = atom("nest", inner);
  return inner;
}

// An m4a() file with `tail` added to the end of its media data.
Blob withMediaTail(const Blob& tail) {
  Blob file = m4a(Layout());
  const std::size_t mdat = findAtom(file, "mdat");
  writeAt(file, mdat, readAt(file, mdat) + static_cast<std::uint32_t>(tail.size()));
  file.insert(file.end(), tail.begin(), tail.end());
  return file;
}

// An m4a() file with `extra` in its movie atom after the tracks.
Blob movie(const Blob& extra) {
  Layout layout;
  layout.moovExtra = extra;
  return m4a(layout);
}

struct PurchaseType {
  const char* name;
  std::uint32_t bit;
};
const PurchaseType kTypes[] = {{"apID", varnok::kPurchaseApID},
                               {"ownr", varnok::kPurchaseOwnr},
                               {"purd", varnok::kPurchasePurd},
                               {"pinf", varnok::kPurchasePinf}};

}  // namespace

std::vector<LeftoverFile> leftoverFiles() {
  using varnok::kPurchaseApID;
  using varnok::kPurchaseOwnr;
  using varnok::kPurchasePinf;
  const Blob title = item("\xA9nam", "Song");
  const Blob apID = item("apID", "buyer@example.invalid");
  const Blob esds = atom("esds", zeros(20));
  const Blob pinf = atom("pinf", text("Jane Buyer purchase info"));
  const Blob alacConfig = atom("alac", zeros(28));
  const Blob none;
  Layout hidden;  // everything after the file-type atom one raw run at the top level
  hidden.beforeMoov = atomSized("free", 0, zeros(8));
  hidden.moovExtra = metadata(apID);
  std::vector<LeftoverFile> files = {
      {"pinf inside an alac sample entry is dropped",
       movie(trackWith(atom("alac", {soundDescription(0), alacConfig, pinf}))), Ending::converted,
       0, movie(trackWith(atom("alac", {soundDescription(0), alacConfig})))},
      {"apID after an item whose size is too large for the item list",
       movie(metadata(join({title, atomSized("trkn", 0xFFFFFFF0u, zeros(8)), apID}))),
       Ending::leftover, kPurchaseApID, none},
      {"apID after an item whose size is 7",
       movie(metadata(join({title, atomSized("trkn", 7, zeros(8)), apID}))), Ending::leftover,
       kPurchaseApID, none},
      {"ownr at depth 16", movie(nested(item("ownr", "Jane Buyer"), 15)), Ending::leftover,
       kPurchaseOwnr, none},
      {"ownr at depth 15 is dropped", movie(nested(item("ownr", "Jane Buyer"), 14)),
       Ending::converted, 0, movie(nested(none, 14))},
      {"pinf after a version-1 sound description",
       movie(trackWith(
           atom("mp4a", {soundDescription(1), be32(1024), be32(0), be32(4), be32(2), esds, pinf}))),
       Ending::leftover, kPurchasePinf, none},
      {"pinf after a version-2 sound description",
       movie(trackWith(
           atom("mp4a", {soundDescription(2), be32(72), Blob{0x40, 0xE5, 0x88, 0x80}, zeros(4),
                         be32(2), be32(0x7F000000u), be32(16), zeros(12), esds, pinf}))),
       Ending::leftover, kPurchasePinf, none},
      {"a lying size at the top level hides the table and an apID", m4a(hidden), Ending::leftover,
       kPurchaseApID, none},
      {"protected and with a leftover: refused as protected",
       movie(join({trackWith(atom("mp4a", {soundDescription(0), atom("drms", zeros(8))})),
                   metadata(join({atomSized("trkn", 7, zeros(8)), apID}))})),
       Ending::protectedFile, kPurchaseApID, none},
  };
  Blob inMedia;
  for (const PurchaseType& type : kTypes) {
    // After an item whose size is 0, the rest of the item list is one raw run.
    const Blob last =
        movie(metadata(join({title, atomSized("trkn", 0, zeros(8)), be32(8), text(type.name)})));
    files.push_back({std::string(type.name) + " at the last place of a stretch", last,
                     Ending::leftover, type.bit, none});
    const Blob tooLarge =
        movie(metadata(join({title, atomSized("trkn", 0, zeros(8)), be32(9), text(type.name)})));
    files.push_back({std::string(type.name) + " whose size is one more than its stretch holds",
                     tooLarge, Ending::converted, 0, tooLarge});
    inMedia = join({inMedia, item(type.name, "buyer")});
  }
  const Blob media = withMediaTail(inMedia);
  files.push_back({"the four types inside the media data", media, Ending::converted, 0, media});
  for (LeftoverFile& f : lyingSizeFiles()) files.push_back(std::move(f));
  return files;
}

std::vector<LeftoverFile> lyingSizeFiles() {
  using varnok::kPurchaseApID;
  using varnok::kPurchaseOwnr;
  using varnok::kPurchasePinf;
  using varnok::kPurchasePurd;
  const Blob title = item("\xA9nam", "Song");
  const Blob apID = item("apID", "buyer@example.invalid");
  const Blob pinf = atom("pinf", text("Jane Buyer purchase info"));
  const Blob esds = atom("esds", zeros(20));
  // Each purchase atom at a child position, with the end of its parent: the last item of the
  // item list, the last atom of the sample entry, an atom eight levels down and the last atom
  // of the file. At the top level a size of 0 (to the end of the file) or 1 (a 64-bit size
  // follows) is one that a reading of the metadata alone may take as it says; the copy's walk
  // does not, and its table is tests/atoms.
  struct Place {
    const char* name;
    Blob file;
    const char* type;
    std::uint32_t bit;
    bool topLevel = false;
  };
  const Place places[] = {
      {"apID in the item list", movie(taggedMetadata(join({title, apID}))), "apID", kPurchaseApID},
      {"pinf in the sample entry",
       movie(trackWith(atom("mp4a", {soundDescription(0), esds, pinf}))), "pinf", kPurchasePinf},
      {"purd eight levels down", movie(nested(item("purd", "2007-05-02 10:11:12"), 7)), "purd",
       kPurchasePurd},
      {"ownr at the top level", join({m4a(Layout()), item("ownr", "Jane Buyer")}), "ownr",
       kPurchaseOwnr, true},
  };
  std::vector<LeftoverFile> files;
  for (const Place& place : places) {
    const std::size_t at = findAtom(place.file, place.type);
    const auto room = static_cast<std::uint32_t>(readAt(place.file, at));  // it ends its parent
    for (const std::uint32_t size : {0u, 1u, 4u, 7u, room + 1, 0x7FFFFFFFu}) {
      if (place.topLevel && size <= 1) continue;
      Blob lying = place.file;
      writeAt(lying, at, size);
      files.push_back({std::string(place.name) + ", its size " + std::to_string(size), lying,
                       Ending::leftover, place.bit, Blob{}});
    }
  }
  // The sizes that do not refuse: a size that fits, which the scrub drops; in the media data,
  // whose content is the audio; and 16 levels down, which the walk copies without walking and
  // where only an atom that fits counts.
  files.push_back({"apID in the item list, its size fitting, is dropped",
                   movie(taggedMetadata(join({title, apID}))), Ending::converted, 0,
                   movie(taggedMetadata(title))});
  // The media data's content begins with the apID; the table's entries point into it, as they
  // may point anywhere in the media data.
  Blob inMedia = m4a(Layout());
  const std::size_t mdat = findAtom(inMedia, "mdat");
  writeAt(inMedia, mdat, readAt(inMedia, mdat) + static_cast<std::uint32_t>(apID.size()));
  inMedia.insert(inMedia.begin() + static_cast<std::ptrdiff_t>(mdat + 8), apID.begin(), apID.end());
  writeAt(inMedia, mdat + 8, 0);
  files.push_back(
      {"apID inside the media data, its size 0", inMedia, Ending::converted, 0, inMedia});
  for (const int levels : {14, 15}) {
    Blob deep = movie(nested(apID, levels));
    writeAt(deep, findAtom(deep, "apID"), 0);
    const std::string name = "apID " + std::to_string(levels + 1) + " levels down, its size 0";
    if (levels < 15) {
      files.push_back({name, deep, Ending::leftover, kPurchaseApID, Blob{}});
    } else {
      files.push_back({name + ", which the walk does not reach", deep, Ending::converted, 0, deep});
    }
  }
  return files;
}

}  // namespace build
