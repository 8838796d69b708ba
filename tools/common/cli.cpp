#include "tools/common/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ce/ce.h"
#include "common/install_dir.h"
#include "common/report_log.h"

namespace nxtools {

bool versionAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--version") == 0) return true;
  }
  return false;
}

namespace {

// The device the line or the environment names; empty when none is named.
std::string namedDevice(int argc, char** argv) {
  static const char kOption[] = "--device-root";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], kOption) == 0 && i + 1 < argc) return argv[i + 1];
    if (std::strncmp(argv[i], kOption, sizeof kOption - 1) == 0 && argv[i][sizeof kOption - 1] == '=')
      return argv[i] + sizeof kOption;
  }
  const char* env = std::getenv("NX_DEVICE_ROOT");
  return env && *env ? env : "";
}

}  // namespace

int printVersion(const char* tool, int argc, char** argv) {
  std::printf("%s (Nyxel AntiVirus) %s\n", tool, NX_PROJECT_VERSION);
  const std::string root = namedDevice(argc, argv);
  if (root.empty()) return 0;
  if (!ce::AttachDevice(root)) {
    std::printf("device %s: none there\n", root.c_str());
    return 0;
  }
  ce::WCHAR install[ce::MAX_PATH];
  nx::ScanVersionInfo v;
  if (!nx::getInstallDirectory(install, ce::MAX_PATH) || !nx::readScanVersion(install, &v)) {
    std::printf("device %s: the product is not installed\n", root.c_str());
    return 0;
  }
  std::printf("device %s: engine %d.%02d, signatures of %04u-%02u-%02u %02u:%02u\n", root.c_str(), v.major, v.minor,
              v.database.wYear, v.database.wMonth, v.database.wDay, v.database.wHour, v.database.wMinute);
  return 0;
}

void addVersionFlag(CLI::App& app) {
  app.add_flag("--version")->description("print the version (and the engine's and signatures' on a named device) and exit");
}

int parse(const char* tool, CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return -1;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::fprintf(stderr, "%s: cannot use the command line: %s\n(%s --help lists the options)\n", tool, e.what(),
                 tool);
    return 2;
  }
}

}  // namespace nxtools
