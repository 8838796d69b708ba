// nxdevice screen --png: the handset's screen in the look of Windows Mobile 5
// (navigation bar on top, soft-key bar below, popups with a caption bar),
// drawn with cairo from the live window table and the screen journal.
#include "screen_png.h"

#include <cairo.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ce/ce.h"
#include "ce/time.h"

namespace nxdevice {
namespace {

using Json = nlohmann::json;

// DejaVu Sans Condensed is the Debian font nearest to the handset's Tahoma in
// width: in DejaVu Sans the guard's bold "Action Taken:" overflows its label.
// fontconfig falls back to another sans face where it is missing.
constexpr const char* kFamily = "DejaVu Sans Condensed";

struct Rgb {
  double r, g, b;
};
constexpr Rgb rgb(unsigned v) { return Rgb{((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0}; }

// The handset's default blue scheme.
constexpr Rgb kBarTop = rgb(0x3D77D6), kBarBottom = rgb(0x0F3C8C);
constexpr Rgb kSoftTop = rgb(0x34496E), kSoftBottom = rgb(0x101D38);
constexpr Rgb kHomeTop = rgb(0xEEF3FB), kHomeBottom = rgb(0xC3D3EC);
constexpr Rgb kCaptionTop = rgb(0x4A82DC), kCaptionBottom = rgb(0x1C4EA6);
constexpr Rgb kFrame = rgb(0x2B4A80), kBody = rgb(0xFFFFFF), kInk = rgb(0x000000), kGrayInk = rgb(0x8C8C8C);
constexpr Rgb kWhite = rgb(0xFFFFFF), kEditLine = rgb(0x7F9DB9), kButtonLine = rgb(0x3C3C3C);
constexpr Rgb kButtonTop = rgb(0xFBFBFB), kButtonBottom = rgb(0xD8DCE4), kTodayInk = rgb(0x0B2E6E);

struct Box {
  double x, y, w, h;
  double right() const { return x + w; }
  double bottom() const { return y + h; }
};

Box boxOf(const ce::RECT& r, double dx = 0, double dy = 0) {
  return Box{r.left + dx, r.top + dy, static_cast<double>(r.right - r.left), static_cast<double>(r.bottom - r.top)};
}

// Sizes of the handset's own bars and boxes are those of a 96 DPI screen,
// scaled as the device scales its dialogs.
struct Frame {
  explicit Frame(const ce::screen::Metrics& m) : s(m.dpi > 0 ? m.dpi / 96.0 : 1.0), w(m.width), h(m.height) {}
  double px(double v) const { return std::round(v * s); }
  double s;
  int w, h;
  double titleH() const { return px(26); }
  double softH() const { return px(26); }
  double captionH() const { return px(18); }
  double textCell() const { return px(13); }  // the system font's cell: 8 pt Tahoma
};

void fill(cairo_t* cr, const Box& b, Rgb c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_rectangle(cr, b.x, b.y, b.w, b.h);
  cairo_fill(cr);
}

void gradient(cairo_t* cr, const Box& b, Rgb top, Rgb bottom) {
  cairo_pattern_t* p = cairo_pattern_create_linear(0, b.y, 0, b.bottom());
  cairo_pattern_add_color_stop_rgb(p, 0, top.r, top.g, top.b);
  cairo_pattern_add_color_stop_rgb(p, 1, bottom.r, bottom.g, bottom.b);
  cairo_set_source(cr, p);
  cairo_rectangle(cr, b.x, b.y, b.w, b.h);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

// A line of `width` pixels just inside the box's edge.
void outline(cairo_t* cr, const Box& b, Rgb c, double width) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_set_line_width(cr, width);
  cairo_rectangle(cr, b.x + width / 2, b.y + width / 2, b.w - width, b.h - width);
  cairo_stroke(cr);
}

// ---- Text ------------------------------------------------------------------

struct Font {
  bool bold = false;
  double cell = 13;  // pixels from the top of the tallest glyph to the bottom of the lowest
};

// A Windows font height: positive is the cell, negative the em.
Font fontOf(const ce::screen::Control& c, const Frame& f) {
  Font font{c.weight >= 700, f.textCell()};
  if (c.height > 0) font.cell = c.height;
  if (c.height < 0) font.cell = -c.height * 1.164;  // DejaVu's ascent + descent per em
  return font;
}

struct TextMetrics {
  double ascent, lineH;
};

TextMetrics useFont(cairo_t* cr, const Font& font) {
  cairo_select_font_face(cr, kFamily, CAIRO_FONT_SLANT_NORMAL,
                         font.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  // Measured large: hinted metrics are whole pixels, which would make the
  // extents of a 1-pixel font meaningless.
  constexpr double kProbe = 1000;
  cairo_set_font_size(cr, kProbe);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  const double unit = fe.ascent + fe.descent > 0 ? (fe.ascent + fe.descent) / kProbe : 1.0;
  const double em = font.cell / unit;
  cairo_set_font_size(cr, em);
  return TextMetrics{fe.ascent / kProbe * em, font.cell};
}

double advance(cairo_t* cr, const std::string& s) {
  cairo_text_extents_t te;
  cairo_text_extents(cr, s.c_str(), &te);
  return te.x_advance;
}

// Where the code point at byte `i` of UTF-8 text ends.
size_t nextChar(const std::string& s, size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// The longest head of `word` that fits in `width`, ending after a backslash
// where one allows it (paths then break at their folders); at least one
// character, so every line makes progress.
size_t fittingHead(cairo_t* cr, const std::string& word, double width) {
  size_t fit = nextChar(word, 0), lastSlash = 0;
  for (size_t i = fit; i < word.size();) {
    const size_t n = nextChar(word, i);
    if (advance(cr, word.substr(0, n)) > width) break;
    fit = n;
    if (word[i] == '\\' && n < word.size()) lastSlash = n;
    i = n;
  }
  if (fit < word.size() && lastSlash > 0 && lastSlash > fit / 2) return lastSlash;
  return fit;
}

// The lines a static or multi-line control shows: its own line ends, then
// words wrapped at the width; a word wider than the width is broken.
std::vector<std::string> wrapLines(cairo_t* cr, const std::string& text, double width, bool wrap) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string para = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    para.erase(std::remove(para.begin(), para.end(), '\r'), para.end());
    if (!wrap) {
      lines.push_back(para);
    } else {
      std::string line;
      size_t at = 0;
      bool any = false;
      while (at <= para.size()) {
        size_t sp = para.find(' ', at);
        std::string word = para.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
        at = sp == std::string::npos ? para.size() + 1 : sp + 1;
        if (word.empty() && sp != std::string::npos) continue;
        std::string joined = line.empty() ? word : line + " " + word;
        if (advance(cr, joined) <= width) {
          line = joined;
          continue;
        }
        if (!line.empty()) {
          lines.push_back(line);
          any = true;
        }
        while (!word.empty() && advance(cr, word) > width) {
          const size_t head = fittingHead(cr, word, width);
          lines.push_back(word.substr(0, head));
          any = true;
          word.erase(0, head);
        }
        line = word;
      }
      if (!line.empty() || !any) lines.push_back(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// `line` cut so that it and an ellipsis fit in `width`.
std::string withEllipsis(cairo_t* cr, std::string line, double width) {
  static const std::string kDots = "\xE2\x80\xA6";
  while (!line.empty() && advance(cr, line + kDots) > width) {
    size_t i = line.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) --i;
    line.erase(i);
  }
  return line + kDots;
}

enum class Align { Left, Center, Right };

// Text inside a box, clipped to it. Only whole lines are shown; when some do
// not fit, the last one shown ends in an ellipsis, so a person sees that the
// text goes on. A box lower than one line still shows its first line, cut.
void drawText(cairo_t* cr, const std::string& text, const Box& b, const Font& font, Rgb ink, Align align, bool wrap,
              bool middle) {
  if (text.empty() || b.w <= 0 || b.h <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, b.x, b.y, b.w, b.h);
  cairo_clip(cr);
  const TextMetrics tm = useFont(cr, font);
  std::vector<std::string> lines = wrapLines(cr, text, b.w, wrap);
  size_t room = std::max<size_t>(1, static_cast<size_t>(std::floor((b.h + 0.5) / tm.lineH)));
  if (lines.size() > room) {
    lines.resize(room);
    lines.back() = withEllipsis(cr, lines.back(), b.w);
  }
  for (auto& l : lines)
    if (advance(cr, l) > b.w) l = withEllipsis(cr, l, b.w);
  double y = b.y;
  if (middle) y += std::max(0.0, std::floor((b.h - tm.lineH * static_cast<double>(lines.size())) / 2));
  cairo_set_source_rgb(cr, ink.r, ink.g, ink.b);
  for (const auto& l : lines) {
    const double wdt = advance(cr, l);
    double x = b.x;
    if (align == Align::Center) x += std::floor((b.w - wdt) / 2);
    if (align == Align::Right) x += b.w - wdt;
    cairo_move_to(cr, x, y + std::round(tm.ascent));
    cairo_show_text(cr, l.c_str());
    y += tm.lineH;
  }
  cairo_restore(cr);
}

// A button's text as drawn: "&Ok" shows "Ok" ("&&" is a real ampersand).
std::string withoutMnemonics(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&' && i + 1 < s.size())
      ++i;
    else if (s[i] == '&')
      continue;
    out += s[i];
  }
  return out;
}

// ---- The handset's own parts ---------------------------------------------------

void drawFlag(cairo_t* cr, double x, double y, double size) {
  const double q = std::floor(size / 2) - 1;
  const Rgb colours[4] = {rgb(0xF25022), rgb(0x7FBA00), rgb(0x00A4EF), rgb(0xFFB900)};
  for (int i = 0; i < 4; ++i) fill(cr, Box{x + (i % 2) * (q + 2), y + (i / 2) * (q + 2), q, q}, colours[i]);
}

void drawTitleBar(cairo_t* cr, const Frame& f, const std::string& title, const std::string& clock) {
  const Box bar{0, 0, static_cast<double>(f.w), f.titleH()};
  gradient(cr, bar, kBarTop, kBarBottom);
  const double flag = f.px(14);
  drawFlag(cr, f.px(5), std::floor((bar.h - flag) / 2), flag);
  const Font font{true, f.px(14)};
  double clockW = 0;
  if (!clock.empty()) {
    cairo_save(cr);
    useFont(cr, Font{false, f.px(13)});
    clockW = advance(cr, clock) + f.px(6);
    cairo_restore(cr);
    drawText(cr, clock, Box{bar.w - clockW, 0, clockW - f.px(5), bar.h}, Font{false, f.px(13)}, kWhite, Align::Right,
             false, true);
  }
  const double left = f.px(5) + flag + f.px(6);
  drawText(cr, title, Box{left, 0, bar.w - left - clockW - f.px(4), bar.h}, font, kWhite, Align::Left, false, true);
}

void drawSoftKeyBar(cairo_t* cr, const Frame& f) {
  const Box bar{0, f.h - f.softH(), static_cast<double>(f.w), f.softH()};
  if (bar.y < f.titleH()) return;  // no room on so small a screen
  gradient(cr, bar, kSoftTop, kSoftBottom);
  // The input panel's keyboard button in the middle.
  const double kw = f.px(22), kh = f.px(13);
  const Box key{std::floor((bar.w - kw) / 2), bar.y + std::floor((bar.h - kh) / 2), kw, kh};
  outline(cr, key, kWhite, std::max(1.0, f.px(1)));
  const double cellW = (kw - f.px(4)) / 5, cellH = (kh - f.px(4)) / 3;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 5; ++col) {
      if (row == 2 && (col == 0 || col == 4)) continue;
      fill(cr, Box{key.x + f.px(2) + col * cellW + 0.5, key.y + f.px(2) + row * cellH + 0.5, cellW - 1, cellH - 1},
           kWhite);
    }
}

void drawHome(cairo_t* cr, const Frame& f, const std::string& date) {
  gradient(cr, Box{0, f.titleH(), static_cast<double>(f.w), f.h - f.titleH()}, kHomeTop, kHomeBottom);
  if (date.empty()) return;
  const Box row{f.px(8), f.titleH() + f.px(6), f.w - f.px(16), f.px(20)};
  drawText(cr, date, row, Font{true, f.px(13)}, kTodayInk, Align::Left, false, true);
  fill(cr, Box{row.x, row.bottom() + f.px(1), row.w, std::max(1.0, f.px(1))}, kTodayInk);
}

// ---- Windows ---------------------------------------------------------------

uint32_t styleOf(const ScreenScene& scene, ce::HWND h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  for (const auto& [hwnd, style] : scene.styles)
    if (hwnd == v) return style;
  return 0;
}

void drawControl(cairo_t* cr, const Frame& f, const ScreenScene& scene, const ce::screen::Control& c, double dx,
                 double dy) {
  const Box b = boxOf(c.rect, dx, dy);
  const uint32_t style = styleOf(scene, c.hwnd);
  const std::string text = ce::utf16ToUtf8(c.text);
  const Font font = fontOf(c, f);
  const Rgb ink = style & ce::WS_DISABLED ? kGrayInk : kInk;
  const std::string kind = c.kind ? c.kind : "";
  const double line = std::max(1.0, f.px(1));
  if (kind == "edit") {
    fill(cr, b, kBody);
    outline(cr, b, kEditLine, line);
    const double pad = f.px(3);
    const bool multi = (style & ce::ES_MULTILINE) != 0;
    drawText(cr, text, Box{b.x + pad, b.y + line, b.w - 2 * pad, b.h - 2 * line}, font, ink, Align::Left, multi,
             !multi);
  } else if (kind == "button") {
    gradient(cr, b, kButtonTop, kButtonBottom);
    outline(cr, b, kButtonLine, line);
    // The default push button, which Enter presses, has a second ring.
    if ((style & 0xF) == ce::BS_DEFPUSHBUTTON)
      outline(cr, Box{b.x + line, b.y + line, b.w - 2 * line, b.h - 2 * line}, kCaptionBottom, line);
    const double pad = f.px(3);
    drawText(cr, withoutMnemonics(text), Box{b.x + pad, b.y, b.w - 2 * pad, b.h}, font, ink, Align::Center, false,
             true);
  } else {
    const uint32_t a = style & 0x3;
    const Align align = a == ce::SS_CENTER ? Align::Center : a == ce::SS_RIGHT ? Align::Right : Align::Left;
    drawText(cr, text, b, font, ink, align, true, false);
  }
}

// A window with a caption is kept below the navigation bar, as the handset's
// window manager keeps it: its caption bar sits above its client area, and
// the device gives the client area's place.
double shiftBelowTitle(const Frame& f, const ce::screen::Window& w, bool caption) {
  const double top = w.rect.top - (caption ? f.captionH() : 0);
  return top < f.titleH() && (caption || w.rect.top > 0) ? f.titleH() - top : 0;
}

void drawWindow(cairo_t* cr, const Frame& f, const ScreenScene& scene, const ce::screen::Window& w) {
  const uint32_t style = styleOf(scene, w.hwnd);
  const bool caption = (style & ce::WS_CAPTION) == ce::WS_CAPTION;
  const double dy = shiftBelowTitle(f, w, caption);
  const Box body = boxOf(w.rect, 0, dy);
  const double line = std::max(1.0, f.px(1));
  const Box whole{body.x - line, body.y - (caption ? f.captionH() : line), body.w + 2 * line,
                  body.h + line + (caption ? f.captionH() : line)};
  // A popup casts a shadow; a window as big as the screen has nowhere to cast it.
  if (body.w < f.w) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0.25);
    cairo_rectangle(cr, whole.x + f.px(3), whole.y + f.px(3), whole.w, whole.h);
    cairo_fill(cr);
  }
  fill(cr, body, kBody);
  if (caption) {
    const Box bar{whole.x, whole.y, whole.w, f.captionH()};
    gradient(cr, bar, kCaptionTop, kCaptionBottom);
    drawText(cr, ce::utf16ToUtf8(w.caption), Box{bar.x + f.px(5), bar.y, bar.w - f.px(10), bar.h}, Font{true, f.px(13)},
             kWhite, Align::Left, false, true);
  }
  outline(cr, whole, kFrame, line);
  cairo_save(cr);
  cairo_rectangle(cr, body.x, body.y, body.w, body.h);
  cairo_clip(cr);
  for (const auto& c : w.controls)
    if (c.visible) drawControl(cr, f, scene, c, body.x, body.y);
  cairo_restore(cr);
}

// ---- Message boxes -------------------------------------------------------------

std::vector<std::string> buttonTexts(const std::string& kind) {
  if (kind == "okcancel") return {"OK", "Cancel"};
  if (kind == "abortretryignore") return {"Abort", "Retry", "Ignore"};
  if (kind == "yesnocancel") return {"Yes", "No", "Cancel"};
  if (kind == "yesno") return {"Yes", "No"};
  if (kind == "retrycancel") return {"Retry", "Cancel"};
  return {"OK"};
}

void drawIcon(cairo_t* cr, const Frame& f, const std::string& icon, double x, double y, double size) {
  Rgb c = rgb(0x2A6BD1);
  std::string mark = "i";
  if (icon == "warning") c = rgb(0xE8A317), mark = "!";
  if (icon == "error") c = rgb(0xD42A2A), mark = "\xC3\x97";  // a cross
  if (icon == "question") mark = "?";
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_arc(cr, x + size / 2, y + size / 2, size / 2, 0, 2 * M_PI);
  cairo_fill(cr);
  drawText(cr, mark, Box{x, y, size, size}, Font{true, f.px(17)}, kWhite, Align::Center, false, true);
}

void drawMessageBox(cairo_t* cr, const Frame& f, const ShownMessageBox& m) {
  const double pad = f.px(8), line = std::max(1.0, f.px(1));
  const double bw = std::min(f.w - f.px(16), f.px(224));
  const double icon = m.icon.empty() ? 0 : f.px(24);
  const double textW = bw - 2 * pad - (icon > 0 ? icon + pad : 0);
  const Font font{false, f.textCell()};
  const double btnH = f.px(22), btnW = f.px(60), gap = f.px(6);
  const double workTop = f.titleH(), workH = f.h - f.titleH() - f.softH();

  cairo_save(cr);
  const TextMetrics tm = useFont(cr, font);
  const size_t lines = wrapLines(cr, m.text, textW, true).size();
  cairo_restore(cr);
  const double maxTextH = std::max(tm.lineH, workH - f.captionH() - btnH - 3 * pad);
  const double textH = std::min(maxTextH, std::max(icon, tm.lineH * static_cast<double>(lines)));
  const double bh = f.captionH() + pad + textH + pad + btnH + pad;
  const Box box{std::floor((f.w - bw) / 2), workTop + std::max(0.0, std::floor((workH - bh) / 2)), bw, bh};

  cairo_set_source_rgba(cr, 0, 0, 0, 0.3);
  cairo_rectangle(cr, box.x + f.px(3), box.y + f.px(3), box.w, box.h);
  cairo_fill(cr);
  fill(cr, box, kBody);
  const Box bar{box.x, box.y, box.w, f.captionH()};
  gradient(cr, bar, kCaptionTop, kCaptionBottom);
  drawText(cr, m.caption, Box{bar.x + f.px(5), bar.y, bar.w - f.px(10), bar.h}, Font{true, f.px(13)}, kWhite,
           Align::Left, false, true);
  outline(cr, box, kFrame, line);

  const double top = bar.bottom() + pad;
  double textX = box.x + pad;
  if (icon > 0) {
    drawIcon(cr, f, m.icon, textX, top, icon);
    textX += icon + pad;
  }
  drawText(cr, m.text, Box{textX, top, textW, textH}, font, kInk, Align::Left, true, false);

  const auto texts = buttonTexts(m.buttons);
  const double rowW = static_cast<double>(texts.size()) * btnW + static_cast<double>(texts.size() - 1) * gap;
  double x = box.x + std::floor((box.w - rowW) / 2);
  const double y = box.bottom() - pad - btnH;
  for (size_t i = 0; i < texts.size(); ++i, x += btnW + gap) {
    const Box b{x, y, btnW, btnH};
    gradient(cr, b, kButtonTop, kButtonBottom);
    outline(cr, b, kButtonLine, line);
    if (i == 0) outline(cr, Box{b.x + line, b.y + line, b.w - 2 * line, b.h - 2 * line}, kCaptionBottom, line);
    drawText(cr, texts[i], b, font, kInk, Align::Center, false, true);
  }
}

// ---- Writing -------------------------------------------------------------------

struct Sink {
  int fd = -1;
  int err = 0;
};

cairo_status_t sinkWrite(void* closure, const unsigned char* data, unsigned int length) {
  auto* s = static_cast<Sink*>(closure);
  while (length > 0) {
    const ssize_t n = ::write(s->fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->err = n < 0 ? errno : EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

void drawScene(cairo_t* cr, const ScreenScene& scene) {
  const Frame f(scene.metrics);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
  // Glyphs fitted to the pixel grid: text of 11 pixels stays sharp, as the
  // handset's own font rendering keeps it.
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_FULL);
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_ON);
  cairo_set_font_options(cr, fo);
  cairo_font_options_destroy(fo);
  drawHome(cr, f, scene.windows.empty() ? scene.date : std::string());
  drawSoftKeyBar(cr, f);
  // The bottom of the stack first; ScreenScene keeps the topmost first.
  for (auto it = scene.windows.rbegin(); it != scene.windows.rend(); ++it) drawWindow(cr, f, scene, *it);
  std::string title = "Start";
  for (const auto& w : scene.windows)
    if (!w.caption.empty()) {
      title = ce::utf16ToUtf8(w.caption);
      break;
    }
  // The bar is drawn over the windows: nothing covers it on the handset.
  drawTitleBar(cr, f, title, scene.clock);
  if (scene.messageBox) drawMessageBox(cr, f, *scene.messageBox);
}

std::string field(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ScreenScene currentScene() {
  ScreenScene scene;
  scene.metrics = ce::screen::Current();
  scene.windows = ce::screen::TopLevelWindows(true);
  for (const auto& w : scene.windows) {
    scene.styles.emplace_back(reinterpret_cast<uintptr_t>(w.hwnd),
                              static_cast<uint32_t>(ce::GetWindowLongW(w.hwnd, ce::GWL_STYLE)));
    for (const auto& c : w.controls)
      scene.styles.emplace_back(reinterpret_cast<uintptr_t>(c.hwnd),
                                static_cast<uint32_t>(ce::GetWindowLongW(c.hwnd, ce::GWL_STYLE)));
  }
  uint64_t next = 0, skipped = 0;
  for (const auto& l : ce::screen::ReadJournal(0, &next, &skipped)) {
    const Json j = Json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    const std::string ev = field(j, "event");
    if (ev == "msgbox") {
      scene.messageBox = ShownMessageBox{field(j, "caption"), field(j, "text"), field(j, "buttons"), field(j, "icon")};
    } else if (ev == "show" || ev == "hide" || ev == "change" || ev == "destroy") {
      scene.messageBox.reset();
    }
  }
  ce::SYSTEMTIME t{};
  ce::GetLocalTime(&t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u:%02u", static_cast<unsigned>(t.wHour), static_cast<unsigned>(t.wMinute));
  scene.clock = buf;
  using namespace std::chrono;
  const year_month_day ymd{year{t.wYear}, month{t.wMonth}, day{t.wDay}};
  if (ymd.ok()) {
    static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    const unsigned wd = weekday{sys_days{ymd}}.c_encoding();
    std::snprintf(buf, sizeof buf, "%s, %s %u, %u", kDays[wd], kMonths[t.wMonth - 1], static_cast<unsigned>(t.wDay),
                  static_cast<unsigned>(t.wYear));
    scene.date = buf;
  }
  return scene;
}

bool writeScenePng(const ScreenScene& scene, const std::string& file, std::string* why) {
  const int w = std::clamp(scene.metrics.width, 1, 4096), h = std::clamp(scene.metrics.height, 1, 4096);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  drawScene(cr, scene);
  cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  if (drawn != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    *why = cairo_status_to_string(drawn);
    return false;
  }

  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string temp = folder + "/." + base + ".XXXXXX";
  Sink sink;
  sink.fd = ::mkstemp(temp.data());
  if (sink.fd < 0) {
    *why = std::strerror(errno);
    cairo_surface_destroy(surface);
    return false;
  }
  // mkstemp makes the file private; a picture is as readable as any new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(sink.fd, 0666 & ~mask);
  const cairo_status_t written = cairo_surface_write_to_png_stream(surface, &sinkWrite, &sink);
  cairo_surface_destroy(surface);
  int err = written == CAIRO_STATUS_SUCCESS ? 0 : sink.err ? sink.err : EIO;
  if (!err && ::fsync(sink.fd) != 0) err = errno;
  if (::close(sink.fd) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    *why = written != CAIRO_STATUS_SUCCESS && !sink.err ? cairo_status_to_string(written) : std::strerror(err);
    return false;
  }
  return true;
}

int writeScreenPicture(const std::string& file) {
  const ScreenScene scene = currentScene();
  std::string why;
  const bool written = writeScenePng(scene, file, &why);
  // Every cairo object is gone: its font caches (and the fontconfig patterns
  // they hold) are given back, so a leak checker sees a clean exit.
  cairo_debug_reset_static_data();
  FcFini();
  if (!written) {
    std::fprintf(stderr, "nxdevice: cannot write the picture %s: %s\n", file.c_str(), why.c_str());
    return 2;
  }
  const auto& m = scene.metrics;
  const size_t n = scene.windows.size();
  std::string shown = n == 0 ? "the home screen" : std::to_string(n) + (n == 1 ? " window" : " windows");
  if (scene.messageBox) shown += ", a message box";
  std::printf("picture: %s (%dx%d %s, %d dpi; %s)\n", file.c_str(), m.width, m.height,
              m.orientation == ce::screen::Orientation::Landscape ? "landscape" : "portrait", m.dpi, shown.c_str());
  return 0;
}

}  // namespace nxdevice
