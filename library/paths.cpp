#include "library/paths.h"

#include <algorithm>

#include "platform/platform.h"

namespace varnok {
namespace {

bool separator(char c) { return platform::isPathSeparator(c); }

std::size_t rootOf(std::string_view path) { return platform::rootLength(path.data(), path.size()); }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (name.empty()) return std::string(folder);
  std::string path(folder);
  // "M:" is the drive's current folder: a name in it follows with no separator ("M:song.m4a");
  // one would put it in the drive's root.
  const bool driveFolder = rootOf(folder) == folder.size() && folder.back() == ':';
  if (!separator(path.back()) && !driveFolder) path += platform::pathSeparator();
  path += name;
  return path;
}

std::string_view trimSeparators(std::string_view path) {
  // A root keeps its separator: "C:" is the drive's current folder, not its root "C:\".
  const std::size_t keep = std::max<std::size_t>(rootOf(path), 1);
  while (path.size() > keep && separator(path.back())) path.remove_suffix(1);
  return path;
}

std::string_view lastName(std::string_view path) {
  path = trimSeparators(path);
  const std::size_t root = rootOf(path);
  std::size_t start = path.size();
  while (start > root && !separator(path[start - 1])) --start;
  return path.substr(start);
}

std::string parentOf(std::string_view path) {
  path = trimSeparators(path);
  const std::size_t root = rootOf(path);
  std::size_t end = path.size();
  while (end > root && !separator(path[end - 1])) --end;
  if (end == 0) return ".";
  while (end > root && separator(path[end - 1])) --end;
  return std::string(path.substr(0, end));
}

std::string rootName(std::string_view path) {
  std::string_view root = path.substr(0, rootOf(path));
  while (!root.empty() && separator(root.back())) root.remove_suffix(1);
  if (root.size() >= 2 && root.back() == ':') return std::string(root.substr(root.size() - 2, 1));
  std::size_t start = root.size();
  while (start > 0 && !separator(root[start - 1])) --start;
  const std::string_view name = root.substr(start);
  return name == "?" || name == "." ? std::string{} : std::string(name);
}

bool hasMediaExtension(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {".m4a", ".m4p", ".m4b", ".mp4", ".m4v"};
  if (name.size() <= 4) return false;  // ".m4a" alone is a hidden file's name, not an extension
  const std::string_view tail = name.substr(name.size() - 4);
  for (const std::string_view extension : kExtensions) {
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i) same = same && lowerAscii(tail[i]) == extension[i];
    if (same) return true;
  }
  return false;
}

bool isWithin(std::string_view path, std::string_view folder) {
  folder = trimSeparators(folder);
  path = trimSeparators(path);
  if (path.substr(0, folder.size()) != folder) return false;
  if (path.size() == folder.size()) return true;
  // "/music" holds "/music/a" but not "/music2"; the root holds everything.
  return separator(folder.back()) || separator(path[folder.size()]);
}

}  // namespace varnok
