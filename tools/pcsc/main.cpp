// zolm-pcsc: the PC/SC commands of zolm-host as a program of their own.
#include <iostream>
#include <string>
#include <vector>

#include "tools/host/pcsc_commands.h"
#include "zolm_version.h"

int main(int argc, char **argv) {
    // A code of zero or more means the arguments asked for the version, and that code is returned
    // as is; a negative code lets the run go on.
    if (int code = ZolmVersionAnswer(argc, argv, "zolm-pcsc"); code >= 0) return code;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << "Usage: zolm-pcsc COMMAND [OPTIONS]\n       zolm-pcsc --help | --version\n\nCommands:\n"
                  << zolm::host::PcscHelpText();
        // Help goes to standard output either way, but no command at all is a usage error (2),
        // while an explicit --help succeeds (0).
        return args.empty() ? 2 : 0;
    }
    return zolm::host::RunPcscCommand(args, std::cout, std::cerr);
}
