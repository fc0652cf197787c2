// The platform's calls that take a plain function and a pointer for it, given a typed one:
// a callable (a lambda) for each entry, or a member function for a thread. Nothing of
// library/ casts a pointer to what it was.
#pragma once

#include <thread>
#include <type_traits>

#include "platform/platform.h"

namespace varnok {

// platform::listFolder(), with `each(name, kind)` for each entry.
template <class Each>
platform::Error listFolderEach(const char* path, Each& each) {
  return platform::listFolder(
      path,
      [](void* callable, const char* name, platform::EntryKind kind) {
        (*static_cast<Each*>(callable))(name, kind);
      },
      &each);
}

// platform::expandPath(), with `each(shown, full)` for each path that the pattern names.
template <class Each>
platform::Error expandPathEach(const char* path, Each& each) {
  return platform::expandPath(
      path,
      [](void* callable, const char* shown, const char* full) {
        (*static_cast<Each*>(callable))(shown, full);
      },
      &each);
}

// platform::startThread(), running `(object.*Run)()`.
template <auto Run, class T>
[[nodiscard]] bool startThreadRunning(std::thread& thread, T& object) {
  return platform::startThread(
      thread, [](void* argument) { (static_cast<T*>(argument)->*Run)(); }, &object);
}

}  // namespace varnok
