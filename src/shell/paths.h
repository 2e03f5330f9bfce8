// Where the program keeps its files on this desktop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrova {

// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>; none when
// neither can be resolved (set-up then uses the current folder).
std::optional<std::filesystem::path> app_data_dir(const std::string& identifier);

}  // namespace kestrova
