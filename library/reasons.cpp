#include "library/reasons.h"

namespace varnok {
namespace {

constexpr RefusalMeans kOn = RefusalMeans::goesOn;
constexpr RefusalMeans kRefused = RefusalMeans::refused;
constexpr RefusalMeans kFailed = RefusalMeans::failed;
constexpr RefusalMeans kPurchase = RefusalMeans::purchaseData;

struct RefusalRow {
  Refusal refusal;
  const char* reason;
  // A check reads no media data, so the chunk offsets' verdict is not the file's, and a
  // fragmented file carries what its walk found; it answers only what the file carries, and
  // whether it is a file the tool takes at all. A copy would move the fragments and the
  // chunks. A patch moves nothing, so the chunk offsets and fragments stay as they are.
  RefusalMeans check;
  RefusalMeans copy;
  RefusalMeans patch;
};

constexpr RefusalRow kRefusals[] = {
    {Refusal::none, "internal error", kOn, kFailed, kOn},
    {Refusal::protectedBrand, "protected", kRefused, kRefused, kRefused},
    {Refusal::video, "video", kRefused, kRefused, kRefused},
    {Refusal::notM4A, "not an M4A file", kRefused, kRefused, kRefused},
    {Refusal::drm, "protected", kRefused, kRefused, kRefused},
    {Refusal::leftover, "leftover purchase data", kPurchase, kRefused, kRefused},
    {Refusal::fragmented, "fragmented", kOn, kRefused, kOn},
    {Refusal::noChunkOffsets, "no 32-bit chunk offset table", kOn, kRefused, kOn},
    {Refusal::badChunkOffsets, "damaged", kOn, kRefused, kOn},
    {Refusal::internal, "internal error", kFailed, kFailed, kFailed},
    {Refusal::outOfMemory, "out of memory", kFailed, kFailed, kFailed},
};

}  // namespace

std::string errorString(platform::Error code) {
  char text[256];
  platform::errorText(code, text, sizeof text);
  return text;
}

RefusalVerdict refusalVerdict(Refusal refusal, LibraryMode mode) {
  for (const RefusalRow& row : kRefusals) {
    if (row.refusal != refusal) continue;
    const RefusalMeans means = mode == LibraryMode::check  ? row.check
                               : mode == LibraryMode::into ? row.copy
                                                           : row.patch;
    return {means, row.reason};
  }
  return {RefusalMeans::failed, "internal error"};
}

}  // namespace varnok
