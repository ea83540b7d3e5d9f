#include "support/ocr_text_painter.h"

#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

namespace ostrel::test {

struct TextPainter::Font {
  std::vector<unsigned char> data;
  stbtt_fontinfo info{};
  int ascent = 0;
  int descent = 0;
  int line_gap = 0;
};

TextPainter::~TextPainter() = default;

std::unique_ptr<TextPainter> TextPainter::open(const std::string& font_path, std::string* why) {
  std::ifstream in(font_path, std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) {
    if (why) *why = "cannot read " + font_path;
    return nullptr;
  }
  std::unique_ptr<TextPainter> painter(new TextPainter);
  painter->font_ = std::make_unique<Font>();
  Font& f = *painter->font_;
  f.data = std::move(data);
  if (!stbtt_InitFont(&f.info, f.data.data(), stbtt_GetFontOffsetForIndex(f.data.data(), 0))) {
    if (why) *why = "not a TrueType font: " + font_path;
    return nullptr;
  }
  stbtt_GetFontVMetrics(&f.info, &f.ascent, &f.descent, &f.line_gap);
  return painter;
}

int TextPainter::text_width(std::string_view text, float size_px) const {
  const float scale = stbtt_ScaleForMappingEmToPixels(&font_->info, size_px);
  float pen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int advance = 0;
    int lsb = 0;
    stbtt_GetCodepointHMetrics(&font_->info, static_cast<unsigned char>(text[i]), &advance, &lsb);
    pen += advance * scale;
    if (i + 1 < text.size()) {
      pen += scale * stbtt_GetCodepointKernAdvance(&font_->info, static_cast<unsigned char>(text[i]),
                                                   static_cast<unsigned char>(text[i + 1]));
    }
  }
  return static_cast<int>(std::ceil(pen));
}

int TextPainter::line_height(float size_px) const {
  const float scale = stbtt_ScaleForMappingEmToPixels(&font_->info, size_px);
  return static_cast<int>(std::ceil((font_->ascent - font_->descent) * scale));
}

int TextPainter::draw(RgbImage& image, int x, int top, std::string_view text, float size_px, Rgb colour,
                      std::vector<PaintedWord>* words) const {
  const float scale = stbtt_ScaleForMappingEmToPixels(&font_->info, size_px);
  const int baseline = top + static_cast<int>(std::lround(font_->ascent * scale));
  float pen = static_cast<float>(x);
  PaintedWord word;
  int left = 0, right = 0, upper = 0, lower = 0;
  bool inked = false;
  auto finish_word = [&] {
    if (inked && words != nullptr) {
      word.x = left;
      word.y = upper;
      word.width = right - left;
      word.height = lower - upper;
      words->push_back(word);
    }
    word = PaintedWord{};
    inked = false;
  };
  std::vector<unsigned char> glyph;
  for (size_t i = 0; i < text.size(); ++i) {
    const int cp = static_cast<unsigned char>(text[i]);
    int advance = 0;
    int lsb = 0;
    stbtt_GetCodepointHMetrics(&font_->info, cp, &advance, &lsb);
    if (cp == ' ') {
      finish_word();
    } else {
      word.text.push_back(static_cast<char>(cp));
      const float shift = pen - std::floor(pen);
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      stbtt_GetCodepointBitmapBoxSubpixel(&font_->info, cp, scale, scale, shift, 0, &x0, &y0, &x1, &y1);
      const int gw = x1 - x0;
      const int gh = y1 - y0;
      if (gw > 0 && gh > 0) {
        glyph.assign(size_t(gw) * gh, 0);
        stbtt_MakeCodepointBitmapSubpixel(&font_->info, glyph.data(), gw, gh, gw, scale, scale, shift, 0, cp);
        const int ox = static_cast<int>(std::floor(pen)) + x0;
        const int oy = baseline + y0;
        for (int gy = 0; gy < gh; ++gy) {
          for (int gx = 0; gx < gw; ++gx) {
            const int a = glyph[size_t(gy) * gw + gx];
            const int px = ox + gx;
            const int py = oy + gy;
            if (a == 0 || px < 0 || py < 0 || px >= int(image.width) || py >= int(image.height)) continue;
            uint8_t* p = image.at(uint32_t(px), uint32_t(py));
            p[0] = static_cast<uint8_t>((p[0] * (255 - a) + colour.r * a + 127) / 255);
            p[1] = static_cast<uint8_t>((p[1] * (255 - a) + colour.g * a + 127) / 255);
            p[2] = static_cast<uint8_t>((p[2] * (255 - a) + colour.b * a + 127) / 255);
            if (!inked) {
              left = right = px;
              upper = lower = py;
              inked = true;
            }
            left = std::min(left, px);
            right = std::max(right, px + 1);
            upper = std::min(upper, py);
            lower = std::max(lower, py + 1);
          }
        }
      }
    }
    pen += advance * scale;
    if (i + 1 < text.size()) {
      pen += scale * stbtt_GetCodepointKernAdvance(&font_->info, cp, static_cast<unsigned char>(text[i + 1]));
    }
  }
  finish_word();
  return static_cast<int>(std::ceil(pen));
}

