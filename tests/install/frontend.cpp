// A front end of the scanning API as someone outside this source tree
// writes it: <nyxel/avapi.h>, the CE layer's headers and libce.so, all from
// an installation (pkg-config nyxel-avapi or find_package(NyxelAvapi)).
//
//   frontend DEVICE_ROOT FILE   prints "FILE: THREAT FOUND" (exit 1) or
//                               "FILE: OK" (exit 0); 2 for anything else
#include <nyxel/avapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ce/ce.h"

namespace {

int fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "frontend: %s: %s\n", what, why.c_str());
  return 2;
}

// Setup records the parent folder it chose; the product folder lies below it.
std::u16string installDirectory() {
  std::u16string dir = u"\\Program Files\\Nyxel";
  ce::HKEY key = nullptr;
  if (ce::RegOpenKeyExW(ce::HKEY_LOCAL_MACHINE, u"Software\\Apps\\AntiVirus Nyxel", 0, ce::KEY_READ, &key) ==
      ce::ERROR_SUCCESS) {
    char16_t value[ce::MAX_PATH + 1] = {};
    ce::DWORD type = 0, cb = ce::MAX_PATH * sizeof(char16_t);
    if (ce::RegQueryValueExW(key, u"InstallDir", nullptr, &type, reinterpret_cast<ce::BYTE*>(value), &cb) ==
            ce::ERROR_SUCCESS &&
        type == ce::REG_SZ && value[0])
      dir = value;
    ce::RegCloseKey(key);
  }
  if (dir.back() != u'\\') dir += u'\\';
  return dir + u"Nyxel AntiVirus";
}

template <typename F>
F bind(ce::HMODULE module, const char16_t* name) {
  return reinterpret_cast<F>(ce::GetProcAddressW(module, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: frontend DEVICE_ROOT FILE\n");
    return 2;
  }
  if (!ce::AttachDevice(argv[1])) return fail(argv[1], "not a device");
  // Host files reach the device as "\Host\<absolute path>".
  ce::EnableHostMount(true);
  std::string host = argv[2];
  if (host.empty() || host[0] != '/') return fail(argv[2], "give an absolute path");
  std::u16string path = u"\\Host" + ce::utf8ToUtf16(host);
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';

  const std::u16string install = installDirectory();
  ce::HMODULE avapi = ce::LoadLibraryW((install + u"\\avapi.dll").c_str());
  if (!avapi) return fail("avapi.dll", "cannot load it from " + ce::utf16ToUtf8(install));
  auto init = bind<PFN_NxInitScan>(avapi, u"NxInitScan");
  auto deinit = bind<PFN_NxDeinitScan>(avapi, u"NxDeinitScan");
  auto open = bind<PFN_NxOpenFile>(avapi, u"NxOpenFile");
  auto scan = bind<PFN_NxScanFile>(avapi, u"NxScanFile");
  auto close = bind<PFN_NxCloseFile>(avapi, u"NxCloseFile");
  if (!init || !deinit || !open || !scan || !close) return fail("avapi.dll", "lacks the scanning exports");

  const std::u16string temp = u"\\Temp";
  ce::CreateDirectoryW(temp.c_str(), nullptr);
  NxScanOptions o{};
  o.size = NX_OPTIONS_SIZE;
  o.maxDepth = 5;
  o.scanArchives = 1;
  o.categories = NX_CATEGORY_ALL;
  std::memcpy(o.installDir, install.c_str(), install.size() * sizeof(NxWChar));
  std::memcpy(o.tempDir, temp.c_str(), temp.size() * sizeof(NxWChar));
  NxSession session = nullptr;
  if (init(&o, &session) != NX_TRUE) return fail("NxInitScan", "the engine did not start");

  int status = 2;
  NxFileHandle file = nullptr;
  if (open(session, path.c_str(), &file) == NX_TRUE) {
    ScanReport report{};
    const int32_t rc = scan(file, &report);
    if (rc == NX_RESULT_THREAT) {
      std::printf("%s: %s FOUND\n", argv[2], ce::utf16ToUtf8(std::u16string(report.threat)).c_str());
      status = 1;
    } else if (rc == NX_RESULT_CLEAN) {
      std::printf("%s: OK\n", argv[2]);
      status = 0;
    } else {
      std::fprintf(stderr, "frontend: %s: scan answered %d\n", argv[2], static_cast<int>(rc));
    }
    close(&file, 0);
  } else {
    std::fprintf(stderr, "frontend: %s: the engine cannot open it\n", argv[2]);
  }
  deinit(session);
  ce::FreeLibrary(avapi);
  return status;
}
