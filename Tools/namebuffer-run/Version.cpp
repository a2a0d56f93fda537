// The version text from what CMake recorded when it configured the tree.
#include "Tools/namebuffer-run/Version.h"

#include <algorithm>
#include <string_view>

#include "BuildInfo.h"

namespace runner {

// Joins the build_info values into one string of labelled lines, with the module settings as a
// table whose values line up.
std::string VersionText() {
  namespace info = build_info;
  std::string text = "namebuffer-run " + std::string(info::kVersion) + "\n";
  text += "Build type     " + std::string(info::kBuildType.empty() ? "(none)" : info::kBuildType) +
          "\n";
  text += "Compiler       " + std::string(info::kCompiler);
  if (!info::kCompilerFlags.empty()) text += ", flags " + std::string(info::kCompilerFlags);
  text += "\nModule settings (the host build this runner boots; --module names a variant)\n";
  // Found before the first row is written: no name is longer, so the unsigned subtraction below
  // cannot wrap.
  size_t widest = 0;
  for (const auto& [name, value] : info::kModuleSettings) widest = std::max(widest, name.size());
  for (const auto& [name, value] : info::kModuleSettings) {
    // With a widest name of 10, a name of 4 gets 8 spaces, so its value starts 14 characters in,
    // as the others do.
    text += "  " + std::string(name) + std::string(widest - name.size() + 2, ' ') +
            std::string(value) + "\n";
  }
  // An empty list drops the whole line, where an empty build type still shows as "(none)".
  if (!info::kVariants.empty()) text += "Variants       " + std::string(info::kVariants) + "\n";
  return text;
}

}  // namespace runner
