// zolm-host: a command-line host for provider plug-ins. Loads a plug-in by path, gives it a host
// table over folders, and runs one cp_* function; also manages the shared data block.
#include <iostream>

#include "tools/host/commands.h"
#include "tools/host/pcsc_commands.h"
#include "zolm_version.h"

namespace zolm::host {

// Being a function-local static, the vector is built on its first call, so it already exists when
// any other file's namespace-scope object adds to it before main runs.
std::vector<Command> &Commands() {
    static std::vector<Command> commands;
    return commands;
}

std::vector<OptionSpec> &Options() {
    // Starts with --help alone, which main checks itself before looking up any command.
    static std::vector<OptionSpec> options = {{"help", nullptr, "this text"}};
    return options;
}

namespace {

void PrintHelp() {
    std::cout << "Usage: zolm-host COMMAND [OPTIONS]\n\n"
                 "Runs one function of a provider plug-in over key media that are folders: the plug-in's\n"
                 "files are real files there. Prints results on standard output and the plug-in's error\n"
                 "text as \"error: TEXT\" on standard error.\n"
                 "Exit status: 0 success, 1 the plug-in returned an error text, 2 a usage error or a\n"
                 "plug-in that cannot be loaded.\n\nCommands:\n";
    for (const auto &c : Commands()) {
        std::cout << "  " << c.name;
        // Dereferences the first character, so a synopsis must never be null; an empty one ("" for
        // info and init) just omits the separating space.
        if (*c.synopsis) std::cout << " " << c.synopsis;
        std::cout << "\n      " << c.help << "\n";
    }
    std::cout << "\nOptions:\n";
    constexpr size_t kColumn = 30;  // where the help texts start, after two spaces of indent
    for (const auto &o : Options()) {
        // A null value marks a flag without an argument, such as --yes.
        std::string left = std::string("--") + o.name + (o.value ? std::string(" ") + o.value : "");
        // Pads to column 30 after the two-space indent, e.g. "--plugin PATH" has 13 characters and
        // gets 17 spaces; a left part of 30 or more characters gets just one space.
        std::cout << "  " << left << std::string(left.size() < kColumn ? kColumn - left.size() : 1, ' ');
        // A help text of several lines keeps its column.
        for (const char *c = o.help; *c != 0; ++c) {
            std::cout << *c;
            // After each line break, 32 spaces (the indent plus kColumn) keep the following line
            // under the help column.
            if (*c == '\n') std::cout << std::string(kColumn + 2, ' ');
        }
        std::cout << "\n";
    }
    // --version is printed by hand because ZolmVersionAnswer handles it, not the option table;
    // "--version" has 9 characters, hence kColumn - 9.
    std::cout << "  --version" << std::string(kColumn - 9, ' ') << "the program's version (as the only argument)\n";
    std::cout << "\nSmart-card commands:\n" << PcscHelpText();
    std::cout << "\nEnvironment:\n"
                 "  ZOLM_PLUGIN             the plug-in when --plugin is not given\n"
                 "  ZOLM_SHARED_DATA_NAME   the shared data block's name instead of /zolm_shared_data\n"
                 "                          (for tests that must not share one block; plug-ins read it too)\n";
}

}  // namespace
}  // namespace zolm::host

int main(int argc, char **argv) {
    // A non-negative result is the exit status of a version answer; a negative one means go on.
    if (int code = ZolmVersionAnswer(argc, argv, "zolm-host"); code >= 0) return code;
    using namespace zolm::host;
    // The smart-card commands parse their own arguments (hex APDUs).
    if (argc > 1 && IsPcscCommand(argv[1]))
        return RunPcscCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    try {
        CommandLine line = CommandLine::Parse(argc, argv, Options());
        // Both "--help" and the command word "help" print the text and exit 0, whatever else is
        // given.
        if (line.Has("help") || line.Command() == "help") {
            PrintHelp();
            return kExitOk;
        }
        if (line.Command().empty()) throw UsageError("no command given");
        // The first entry whose name matches runs, and its return value becomes the exit status.
        for (const auto &c : Commands())
            if (line.Command() == c.name) return c.run(line);
        throw UsageError("unknown command " + line.Command());
    } catch (const UsageError &e) {
        std::cerr << "zolm-host: " << e.what() << " (see zolm-host --help)\n";
        return kExitUsage;
    } catch (const std::exception &e) {
        std::cerr << "zolm-host: " << e.what() << "\n";
        return kExitUsage;
    }
}
