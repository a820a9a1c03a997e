/*
 * The first of the two options found among the arguments wins, so "--version --help" prints the
 * version; argv[0] is skipped.
 */
#include "common/InfoOptions.h"

namespace keyvane {

bool AnswerInfoOption(int argc, const char* const* argv, std::string_view program,
                      std::string_view help, std::ostream& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            out << help;
            return true;
        }
        if (arg == "--version") {
            out << program << ' ' << KEYVANE_VERSION << '\n';
            return true;
        }
    }
    return false;
}

} // namespace keyvane
