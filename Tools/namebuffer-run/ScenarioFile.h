// Scenario files: one JSON object whose keys stand for the options of the same names, dashes as
// underscores, so that a boot can be kept and shared as a file.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Tools/namebuffer-run/Settings.h"

namespace runner {

// Every key a scenario file may hold, in the order of the options they stand for.
const std::vector<std::string>& ScenarioFileKeys();

// Those keys, then every key of the objects inside them, by path: "hob_list[].length" (a HOB of
// smm_hob_list has the same), "pci[].power_state", "pci[].bars[].kind".
const std::vector<std::string>& ScenarioFileKeyPaths();

// The settings of the file at `path`: each value as the text its option takes, still to be
// checked by ApplySettings; what no option gives (HOBs one by one, the SMM configuration table's
// entries) is checked here. Throws BadValue, one line naming the file and the key path
// ("hob_list[2].length"), for a file that cannot be read, is not one JSON object, or holds an
// unknown key, a value of the wrong kind, a key twice in one object, values nested more than 16
// deep or a NUL byte anywhere. The files it names (timeline, image, qemu, module) are taken from
// the file's folder when relative.
GivenSettings ReadScenarioFile(const std::string& path);

// The same for `text`, the bytes of the file at `path` already in hand: the same cap on its size,
// checks and messages.
GivenSettings ScenarioFileSettings(std::string_view text, const std::string& path);

// The same for the contents of a file named `name`.
GivenSettings ScenarioSettings(const nlohmann::ordered_json& file, std::string_view name);

}  // namespace runner
