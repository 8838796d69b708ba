// What every host tool does the same way: the version it reports and how a
// command line it cannot use ends (a message on standard error, status 2).
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace nxtools {

// "--version" anywhere before a "--": prints the project version and, where
// a device is named (--device-root DIR or NX_DEVICE_ROOT), the engine and
// signature versions installed on it. Handled before the rest of the line is
// parsed, so that it answers whatever else is missing.
bool versionAsked(int argc, char** argv);
int printVersion(const char* tool, int argc, char** argv);

// Adds --version to the tool's help (the flag itself is answered by
// versionAsked/printVersion before parsing).
void addVersionFlag(CLI::App& app);

// CLI11's parse with the tools' exit status: -1 to go on, 0 after --help,
// 2 for a command line that cannot be used ("tool: cannot use the command
// line: why" on standard error).
int parse(const char* tool, CLI::App& app, int argc, char** argv);

}  // namespace nxtools