void fill_image_rect(RgbImage& image, int x, int y, int width, int height, Rgb colour) {
  const int x0 = std::max(0, x);
  const int y0 = std::max(0, y);
  const int x1 = std::min<int>(int(image.width), x + width);
  const int y1 = std::min<int>(int(image.height), y + height);
  for (int row = y0; row < y1; ++row) {
    for (int col = x0; col < x1; ++col) {
      uint8_t* p = image.at(uint32_t(col), uint32_t(row));
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
    }
  }
}

namespace {

// Words of the kind that menus, dialogs and lists show.
constexpr const char* kVocabulary[] = {
    "File",     "Edit",       "View",     "Insert",   "Format",   "Tools",     "Window",      "Help",       "Save",
    "Open",     "Close",      "Print",    "Export",   "Import",   "Settings",  "Preferences", "Account",    "Profile",
    "Search",   "Filter",     "Sort",     "Refresh",  "Delete",   "Rename",    "Copy",        "Paste",      "Select",
    "Undo",     "Redo",       "Zoom",     "Display",  "Network",  "Security",  "Privacy",     "Update",     "Download",
    "Install",  "Remove",     "Cancel",   "Apply",    "Accept",   "Continue",  "Back",        "Next",       "Finish",
    "Previous", "General",    "Advanced", "Options",  "Language", "Keyboard",  "Mouse",       "Sound",      "Battery",
    "Power",    "Storage",    "Memory",   "Devices",  "Printers", "Bluetooth", "Wireless",    "Connection", "Status",
    "Message",  "Inbox",      "Drafts",   "Archive",  "Folder",   "Document",  "Project",     "Report",     "Summary",
    "Details",  "Properties", "Version",  "History",  "Recent",   "Favorites", "Library",     "Music",      "Pictures",
    "Videos",   "Desktop",    "Calendar", "Contacts", "Notes",    "Tasks",     "Reminder",    "Schedule",   "Meeting",
    "Today",    "Tomorrow",   "Monday",   "Friday",   "January",  "October",   "Total",       "Amount",     "Price",
    "Quantity", "Order",      "Invoice",  "Customer", "Product",  "Service",   "Support",     "Address",    "Email",
    "Phone",    "Name",       "Date",     "Time",     "Size",     "Type",      "Modified",    "Created",    "Owner",
    "Group",    "Public",     "Private",  "Shared",   "Online",   "Offline",   "Enabled",     "Disabled",   "Default",
    "Custom",   "Automatic",  "Manual",   "Theme",    "Color",    "Font",      "Layout",      "Page",       "Table",
    "Chart",    "Image",      "Audio",    "Text",     "Link",     "Button",    "Label",       "Field",      "Value",
    "Number",   "Count",      "Index",    "Level",    "Progress", "Complete",  "Pending",     "Failed",     "Success",
    "Warning",  "Error",      "Review",   "Comment",  "Reply",    "Forward",   "Send",        "Receive",    "Attach",
    "Share",    "Invite",     "Member",   "Team",     "Admin",    "User",      "Guest",       "Login",      "Password",
    "Username", "Register",   "Submit",   "Confirm",  "Verify",   "Browse",    "Upload",      "Window",     "system",
    "files",    "changes",    "recent",   "items",    "selected", "available", "running",     "stopped",    "waiting",
    "loading",  "saved",      "open",     "new",      "all",      "none",      "more",        "less",       "show",
    "hide",     "details",    "2024",     "128",      "365",      "1080",      "42",          "75",         "300",
    "16",
};

constexpr size_t kVocabularySize = std::size(kVocabulary);

struct PanelStyle {
  Rgb background;
  Rgb text;
};

// Dark text on light panels, light text on dark ones.
constexpr PanelStyle kLightStyles[] = {
    {{255, 255, 255}, {32, 32, 32}},
    {{246, 246, 246}, {0, 0, 0}},
    {{236, 240, 244}, {40, 44, 52}},
};
constexpr PanelStyle kDarkStyles[] = {
    {{30, 30, 30}, {220, 220, 220}},
    {{43, 48, 59}, {236, 239, 244}},
    {{20, 40, 80}, {255, 255, 255}},
};

}  // namespace

