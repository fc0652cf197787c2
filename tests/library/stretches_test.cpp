// The top level of a file as a check and a patch read it, on the fake platform's disk: the
// metadata image that the stretches make, put together in place or read, for any layout.
#include "library/stretches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "library/plan.h"
#include "tests/library/job_fixture.h"
#include "tests/support/atom_builder.h"
#include "tests/support/fake_platform.h"

namespace {

using build::atom;
using build::be32;
using build::Blob;
using build::join;
using build::text;
using build::zeros;
using varnok::LibraryMode;

constexpr const char* kSong = "/lib/a.m4a";

using jobtest::readsOf;

// The metadata image of a file as a whole-file reading makes it: every top-level atom but
// `mdat` as it is (a 64-bit or a 0 size given in 32 bits), an `mdat` as its 8-byte header, and
// what is no atom as it is, to the end.
Blob referenceImage(const Blob& file) {
  Blob image;
  std::size_t pos = 0;
  while (pos < file.size()) {
    const std::size_t rest = file.size() - pos;
    const std::string type = rest >= 8
                                 ? std::string(file.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                               file.begin() + static_cast<std::ptrdiff_t>(pos + 8))
                                 : std::string();
    std::uint64_t size = rest >= 8 ? build::readAt(file, pos) : 0;
    std::size_t header = 8;
    if (rest >= 16 && size == 1) {
      size = std::uint64_t{build::readAt(file, pos + 8)} << 32 | build::readAt(file, pos + 12);
      header = 16;
    } else if (rest >= 8 && size == 0) {
      size = rest;
    }
    if (type == "mdat" && size > rest && size >= header) size = rest;  // cut short: to the end
    const bool atom = rest >= 8 && size >= header && size <= rest && type != "\xFF\xFF\xFF\xFF";
    if (!atom) {
      image.insert(image.end(), file.begin() + static_cast<std::ptrdiff_t>(pos), file.end());
      break;
    }
    if (type == "mdat") {
      const Blob mdat = join({be32(8), text("mdat")});
      image.insert(image.end(), mdat.begin(), mdat.end());
    } else {
      const Blob head = join({be32(static_cast<std::uint32_t>(size - header + 8)), text(type)});
      image.insert(image.end(), head.begin(), head.end());
      image.insert(image.end(), file.begin() + static_cast<std::ptrdiff_t>(pos + header),
                   file.begin() + static_cast<std::ptrdiff_t>(pos + size));
    }
    pos += static_cast<std::size_t>(size);
  }
  return image;
}

// Files of random top-level layouts (atoms small, past the first read and past what the plan
// holds, `mdat` with 32-bit, 64-bit and 0 sizes, bytes that are no atom at the end): the plan
// and the job put together the image a whole-file reading makes, reading no byte twice.
TEST(LibraryStretches, AnyTopLevelLayoutGivesTheWholeFilesImage) {
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  const auto bytes = [&](std::size_t n) {
    Blob b(n);
    for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(next(256));
    return b;
  };
  int inPlace = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Blob file = build::ftyp("M4A ");
    const int atoms = 1 + static_cast<int>(next(5));
    for (int a = 0; a < atoms; ++a) {
      const std::uint32_t kind = next(6);
      const std::size_t length = next(3) == 0   ? next(200)
                                 : next(2) == 0 ? 30000 + next(90000)
                                                : 1100000 + next(900000);
      const bool last = a + 1 == atoms;
      Blob content = bytes(length);
      if (kind == 0 && last) {  // a last atom of size 0
        file = join({file, be32(0), text(next(2) == 0 ? "mdat" : "moov"), content});
      } else if (kind == 1) {  // a 64-bit size
        file = join({file, be32(1), text(next(2) == 0 ? "mdat" : "free"), be32(0),
                     be32(static_cast<std::uint32_t>(16 + length)), content});
      } else {
        file = join({file, atom(kind == 2 ? "mdat" : kind == 3 ? "free" : "moov", content)});
      }
    }
    if (next(4) == 0) file = join({file, Blob(3 + next(30), 0xFF)});  // no atom, to the end
    if (next(4) == 0 && file.size() > 40) {  // cut short, as a download that stopped
      const std::size_t cut = std::min<std::size_t>(1 + next(5000), file.size() - 40);
      file.erase(file.end() - static_cast<std::ptrdiff_t>(cut), file.end());
    }
    fake::reset();
    fake::world().disk.entries["/lib"].folder = true;
    fake::world().disk.entries[kSong].bytes = file;
    varnok::FileJob job;
    job.path = kSong;
    varnok::FilePlan plan = varnok::planFile(job, LibraryMode::check);
    ASSERT_FALSE(plan.knownEnd);
    const Blob expected = referenceImage(file);
    ASSERT_EQ(varnok::metadataSize(plan), expected.size());
    Blob image(expected.size());
    if (plan.image != nullptr) {
      std::copy(plan.image, plan.image + image.size(), image.begin());
    } else {
      std::string reason;
      ASSERT_TRUE(varnok::readMetadata(plan, image.data(), reason)) << reason;
    }
    EXPECT_EQ(image, expected);
    inPlace += plan.image != nullptr ? 1 : 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads = readsOf(fake::world().disk);
    std::sort(reads.begin(), reads.end());
    for (std::size_t i = 1; i < reads.size(); ++i) {
      EXPECT_LE(reads[i - 1].first + reads[i - 1].second, reads[i].first);
    }
    static_cast<void>(plan.input.close());
  }
  // Both ways of putting the image together were taken.
  EXPECT_GT(inPlace, 5);
  EXPECT_LT(inPlace, 55);
}

}  // namespace
