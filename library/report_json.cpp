// The JSON printer, through nlohmann-json. The tool is built without exceptions:
// JSON_NOEXCEPTION turns the library's throws into aborts, and none can happen here, as every
// string handed to it is valid UTF-8 (paths that are not are escaped first).
#define JSON_NOEXCEPTION 1
#include <nlohmann/json.hpp>

#include "atoms/convert.h"
#include "library/escaping.h"
#include "library/report_json.h"
#include "library/report_text.h"

namespace varnok {
namespace {

using json = nlohmann::ordered_json;  // keys in the order they are set

const char* const kStatusNames[kOutcomeCount] = {"clean",      "purchase_data", "scrubbed",
                                                 "unchanged",  "refused",       "failed",
                                                 "up_to_date", "left_as_it_was"};

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0F];
  }
  return hex;
}

// Sets `key` to the path, and `key`_bytes as well when the path is not valid UTF-8.
void putPath(json& object, const std::string& key, const std::string& path) {
  if (isValidUtf8(path)) {
    object[key] = path;
    return;
  }
  object[key] = withReplacementCharacters(path);
  object[key + "_bytes"] = hexOf(path);
}

}  // namespace

std::string recordJson(const FileRecord& record, LibraryMode mode) {
  json object = json::object();
  putPath(object, "path", record.path);
  object["status"] = kStatusNames[static_cast<int>(record.outcome)];
  json types = json::array();
  const std::string names = typeNames(record.types);
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t end = std::min(names.find(' ', start), names.size());
    types.push_back(names.substr(start, end - start));
    start = end + 1;
  }
  object["types"] = types;
  object["bytes_before"] = record.bytesBefore;
  object["bytes_after"] = record.hasBytesAfter ? json(record.bytesAfter) : json(nullptr);
  object["reason"] = record.reason.empty() ? json(nullptr) : json(record.reason);
  if (mode == LibraryMode::into) putPath(object, "output", record.output);
  if (record.truncated) object["truncated"] = true;
  return object.dump() + "\n";
}

std::string leftoverJson(const std::string& path, LibraryMode mode) {
  json object = json::object();
  putPath(object, mode == LibraryMode::check ? "leftover" : "removed", path);
  return object.dump() + "\n";
}

std::string summaryJson(const Summary& summary, LibraryMode mode) {
  json counts = json::object();
  counts["files"] = summary.files;
  const Outcome shown[] = {mode == LibraryMode::check ? Outcome::purchaseData : Outcome::scrubbed,
                           mode == LibraryMode::check ? Outcome::clean : Outcome::unchanged,
                           Outcome::refused, Outcome::failed};
  for (const Outcome o : shown) {
    counts[kStatusNames[static_cast<int>(o)]] = summary.counts[static_cast<int>(o)];
    if (o == Outcome::unchanged && mode == LibraryMode::into) {
      counts["up_to_date"] = summary.counts[static_cast<int>(Outcome::upToDate)];
    }
  }
  counts["seconds"] = static_cast<double>(static_cast<long long>(summary.seconds * 1000)) / 1000;
  counts["interrupted"] = summary.interrupted;
  json object = json::object();
  object["summary"] = counts;
  return object.dump() + "\n";
}

}  // namespace varnok
