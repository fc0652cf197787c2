#include "app/library_paths.h"

#include "platform/platform.h"

namespace varnok {
namespace {

bool separator(char c) { return platform::isPathSeparator(c); }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (name.empty()) return std::string(folder);
  std::string path(folder);
  if (!separator(path.back())) path += '/';
  path += name;
  return path;
}

std::string_view trimSeparators(std::string_view path) {
  while (path.size() > 1 && separator(path.back())) path.remove_suffix(1);
  return path;
}

std::string_view lastName(std::string_view path) {
  path = trimSeparators(path);
  std::size_t start = path.size();
  while (start > 0 && !separator(path[start - 1])) --start;
  return path.substr(start);
}

std::string parentOf(std::string_view path) {
  path = trimSeparators(path);
  std::size_t end = path.size();
  while (end > 0 && !separator(path[end - 1])) --end;
  if (end == 0) return ".";
  while (end > 1 && separator(path[end - 1])) --end;
  return std::string(path.substr(0, end));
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
