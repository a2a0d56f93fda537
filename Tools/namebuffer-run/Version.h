// What --version prints: the runner's version and the build settings of the module it boots.
#pragma once

#include <string>

namespace runner {

// Several lines, each ended by a line feed: the version, then the module's build settings, the
// compiler and the build type of this tree.
std::string VersionText();

}  // namespace runner
