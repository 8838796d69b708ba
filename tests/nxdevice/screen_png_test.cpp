// nxdevice screen --png against dialogs of the test's own process: the
// picture's size in every orientation and resolution, caption bars where the
// device places the dialog, bold labels, hidden controls, the message box
// and when it is gone, and pictures that cannot be written.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "ce/screen.h"
#include "testkit.h"

using namespace ce;

namespace {

struct Result {
  int code = -1;
  std::string out, err;
};

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Rgb {
  int r, g, b;
  int darkness() const { return 765 - r - g - b; }
};

// A decoded picture, read back the way any PNG reader would.
class Picture {
 public:
  explicit Picture(const std::string& file)
      : s_(cairo_image_surface_create_from_png(file.c_str()), &cairo_surface_destroy) {}
  bool ok() const { return cairo_surface_status(s_.get()) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s_.get()); }
  int height() const { return cairo_image_surface_get_height(s_.get()); }
  Rgb at(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(s_.get()) + y * cairo_image_surface_get_stride(s_.get());
    uint32_t p;
    std::memcpy(&p, row + x * 4, 4);
    return Rgb{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
  }
  // Summed darkness of a rectangle: how much ink is in it.
  long ink(const RECT& r) const {
    long sum = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) sum += at(x, y).darkness();
    return sum;
  }
  // Rows of a rectangle holding black text's ink (dark gray, not blue).
  int inkRows(const RECT& r) const {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        const Rgb p = at(x, y);
        if (p.r < 140 && std::abs(p.r - p.b) < 30 && std::abs(p.g - p.b) < 30) {
          ++n;
          break;
        }
      }
    return n;
  }
  // The rightmost column of a rectangle with a dark pixel (text), else -1.
  int inkRight(const RECT& r) const {
    for (int x = r.right - 1; x >= r.left; --x)
      for (int y = r.top; y < r.bottom; ++y)
        if (at(x, y).darkness() > 300) return x;
    return -1;
  }
  // Rows of column x, between top and bottom, where this picture differs
  // from `other`.
  int rowsDiffering(const Picture& other, int x, int top, int bottom) const {
    int n = 0;
    for (int y = top; y < bottom; ++y) {
      Rgb p = at(x, y), q = other.at(x, y);
      if (p.r != q.r || p.g != q.g || p.b != q.b) ++n;
    }
    return n;
  }

 private:
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> s_;
};

bool isBlue(Rgb p) { return p.b - p.r > 60 && p.r < 150; }
bool isLight(Rgb p) { return p.r > 180 && p.g > 180 && p.b > 180; }

INT_PTR quietProc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG ? TRUE : FALSE; }

// A dialog of this process, destroyed with the test.
struct Dialog {
  explicit Dialog(const CeDialogTemplate& t) : hwnd(CreateDialogIndirectParamW(nullptr, &t, nullptr, &quietProc, 0)) {
    EXPECT_NE(hwnd, nullptr) << GetLastError();
  }
  ~Dialog() {
    if (hwnd) DestroyWindow(hwnd);
  }
  HWND hwnd;
};

constexpr DWORD kCaptioned = WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME;

class ScreenPng : public ::testing::Test {
 protected:
  Result run(const std::string& args) const {
    std::string cmd = std::string(NX_BUILD_DIR) + "/bin/nxdevice --device-root " + shellQuote(dev.root()) + " " + args +
                      " 2>" + shellQuote(tmp.path() + "/err");
    Result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream e(tmp.path() + "/err");
    std::stringstream ss;
    ss << e.rdbuf();
    r.err = ss.str();
    return r;
  }
  // The screen drawn now, decoded.
  Picture draw(const std::string& name = "screen.png") const {
    const std::string file = tmp.path() + "/" + name;
    Result r = run("screen --png " + shellQuote(file));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("picture: " + file), std::string::npos) << r.out;
    Picture p(file);
    EXPECT_TRUE(p.ok()) << file;
    return p;
  }
  nxtest::TempDevice dev;
  nxtest::TempDir tmp;
};

struct Size {
  screen::Orientation orientation;
  int dpi, width, height;
};

}  // namespace

