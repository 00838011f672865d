// The per-user folders of the XDG Base Directory layout and the program's resource folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// The XDG base folder: `xdg_value` when it is set, non-empty and absolute, else `home` joined
// with `fallback` (".local/share" or ".config"); none when neither applies.
std::optional<std::filesystem::path> xdg_base_folder(const char* xdg_value, const char* home,
                                                     std::string_view fallback);

// The home folder: HOME, else the account's home folder in the password database.
std::optional<std::string> home_folder();

// XDG_DATA_HOME (or ~/.local/share) joined with the app identifier.
std::optional<std::filesystem::path> data_folder_for(std::string_view app_identifier);
// XDG_CONFIG_HOME (or ~/.config) joined with the app identifier.
std::optional<std::filesystem::path> config_folder_for(std::string_view app_identifier);

// The running program's own file, resolved.
std::optional<std::filesystem::path> program_path();

// The resource folder of a program installed at `program`: the folder
// <program's folder>/../lib/<program name> when it exists (the installed layout, and the build
// tree, where the web-process extension lives there too), else the program's own folder.
std::filesystem::path resource_folder_for(const std::filesystem::path& program);

}  // namespace platform
