// What killed runs of --into leave: the hidden temporary file of a copy that was never given
// its name, ".NAME.varnok-tmp-PID-N" (PID the run's process, N its count of copies).
#pragma once

#include <cstdint>
#include <string_view>

namespace varnok {

// The process whose copy `name` is the temporary file of, when `name` has that exact form.
bool temporaryOwner(std::string_view name, std::uint32_t& process);

// True when `name` is a copy's temporary file whose run no longer runs: what a killed run left.
bool isLeftover(std::string_view name);

}  // namespace varnok
