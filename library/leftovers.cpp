#include "library/leftovers.h"

#include "platform/platform.h"

namespace varnok {

bool temporaryOwner(std::string_view name, std::uint32_t& process) {
  constexpr std::string_view kMark = ".varnok-tmp-";
  const std::size_t mark = name.rfind(kMark);
  if (name.size() < 2 || name[0] != '.' || mark == std::string_view::npos || mark == 0) {
    return false;
  }
  const std::string_view numbers = name.substr(mark + kMark.size());
  const std::size_t dash = numbers.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == numbers.size()) return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const char c = numbers[i];
    if (i == dash) continue;
    if (c < '0' || c > '9') return false;
    if (i < dash) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xFFFFFFFFu) return false;
    }
  }
  process = static_cast<std::uint32_t>(value);
  return true;
}

bool isLeftover(std::string_view name) {
  std::uint32_t process = 0;
  // A run under way (this one, say) still writes it.
  return temporaryOwner(name, process) && !platform::processMayRun(process);
}

}  // namespace varnok
