/*
 * Makes a unique directory with mkdtemp and removes it, with everything inside, in the destructor;
 * ReadFile and WriteFile read and replace whole files, such as those under it.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace keyvane::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "keyvane-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, hence the writable buffer of pattern.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // The trailing separator lets File simply append names.
    path_ = pattern + "/";
}

TempDir::~TempDir() {
    // Errors go into ec and are ignored, so the destructor never throws.
    std::error_code ec;
    // Tests may have taken write access away; give it back before removing.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A missing file yields an empty string rather than an error.
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream's state after writing decides the throw, so a failed open is reported too.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace keyvane::test