// The picture is the device's screen: its size follows orientation and DPI,
// and a captioned dialog's caption bar sits just above the place the device
// gave the dialog, where the home screen shows its light background.
TEST_F(ScreenPng, PictureHasTheScreensSizeAndTheCaptionBarAboveTheDialog) {
  const Size sizes[] = {
      {screen::Orientation::Portrait, 96, 240, 320},
      {screen::Orientation::Landscape, 96, 320, 240},
      {screen::Orientation::Portrait, 192, 480, 640},
      {screen::Orientation::Landscape, 192, 640, 480},
  };
  for (const auto& sz : sizes) {
    SCOPED_TRACE(std::to_string(sz.width) + "x" + std::to_string(sz.height));
    ASSERT_TRUE(screen::SetOrientation(sz.orientation));
    ASSERT_TRUE(screen::SetDpi(sz.dpi));
    const int s = sz.dpi / 96;
    Picture home = draw("home.png");
    EXPECT_EQ(home.width(), sz.width);
    EXPECT_EQ(home.height(), sz.height);

    CeDialogTemplate t{0, kCaptioned, 0, 20, 80, 200, 100, u"Test", nullptr, 0};
    Dialog d(t);
    Picture shown = draw();
    EXPECT_EQ(shown.width(), sz.width);
    EXPECT_EQ(shown.height(), sz.height);
    // The right part of the caption bar (the caption's text is at its left).
    const int x = 200 * s, y = 71 * s;
    EXPECT_TRUE(isLight(home.at(x, y)));
    EXPECT_TRUE(isBlue(shown.at(x, y))) << shown.at(x, y).r << "," << shown.at(x, y).g << "," << shown.at(x, y).b;
    // The dialog's body is white; below it the home screen goes on.
    const Rgb body = shown.at(120 * s, 130 * s);
    EXPECT_EQ(body.darkness(), 0);
    EXPECT_TRUE(isLight(shown.at(120 * s, 190 * s)));
    EXPECT_NE(shown.at(120 * s, 190 * s).darkness(), 0);
  }
}

// A caption that would reach into the navigation bar is kept below it, as the
// guard's landscape notification (client area at y 30) needs: the bar stays
// whole and the caption bar follows it.
TEST_F(ScreenPng, ACaptionIsKeptBelowTheNavigationBar) {
  ASSERT_TRUE(screen::SetOrientation(screen::Orientation::Landscape));
  const Picture home = draw("home.png");
  CeDialogTemplate t{0, kCaptioned, 0, 24, 30, 272, 150, u"Nyxel", nullptr, 0};
  Dialog d(t);
  const Picture shown = draw();
  for (int y = 0; y < 26; ++y) {
    const Rgb a = home.at(160, y), b = shown.at(160, y);
    EXPECT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << "navigation bar row " << y;
  }
  EXPECT_TRUE(isBlue(shown.at(250, 35))) << "the caption bar right below it";
  EXPECT_EQ(shown.at(250, 50).darkness(), 0) << "then the client area";
}

// A device that shows nothing gives the home screen, not an error.
TEST_F(ScreenPng, ADeviceShowingNothingIsTheHomeScreen) {
  const std::string file = tmp.path() + "/a.png";
  Result r = run("screen --png " + shellQuote(file));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "picture: " + file + " (240x320 portrait, 96 dpi; the home screen)\n");
  Picture a(file);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.width(), 240);
  ASSERT_EQ(a.height(), 320);
  EXPECT_TRUE(isBlue(a.at(120, 4))) << "the navigation bar";
  EXPECT_TRUE(isLight(a.at(120, 160))) << "the home screen";
  EXPECT_LT(a.at(40, 310).r, 80) << "the soft-key bar";
}

// Labels the dialog asks to be bold are drawn bold: the same text holds more
// ink and reaches further right than the same text in the normal weight.
TEST_F(ScreenPng, BoldLabelsAreDrawnBold) {
  const CeDialogItem items[] = {
      {CE_CLASS_STATIC, 0xFFFF, WS_CHILD | WS_VISIBLE, CE_DLGITEM_BOLD, 6, 10, 150, 16, u"Action Taken:"},
      {CE_CLASS_STATIC, 0xFFFF, WS_CHILD | WS_VISIBLE, 0, 6, 40, 150, 16, u"Action Taken:"},
  };
  CeDialogTemplate t{0, WS_POPUP | WS_VISIBLE, 0, 20, 60, 200, 80, u"Bold", items, 2};
  Dialog d(t);
  Picture p = draw();
  // Screen places: the dialog's client area at 20,60.
  const RECT bold{26, 70, 176, 86}, normal{26, 100, 176, 116};
  const long boldInk = p.ink(bold), normalInk = p.ink(normal);
  EXPECT_GT(normalInk, 0) << "the normal label is drawn at all";
  EXPECT_GT(boldInk, normalInk * 5 / 4);
  EXPECT_GT(p.inkRight(bold), p.inkRight(normal));
}

