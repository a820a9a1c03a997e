#include "cli/CommandTable.h"

#include <iostream>
#include <string>
#include <vector>

// keyvane-client: speaks the door-lock wire format to a keyvane server, or
// FIAS to its link, as the hotel's PMS would, or the HTTP API as a kiosk
// would, so that an installation can be checked by hand; and keeps the
// API's tokens. Its commands are the table of src/cli.
int main(int argc, char** argv) {
    return keyvane::RunClient(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                              std::cerr);
}
