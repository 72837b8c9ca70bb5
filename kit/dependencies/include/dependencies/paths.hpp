#pragma once
// Where the product keeps its files for this user.

#include <filesystem>

namespace dependencies {

/// `$XDG_DATA_HOME/kestrune-ambrel` (XDG_DATA_HOME: an absolute path, else
/// ~/.local/share). Not created here.
std::filesystem::path data_directory();

}  // namespace dependencies
