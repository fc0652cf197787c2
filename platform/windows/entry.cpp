// The platform layer on Windows: the process entry. Windows gives the arguments as UTF-16;
// the tool takes them as UTF-8 (WTF-8 for a name with an unpaired surrogate), converted here
// and nowhere else.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/windows/layer.h"
#include "platform/windows/text.h"

int wmain(int argc, wchar_t** argv) {
  namespace text = varnok::platform::text;
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(text::toWtf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  return varnok::programMain(argc, pointers.data());
}
