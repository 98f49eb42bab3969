// What an archive is made of: files and folders, each at its top level
// under a name of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kevra {

struct ArchiveInput {
    std::filesystem::path path;
    std::string name;  ///< its name inside the archive
    bool is_folder = false;
};

}  // namespace kevra