TextPage render_ui_page(const TextPainter& painter, uint32_t width, uint32_t height, uint32_t seed) {
  TextPage page;
  page.image = RgbImage(width, height);
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  fill_image_rect(page.image, 0, 0, int(width), int(height), Rgb{225, 228, 232});

  // Menu bar.
  const int bar = 28;
  fill_image_rect(page.image, 0, 0, int(width), bar, Rgb{242, 242, 242});
  int x = 10;
  while (true) {
    const std::string word = kVocabulary[size_t(pick(0, int(kVocabularySize) - 1))];
    const int w = painter.text_width(word, 14);
    if (x + w + 10 > int(width)) break;
    painter.draw(page.image, x, (bar - painter.line_height(14)) / 2, word, 14, Rgb{20, 20, 20}, &page.words);
    x += w + 22;
  }

  // Panels in columns below the bar.
  int column_x = 8;
  int column_index = 0;
  while (column_x < int(width) - 120) {
    const int column_w = std::min(int(width) - 8 - column_x, pick(300, 460));
    int panel_y = bar + 8;
    while (panel_y < int(height) - 60) {
      const int panel_h = std::min(int(height) - 8 - panel_y, pick(140, 320));
      const bool dark = (column_index + pick(0, 2)) % 3 == 0;
      const PanelStyle style = dark ? kDarkStyles[pick(0, 2)] : kLightStyles[pick(0, 2)];
      fill_image_rect(page.image, column_x, panel_y, column_w, panel_h, style.background);
      int line_top = panel_y + 10;
      while (true) {
        const float size = static_cast<float>(pick(12, 16));
        const int lh = painter.line_height(size);
        if (line_top + lh > panel_y + panel_h - 8) break;
        int pen = column_x + 12 + pick(0, 2) * 16;
        const int words = pick(1, 5);
        std::string line;
        for (int i = 0; i < words; ++i) {
          std::string next = line.empty() ? "" : line + " ";
          next += kVocabulary[size_t(pick(0, int(kVocabularySize) - 1))];
          if (pen + painter.text_width(next, size) > column_x + column_w - 12) break;
          line = next;
        }
        if (!line.empty()) painter.draw(page.image, pen, line_top, line, size, style.text, &page.words);
        line_top += lh + pick(5, 12);
      }
      panel_y += panel_h + 8;
    }
    column_x += column_w + 8;
    ++column_index;
  }
  return page;
}

TextPage render_word_lines(const TextPainter& painter, uint32_t width, uint32_t height, uint32_t seed, Rgb background,
                           Rgb text) {
  TextPage page;
  page.image = RgbImage(width, height);
  fill_image_rect(page.image, 0, 0, int(width), int(height), background);
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int top = 10;
  while (true) {
    const float size = static_cast<float>(pick(12, 16));
    const int lh = painter.line_height(size);
    if (top + lh > int(height) - 10) break;
    std::string line;
    const int words = pick(3, 8);
    for (int i = 0; i < words; ++i) {
      std::string next = line.empty() ? "" : line + " ";
      next += kVocabulary[size_t(pick(0, int(kVocabularySize) - 1))];
      if (20 + painter.text_width(next, size) > int(width) - 20) break;
      line = next;
    }
    painter.draw(page.image, 20 + pick(0, 40), top, line, size, text, &page.words);
    top += lh + pick(6, 12);
  }
  return page;
}

void paint_image(TestWindow& window, int x, int y, const RgbImage& image) {
  // One fill per run of equal pixels keeps the window's own copy of its
  // content in step, so an Expose repaints the text too.
  for (uint32_t row = 0; row < image.height; ++row) {
    uint32_t start = 0;
    while (start < image.width) {
      const uint8_t* p = image.at(start, row);
      uint32_t end = start + 1;
      while (end < image.width && std::equal(p, p + 3, image.at(end, row))) ++end;
      window.fill_rect(x + int(start), y + int(row), int(end - start), 1, Rgb{p[0], p[1], p[2]});
      start = end;
    }
  }
}

std::unique_ptr<TestWindow> save_as_window(const std::string& display, int x, int y,
                                           std::vector<PaintedWord>* painted, std::string* why) {
  constexpr Rgb kWhite{255, 255, 255};
  auto window = TestWindow::create_placed(display, x, y, 260, 50, kWhite, why);
  auto painter = TextPainter::open();
  if (!window || !painter) {
    if (why && window) *why = "cannot open the DejaVu Sans font";
    return nullptr;
  }
  RgbImage text(260, 50);
  fill_image_rect(text, 0, 0, 260, 50, kWhite);
  painter->draw(text, 12, 14, "File Save As Copy", 16, {30, 30, 30}, painted);
  paint_image(*window, 0, 0, text);
  return window;
}

}  // namespace ostrel::test
