// Paths as a library run handles them: byte strings with the platform's separators.
#pragma once

#include <string>
#include <string_view>

namespace varnok {

// `folder` and `name` with one separator between them (the platform's, pathSeparator()), none
// where `folder` ends in one; either may be empty.
std::string joinPath(std::string_view folder, std::string_view name);

// The path without its trailing separators (a lone "/" stays).
std::string_view trimSeparators(std::string_view path);

// The last name of the path ("b.m4a" of "a/b.m4a", "a" of "a/"), and the folder it is in
// ("a" of "a/b.m4a", "." of "b.m4a", "/" of "/b.m4a"). A root is never cut: it is its own
// parent, and its last name is empty ("C:\" is the parent of "C:\x" on Windows).
std::string_view lastName(std::string_view path);
std::string parentOf(std::string_view path);

// The name that a root gives the folder it is: the drive's letter ("M" of "M:\" and of
// "\\?\M:\"), the share's name ("music" of "\\nas\music\"); empty for "/" and for a path
// that is no root.
std::string rootName(std::string_view path);

// True for names ending in .m4a, .m4p, .m4b, .mp4 or .m4v in any letter case.
bool hasMediaExtension(std::string_view name);

// True when `path` is `folder` or lies below it; both absolute and canonical.
bool isWithin(std::string_view path, std::string_view folder);

}  // namespace varnok