// A hidden control leaves its place blank, and shows once it is shown.
TEST_F(ScreenPng, HiddenControlsAreNotDrawn) {
  const CeDialogItem items[] = {
      {CE_CLASS_STATIC, 1001, WS_CHILD, 0, 10, 10, 180, 16, u"HIDDEN HIDDEN HIDDEN"},
      {CE_CLASS_EDIT, 1002, WS_CHILD, 0, 10, 40, 180, 18, u"hidden field"},
      {CE_CLASS_BUTTON, 1003, WS_CHILD, 0, 10, 70, 60, 20, u"Hidden"},
  };
  CeDialogTemplate t{0, WS_POPUP | WS_VISIBLE, 0, 20, 60, 200, 100, u"Hidden", items, 3};
  Dialog d(t);
  const RECT places[] = {{30, 70, 210, 86}, {30, 100, 210, 118}, {30, 130, 90, 150}};
  Picture hidden = draw("hidden.png");
  for (const auto& r : places) EXPECT_EQ(hidden.ink(r), 0) << r.top;
  for (int id : {1001, 1002, 1003}) ShowWindow(GetDlgItem(d.hwnd, id), SW_SHOW);
  Picture shown = draw("shown.png");
  for (const auto& r : places) EXPECT_GT(shown.ink(r), 0) << r.top;
}

// The last message box is on top, its text wrapped (a long text makes a
// taller box); once a window is shown after it, it has been answered.
TEST_F(ScreenPng, TheLastMessageBoxIsOnTopUntilTheScreenMovesOn) {
  const Picture home = draw("home.png");
  MessageBoxW(nullptr, u"Short.", u"Nyxel", MB_OK);
  const Picture shortBox = draw("short.png");
  const int shortRows = shortBox.rowsDiffering(home, 120, 26, 294);
  EXPECT_GT(shortRows, 60) << "caption, text and button";
  int blue = 0;
  for (int y = 26; y < 294; ++y) blue += isBlue(shortBox.at(200, y));
  EXPECT_GE(blue, 12) << "the box's caption bar";

  MessageBoxW(nullptr,
              u"The definitions could not be updated: the server did not answer. The update is tried again at the "
              u"next interval, or now from the update settings. Until then the definitions installed before keep "
              u"protecting the device; the update report tells what the server answered.",
              u"Nyxel", MB_OK | MB_ICONWARNING);
  const Picture longBox = draw("long.png");
  EXPECT_GT(longBox.rowsDiffering(home, 120, 26, 294), shortRows + 3 * 13) << "at least four more lines";
  const RECT text{40, 26, 232, 294};
  EXPECT_GE(longBox.inkRows(text), shortBox.inkRows(text) + 3 * 6) << "the text is wrapped, not cut";
  EXPECT_EQ(longBox.rowsDiffering(home, 4, 26, 294), 0) << "the box stays inside the screen's margins";

  // A small window shown after the box: the box was answered.
  CeDialogTemplate t{0, WS_POPUP | WS_VISIBLE, 0, 4, 30, 40, 20, u"", nullptr, 0};
  Dialog d(t);
  const Picture after = draw("after.png");
  EXPECT_EQ(after.rowsDiffering(home, 120, 60, 294), 0);
  EXPECT_GT(after.rowsDiffering(home, 20, 26, 60), 0) << "the window itself";
}

// A picture that cannot be written is an error that names it and why, and
// leaves nothing behind: no temporary file, no half picture.
TEST_F(ScreenPng, APictureThatCannotBeWrittenIsAnErrorAndLeavesNothing) {
  namespace fs = std::filesystem;
  const std::string folder = tmp.path() + "/pictures";
  fs::create_directories(folder + "/taken.png");
  { std::ofstream(folder + "/file") << "x"; }
  struct Case {
    std::string file, why;
  } cases[] = {
      {folder + "/missing/screen.png", "No such file or directory"},
      {folder + "/file/screen.png", "Not a directory"},
      {folder + "/taken.png", "Is a directory"},
  };
  for (const auto& c : cases) {
    Result r = run("screen --png " + shellQuote(c.file));
    EXPECT_EQ(r.code, 2) << c.file;
    EXPECT_EQ(r.err, "nxdevice: cannot write the picture " + c.file + ": " + c.why + "\n");
    EXPECT_EQ(r.out, "");
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"file", "taken.png"}));
  EXPECT_TRUE(fs::is_empty(folder + "/taken.png"));

  // A picture over an earlier one replaces it whole and is readable by all.
  ::umask(022);
  const std::string file = folder + "/screen.png";
  { std::ofstream(file) << "an older, longer file than a PNG header"; }
  EXPECT_EQ(run("screen --png " + shellQuote(file)).code, 0);
  EXPECT_TRUE(Picture(file).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0044, 0044u);

  // --png draws once; with a subcommand or --follow it is a usage error, and
  // nothing is done.
  for (const char* more : {" rotate", " --follow"}) {
    Result both = run("screen --png " + shellQuote(file) + more);
    EXPECT_EQ(both.code, 2) << more;
    EXPECT_EQ(both.err, "nxdevice: screen --png takes no subcommand and no --follow\n");
    EXPECT_EQ(both.out, "");
  }
  EXPECT_EQ(screen::Current().orientation, screen::Orientation::Portrait);
}
