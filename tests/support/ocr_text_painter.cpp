#include "support/ocr_text_painter.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <stb_truetype.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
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

int TextPainter::ascent(float size_px) const {
  return static_cast<int>(std::lround(font_->ascent * stbtt_ScaleForMappingEmToPixels(&font_->info, size_px)));
}

int TextPainter::draw(RgbImage& image, int x, int top, std::string_view text, float size_px, Rgb colour,
                      std::vector<PaintedWord>* words) const {
  const float scale = stbtt_ScaleForMappingEmToPixels(&font_->info, size_px);
  const int baseline = top + ascent(size_px);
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

int luma(Rgb c) { return (77 * c.r + 150 * c.g + 29 * c.b + 128) >> 8; }

Rgb mix(Rgb a, Rgb b, int t) {  // t of 255 towards b
  auto one = [&](uint8_t x, uint8_t y) { return static_cast<uint8_t>((x * (255 - t) + y * t + 127) / 255); };
  return Rgb{one(a.r, b.r), one(a.g, b.g), one(a.b, b.b)};
}

void blend_pixel(RgbImage& image, int x, int y, Rgb colour, int alpha) {
  if (alpha <= 0 || x < 0 || y < 0 || x >= int(image.width) || y >= int(image.height)) return;
  uint8_t* p = image.at(uint32_t(x), uint32_t(y));
  const Rgb mixed = mix(Rgb{p[0], p[1], p[2]}, colour, std::min(alpha, 255));
  p[0] = mixed.r;
  p[1] = mixed.g;
  p[2] = mixed.b;
}

// A rectangle with corners rounded to `radius`, anti-aliased, its colour
// running from `top` to `bottom` down its height.
void fill_rounded(RgbImage& image, int x, int y, int width, int height, int radius, Rgb top, Rgb bottom) {
  radius = std::min({radius, width / 2, height / 2});
  for (int row = 0; row < height; ++row) {
    const Rgb colour = height > 1 ? mix(top, bottom, row * 255 / (height - 1)) : top;
    for (int col = 0; col < width; ++col) {
      // Distance into the corner square, if the pixel lies in one.
      const int cx = col < radius ? radius - col : col >= width - radius ? col - (width - radius - 1) : 0;
      const int cy = row < radius ? radius - row : row >= height - radius ? row - (height - radius - 1) : 0;
      int cover = 16;
      if (cx > 0 && cy > 0) {
        cover = 0;
        for (int sy = 0; sy < 4; ++sy) {
          for (int sx = 0; sx < 4; ++sx) {
            const double dx = cx - (sx + 0.5) / 4;
            const double dy = cy - (sy + 0.5) / 4;
            if (dx * dx + dy * dy <= double(radius) * radius) ++cover;
          }
        }
      }
      blend_pixel(image, x + col, y + row, colour, cover * 255 / 16);
    }
  }
}

// A soft shadow below and beside a raised rectangle.
void drop_shadow(RgbImage& image, int x, int y, int width, int height, int spread) {
  const int down = spread / 2;
  for (int py = y - spread + down; py < y + height + spread + down; ++py) {
    for (int px = x - spread; px < x + width + spread; ++px) {
      const int dx = std::max({x - px, px - (x + width - 1), 0});
      const int dy = std::max({y + down - py, py - (y + down + height - 1), 0});
      const double d = std::sqrt(double(dx * dx + dy * dy));
      if (d < spread) blend_pixel(image, px, py, {0, 0, 0}, int(50 * (1 - d / spread)));
    }
  }
}

struct ButtonStyle {
  Rgb fill;
  Rgb text;
  Rgb border;  // the fill's colour when the button has no border
  Rgb shade;   // the colour at the bottom: the fill's for a flat button
  int radius = 4;
  bool heavy = false;  // bold label
};

constexpr Rgb kWhite{255, 255, 255};

// Filled buttons with light labels.
const ButtonStyle kFilledButtons[] = {
    {{0, 120, 212}, kWhite, {0, 120, 212}, {0, 120, 212}, 2, false},        // blue
    {{13, 110, 253}, kWhite, {13, 110, 253}, {13, 110, 253}, 6, true},      // bright blue
    {{26, 115, 232}, kWhite, {26, 115, 232}, {26, 115, 232}, 4, true},      // blue
    {{220, 53, 69}, kWhite, {220, 53, 69}, {220, 53, 69}, 4, false},        // red
    {{217, 83, 79}, kWhite, {212, 63, 58}, {201, 48, 44}, 3, false},        // shaded red
    {{40, 167, 69}, kWhite, {40, 167, 69}, {40, 167, 69}, 4, false},        // green
    {{92, 184, 92}, kWhite, {76, 174, 76}, {68, 157, 68}, 3, true},         // shaded light green
    {{108, 117, 125}, kWhite, {108, 117, 125}, {108, 117, 125}, 4, false},  // grey
    {{52, 58, 64}, kWhite, {52, 58, 64}, {52, 58, 64}, 4, false},           // dark grey
    {{33, 37, 41}, {240, 240, 240}, {33, 37, 41}, {33, 37, 41}, 14, true},  // black pill
    {{253, 126, 20}, kWhite, {253, 126, 20}, {253, 126, 20}, 4, true},      // orange
    {{23, 162, 184}, kWhite, {23, 162, 184}, {23, 162, 184}, 4, false},     // teal
    {{111, 66, 193}, kWhite, {111, 66, 193}, {111, 66, 193}, 18, false},    // purple pill
    {{0, 95, 184}, kWhite, {0, 84, 166}, {0, 70, 140}, 3, false},           // shaded navy
};
// Light buttons with dark labels.
const ButtonStyle kLightButtons[] = {
    {{233, 236, 239}, {33, 37, 41}, {206, 212, 218}, {233, 236, 239}, 4, false},  // light grey
    {kWhite, {0, 120, 212}, {0, 120, 212}, kWhite, 4, false},                     // blue outline
    {kWhite, {50, 50, 50}, {200, 200, 200}, kWhite, 3, false},                    // plain
    {{253, 253, 253}, {0, 0, 0}, {173, 173, 173}, {225, 225, 225}, 3, false},     // shaded silver
    {{204, 232, 255}, {0, 51, 102}, {153, 209, 255}, {204, 232, 255}, 4, false},  // light blue
    {{255, 193, 7}, {33, 37, 41}, {255, 193, 7}, {255, 193, 7}, 4, true},         // yellow
    {kWhite, {220, 53, 69}, {220, 53, 69}, kWhite, 4, false},                     // red outline
};

// Labels of the kind buttons carry; a screen uses each at most once.
constexpr const char* kButtonLabels[] = {
    "Save",    "Cancel",   "Apply",    "Delete",  "Submit",   "Next",       "Back",       "Export",
    "Import",  "Upload",   "Download", "Share",   "Invite",   "Publish",    "Create",     "Archive",
    "Refresh", "Continue", "Confirm",  "Retry",   "Close",    "Open",       "Print",      "Run",
    "Stop",    "Sign In",  "Sign Up",  "Log Out", "Add User", "New Folder", "Learn More", "Get Started",
    "Save As", "Send",     "Reply",    "Forward", "Remove",   "Install",    "Update",     "Settings",
    "Details", "Preview",  "Connect",  "Sync",    "Restore",  "Upgrade",    "Discard",    "Approve",
    "Reject",  "OK",       "Help",     "Accept",  "Register", "Browse",     "Attach",     "Undo",
};

class AppScreen {
 public:
  AppScreen(const TextPainter& regular, const TextPainter& bold, uint32_t width, uint32_t height, uint32_t seed)
      : regular_(regular), bold_(bold), rng_(seed), labels_(std::begin(kButtonLabels), std::end(kButtonLabels)) {
    page.image = RgbImage(width, height);
    std::shuffle(labels_.begin(), labels_.end(), rng_);
  }

  TextPage page;

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string word() { return kVocabulary[size_t(pick(0, int(kVocabularySize) - 1))]; }
  std::string words(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + word();
    return out;
  }
  std::string label() {
    std::string out = labels_[next_label_ % labels_.size()];
    ++next_label_;
    return out;
  }
  const ButtonStyle& filled() { return kFilledButtons[size_t(pick(0, int(std::size(kFilledButtons)) - 1))]; }
  const ButtonStyle& light() { return kLightButtons[size_t(pick(0, int(std::size(kLightButtons)) - 1))]; }
  const ButtonStyle& any_button() { return pick(0, 2) == 0 ? light() : filled(); }

  const TextPainter& font(bool heavy) const { return heavy ? bold_ : regular_; }
  int width_of(std::string_view text, float size, bool heavy = false) const {
    return font(heavy).text_width(text, size);
  }
  int line_height(float size) const { return regular_.line_height(size); }

  void fill(int x, int y, int w, int h, Rgb colour) { fill_image_rect(page.image, x, y, w, h, colour); }

  // Text whose words are recorded, light or not against `ground`.
  int text(int x, int top, std::string_view s, float size, Rgb colour, Rgb ground, bool heavy = false,
           std::vector<PaintedWord>* also = nullptr) {
    std::vector<PaintedWord> drawn;
    const int end = font(heavy).draw(page.image, x, top, s, size, colour, &drawn);
    for (auto& w : drawn) w.light = luma(colour) > luma(ground);
    if (also) also->insert(also->end(), drawn.begin(), drawn.end());
    page.words.insert(page.words.end(), drawn.begin(), drawn.end());
    return end;
  }
  // Text centred in a band of height `h` from `y`.
  int text_in(int x, int y, int h, std::string_view s, float size, Rgb colour, Rgb ground, bool heavy = false) {
    return text(x, y + (h - line_height(size)) / 2, s, size, colour, ground, heavy);
  }

  int button_height(float size) const { return line_height(size) + 2 * int(std::lround(size * 0.45)) + 2; }
  int button_width(std::string_view label, float size, const ButtonStyle& style) const {
    return width_of(label, size, style.heavy) + 2 * int(std::lround(size * 1.1)) + style.radius / 2;
  }

  // A button with its label centred; answers its width.
  int button(int x, int y, const std::string& label, float size, const ButtonStyle& style, int min_width = 0) {
    const int w = std::max(min_width, button_width(label, size, style));
    const int h = button_height(size);
    if (style.border == style.fill && style.shade == style.fill) {
      fill_rounded(page.image, x, y, w, h, style.radius, style.fill, style.fill);
    } else {
      fill_rounded(page.image, x, y, w, h, style.radius, style.border, style.border);
      fill_rounded(page.image, x + 1, y + 1, w - 2, h - 2, std::max(0, style.radius - 1), style.fill, style.shade);
    }
    PaintedButton b{label, x, y, w, h, style.fill, {}};
    const int tx = x + (w - width_of(label, size, style.heavy)) / 2;
    const Rgb ground = mix(style.fill, style.shade, 128);
    text(tx, y + (h - line_height(size)) / 2, label, size, style.text, ground, style.heavy, &b.words);
    page.buttons.push_back(std::move(b));
    return w;
  }

  // A small square icon: not text, but ink next to it.
  void icon(int x, int y, int size, Rgb colour) {
    fill_rounded(page.image, x, y, size, size, 2, colour, colour);
    fill(x + 3, y + size / 2 - 1, size - 6, 2, mix(colour, kWhite, 200));
  }

 private:
  const TextPainter& regular_;
  const TextPainter& bold_;
  std::mt19937 rng_;
  std::vector<const char*> labels_;
  size_t next_label_ = 0;
};

void paint_title_and_menus(AppScreen& s, int width) {
  constexpr Rgb kTitleBars[] = {{32, 32, 32}, {43, 87, 154}, {60, 60, 60}};
  const Rgb title = kTitleBars[s.pick(0, 2)];
  s.fill(0, 0, width, 30, title);
  const std::string caption = s.words(2) + " - " + s.words(1) + " Manager";
  s.text_in((width - s.width_of(caption, 12)) / 2, 0, 30, caption, 12, {230, 230, 230}, title);
  // Minimise, maximise and close marks.
  const Rgb mark{200, 200, 200};
  s.fill(width - 128, 15, 10, 1, mark);
  s.fill(width - 84, 10, 10, 1, mark);
  s.fill(width - 84, 19, 10, 1, mark);
  s.fill(width - 84, 10, 1, 10, mark);
  s.fill(width - 75, 10, 1, 10, mark);
  for (int i = 0; i < 10; ++i) {
    s.fill(width - 40 + i, 10 + i, 1, 1, mark);
    s.fill(width - 40 + i, 19 - i, 1, 1, mark);
  }

  const Rgb menu{243, 243, 243};
  s.fill(0, 30, width, 26, menu);
  int x = 12;
  for (const char* item : {"File", "Edit", "View", "Insert", "Format", "Tools", "Window", "Help"}) {
    x = s.text_in(x, 30, 26, item, 13, {30, 30, 30}, menu) + 20;
  }
}

void paint_toolbar(AppScreen& s, int width) {
  const Rgb bar{230, 232, 235};
  s.fill(0, 56, width, 44, bar);
  s.fill(0, 99, width, 1, {210, 210, 210});
  int x = 10;
  for (int i = 0; i < 9; ++i) {
    const float size = float(s.pick(12, 13));
    const ButtonStyle& style = i % 3 == 1 ? s.filled() : s.light();
    x += s.button(x, 56 + (44 - s.button_height(size)) / 2, s.label(), size, style) + 8;
    if (i == 4) {
      s.fill(x, 64, 1, 28, {190, 190, 190});  // separator
      x += 9;
    }
  }
  // A search field with its placeholder, and an account button.
  const int field_x = width - 420;
  fill_rounded(s.page.image, field_x, 64, 260, 28, 4, {190, 190, 190}, {190, 190, 190});
  fill_rounded(s.page.image, field_x + 1, 65, 258, 26, 3, kWhite, kWhite);
  s.text_in(field_x + 10, 64, 28, "Search " + s.word(), 12, {117, 117, 117}, kWhite);
  const float size = 13;
  s.button(width - 140, 56 + (44 - s.button_height(size)) / 2, s.label(), size, kFilledButtons[9]);
}

void paint_sidebar(AppScreen& s, int top, int bottom) {
  const Rgb side{37, 37, 38};
  constexpr int kWidth = 250;
  s.fill(0, top, kWidth, bottom - top, side);
  int y = top + 10;
  s.text(14, y, "EXPLORER", 11, {187, 187, 187}, side);
  y += 24;
  const int selected = s.pick(2, 6);
  for (int i = 0; i < 14 && y + 24 < bottom - 100; ++i) {
    Rgb row = side;
    Rgb ink{204, 204, 204};
    if (i == selected) {
      row = {0, 120, 212};
      ink = kWhite;
    } else if (i == selected + 3) {
      row = {55, 55, 61};  // hovered
    }
    s.fill(0, y, kWidth, 24, row);
    s.icon(22, y + 5, 14, i % 3 == 0 ? Rgb{220, 180, 80} : Rgb{100, 150, 200});
    s.text_in(44, y, 24, s.words(s.pick(1, 2)), 13, ink, row);
    y += 24;
    if (i == 7) {
      s.text(14, y + 8, "OUTLINE", 11, {187, 187, 187}, side);
      y += 32;
    }
  }
  const float size = 13;
  const int h = s.button_height(size);
  s.button(14, bottom - 2 * h - 24, s.label(), size, kFilledButtons[0], kWidth - 28);
  s.button(14, bottom - h - 14, s.label(), size, ButtonStyle{{60, 60, 60}, kWhite, {80, 80, 80}, {60, 60, 60}, 2},
           kWidth - 28);
}

void paint_tabs(AppScreen& s, int left, int right, int top) {
  const Rgb strip{45, 45, 45};
  s.fill(left, top, right - left, 34, strip);
  int x = left;
  const int active = s.pick(0, 3);
  for (int i = 0; i < 5; ++i) {
    const std::string name = s.word() + (i % 2 ? "" : " " + s.word());
    const int w = s.width_of(name, 12) + 40;
    const Rgb tab = i == active ? Rgb{30, 30, 30} : strip;
    s.fill(x, top, w, 34, tab);
    s.fill(x + w - 1, top, 1, 34, {37, 37, 38});
    s.text_in(x + 16, top, 34, name, 12, i == active ? kWhite : Rgb{160, 160, 160}, tab);
    x += w;
  }
}

// A heading, a sentence and a row of large buttons.
void paint_header(AppScreen& s, int left, int top) {
  const Rgb page{250, 250, 250};
  s.text(left, top, s.words(1) + " " + s.words(1), 16, {33, 37, 41}, page, true);
  s.text(left, top + 28, s.words(7), 13, {90, 90, 90}, page);
  int x = left;
  for (int i = 0; i < 5; ++i) {
    const float size = i == 0 ? 16 : float(s.pick(14, 16));
    x += s.button(x, top + 56, s.label(), size, i == 0 ? kFilledButtons[1] : s.any_button()) + 10;
  }
}

void paint_cards(AppScreen& s, int left, int top, int card_width, int card_height) {
  for (int c = 0; c < 3; ++c) {
    const int x = left + c * (card_width + 18);
    drop_shadow(s.page.image, x, top, card_width, card_height, 3);
    fill_rounded(s.page.image, x, top, card_width, card_height, 6, {222, 226, 230}, {222, 226, 230});
    fill_rounded(s.page.image, x + 1, top + 1, card_width - 2, card_height - 2, 5, kWhite, kWhite);
    int y = top + 14;
    if (c == 1) {  // a card with a dark header
      const Rgb head{52, 58, 64};
      fill_rounded(s.page.image, x + 1, top + 1, card_width - 2, 36, 5, head, head);
      s.fill(x + 1, top + 30, card_width - 2, 7, head);
      s.text_in(x + 14, top + 1, 36, s.words(2), 14, kWhite, head, true);
      y = top + 48;
    } else {
      s.text(x + 14, y, s.words(2), 14, {33, 37, 41}, kWhite, true);
      y += 30;
    }
    s.text(x + 14, y, s.words(4), 12, {108, 117, 125}, kWhite);
    s.text(x + 14, y + 20, s.words(3), 12, {108, 117, 125}, kWhite);
    const float size = float(s.pick(12, 14));
    const int by = top + card_height - s.button_height(size) - 12;
    const int w = s.button(x + 14, by, s.label(), size, s.filled());
    s.button(x + 14 + w + 8, by, s.label(), size, s.light());
  }
}

void paint_table(AppScreen& s, int left, int top, int width) {
  const Rgb head{241, 243, 245};
  const int columns[] = {left + 12, left + 150, left + 265, left + 370, left + 480};
  s.fill(left, top, width, 32, head);
  s.fill(left, top + 31, width, 1, {222, 226, 230});
  const char* titles[] = {"Name", "Owner", "Status", "Modified", "Actions"};
  for (int c = 0; c < 5; ++c) s.text_in(columns[c], top, 32, titles[c], 12, {73, 80, 87}, head, true);
  struct Badge {
    const char* text;
    Rgb fill;
    Rgb ink;
  };
  const Badge badges[] = {{"Success", {25, 135, 84}, kWhite},        {"Failed", {220, 53, 69}, kWhite},
                          {"Pending", {255, 193, 7}, {33, 37, 41}},  {"Draft", {108, 117, 125}, kWhite},
                          {"Running", {13, 202, 240}, {33, 37, 41}}, {"Stopped", {52, 58, 64}, kWhite}};
  const int selected = s.pick(1, 6);
  int y = top + 32;
  for (int r = 0; r < 9; ++r) {
    const bool chosen = r == selected;
    const Rgb row = chosen ? Rgb{0, 120, 212} : r % 2 ? Rgb{248, 249, 250} : kWhite;
    const Rgb ink = chosen ? kWhite : Rgb{33, 37, 41};
    s.fill(left, y, width, 36, row);
    s.fill(left, y + 35, width, 1, {222, 226, 230});
    s.text_in(columns[0], y, 36, s.word() + " " + std::to_string(s.pick(1, 99)), 13, ink, row);
    s.text_in(columns[1], y, 36, s.word(), 13, ink, row);
    const Badge& b = badges[size_t(s.pick(0, int(std::size(badges)) - 1))];
    const int bw = s.width_of(b.text, 11, true) + 16;
    fill_rounded(s.page.image, columns[2], y + 8, bw, 20, 10, b.fill, b.fill);
    s.text_in(columns[2] + 8, y + 8, 20, b.text, 11, b.ink, b.fill, true);
    s.text_in(columns[3], y, 36, s.word() + " " + std::to_string(s.pick(1, 28)), 12,
              chosen ? kWhite : Rgb{108, 117, 125}, row);
    // Small row buttons; each row names its own.
    const float size = 11;
    const int by = y + (36 - s.button_height(size)) / 2;
    const int w = s.button(columns[4], by, s.label(), size, chosen ? kLightButtons[2] : kLightButtons[1]);
    s.button(columns[4] + w + 6, by, s.label(), size, r % 2 ? kFilledButtons[3] : kFilledButtons[8]);
    y += 36;
  }
}

void paint_dialog(AppScreen& s, int x, int y, int width, int height) {
  drop_shadow(s.page.image, x, y, width, height, 8);
  const Rgb title{43, 87, 154};
  s.fill(x, y, width, height, kWhite);
  s.fill(x, y, width, 34, title);
  s.text_in(x + 14, y, 34, s.words(2), 13, kWhite, title, true);
  s.text(x + 20, y + 52, s.words(6), 13, {33, 37, 41}, kWhite);
  s.text(x + 20, y + 74, s.words(5), 13, {33, 37, 41}, kWhite);
  // A ticked box and its caption.
  s.fill(x + 20, y + 108, 14, 14, {0, 120, 212});
  s.fill(x + 23, y + 114, 8, 2, kWhite);
  s.text_in(x + 42, y + 104, 22, s.words(3), 12, {73, 80, 87}, kWhite);
  s.fill(x, y + height - 56, width, 56, {243, 243, 243});
  const float size = 13;
  const int by = y + height - 28 - s.button_height(size) / 2;
  const std::string labels[] = {s.label(), s.label(), s.label()};
  const ButtonStyle* styles[] = {&kFilledButtons[0], &kFilledButtons[3], &kLightButtons[0]};
  int bx = x + width - 20;
  for (int i = 2; i >= 0; --i) {
    bx -= std::max(88, s.button_width(labels[i], size, *styles[i]));
    s.button(bx, by, labels[i], size, *styles[i], 88);
    bx -= 10;
  }
}

void paint_properties(AppScreen& s, int left, int top, int right, int bottom) {
  const Rgb panel{243, 243, 243};
  s.fill(left, top, right - left, bottom - top, panel);
  s.fill(left, top, 1, bottom - top, {210, 210, 210});
  int y = top + 14;
  s.text(left + 16, y, "Properties", 14, {33, 37, 41}, panel, true);
  y += 34;
  for (int i = 0; i < 5; ++i) {
    s.text_in(left + 16, y, 26, s.word(), 12, {80, 80, 80}, panel);
    fill_rounded(s.page.image, left + 130, y, right - left - 146, 26, 3, {200, 200, 200}, {200, 200, 200});
    fill_rounded(s.page.image, left + 131, y + 1, right - left - 148, 24, 2, kWhite, kWhite);
    s.text_in(left + 140, y, 26, s.words(s.pick(1, 2)), 12, {33, 37, 41}, kWhite);
    y += 34;
  }
  y += 8;
  // Buttons of every size in rows.
  for (int r = 0; r < 3; ++r) {
    const float size = float(11 + r * 2 + s.pick(0, 1));
    int x = left + 16;
    for (int c = 0; c < 3; ++c) {
      const std::string text = s.label();
      const ButtonStyle& style = (r + c) % 3 == 2 ? s.light() : s.filled();
      if (x + s.button_width(text, size, style) > right - 12) break;
      x += s.button(x, y, text, size, style) + 10;
    }
    y += s.button_height(size) + 12;
  }
  // A dark promotion card with a yellow button.
  y += 6;
  const Rgb card{33, 37, 41};
  fill_rounded(s.page.image, left + 16, y, right - left - 32, 128, 8, card, card);
  s.text(left + 32, y + 14, s.words(2), 15, kWhite, card, true);
  s.text(left + 32, y + 40, s.words(4), 12, {173, 181, 189}, card);
  s.button(left + 32, y + 72, s.label(), 14, kLightButtons[5]);
}

void paint_toast(AppScreen& s, int x, int y) {
  const Rgb toast{50, 50, 50};
  const std::string message = std::to_string(s.pick(2, 9)) + " " + s.word() + " saved";
  const std::string action = s.label();
  const int w = s.width_of(message, 13) + s.width_of(action, 13, true) + 80;
  drop_shadow(s.page.image, x, y, w, 44, 4);
  fill_rounded(s.page.image, x, y, w, 44, 4, toast, toast);
  s.text_in(x + 16, y, 44, message, 13, {240, 240, 240}, toast);
  // A text button on the toast's own ground.
  const ButtonStyle link{toast, {138, 180, 248}, toast, toast, 4, true};
  s.button(x + w - s.button_width(action, 13, link) - 8, y + (44 - s.button_height(13)) / 2, action, 13, link);
}

// An output panel under the content: light log lines on a dark ground.
void paint_output(AppScreen& s, int left, int top, int right, int bottom) {
  const Rgb panel{30, 30, 30};
  s.fill(left, top, right - left, bottom - top, panel);
  s.fill(left, top, right - left, 1, {70, 70, 70});
  int x = left + 16;
  for (const char* tab : {"OUTPUT", "PROBLEMS", "TERMINAL"}) {
    x = s.text_in(x, top, 30, tab, 11, tab[0] == 'O' ? Rgb{231, 231, 231} : Rgb{150, 150, 150}, panel) + 24;
  }
  for (int y = top + 36; y + 20 < bottom; y += 20) {
    const Rgb ink = s.pick(0, 3) == 0 ? Rgb{106, 153, 85} : Rgb{204, 204, 204};
    s.text(left + 16, y, s.words(s.pick(3, 9)), 12, ink, panel);
  }
}

void paint_status_bar(AppScreen& s, int width, int height) {
  const Rgb bar{0, 122, 204};
  const int top = height - 26;
  s.fill(0, top, width, 26, bar);
  int x = 12;
  for (const std::string& item : {std::string("Ready"), "Line " + std::to_string(s.pick(10, 400)),
                                  "Column " + std::to_string(s.pick(1, 80)), s.word(), s.word()}) {
    x = s.text_in(x, top, 26, item, 12, kWhite, bar) + 28;
  }
  const Rgb online{22, 130, 93};
  s.fill(width - 150, top, 150, 26, online);
  s.text_in(width - 130, top, 26, "Online", 12, kWhite, online);
}

}  // namespace

TextPage render_app_screen(const TextPainter& regular, const TextPainter& bold, uint32_t width, uint32_t height,
                           uint32_t seed) {
  AppScreen s(regular, bold, width, height, seed);
  const int w = int(width), h = int(height);
  s.fill(0, 0, w, h, {250, 250, 250});
  paint_title_and_menus(s, w);
  paint_toolbar(s, w);
  const int top = 100, bottom = h - 26;
  paint_sidebar(s, top, bottom);
  const int right_panel = w - 460;
  paint_tabs(s, 250, right_panel, top);
  paint_header(s, 274, top + 52);
  paint_cards(s, 274, top + 170, 360, 150);
  paint_table(s, 274, top + 350, 680);
  paint_dialog(s, 960, top + 350, 470, 250);
  paint_toast(s, 960, top + 624);
  paint_output(s, 250, bottom - 210, right_panel, bottom);
  paint_properties(s, right_panel, top, w, bottom);
  paint_status_bar(s, w, h);
  return std::move(s.page);
}

namespace {

struct PixelGlyph {
  char c;
  const char* rows[8];
};

constexpr PixelGlyph kScoreGlyphs[] = {
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'0', {".###.", "#..##", "#...#", "#...#", "#...#", "##..#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"####.", "....#", "....#", ".###.", "....#", "....#", "####."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {".###.", "#....", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "....#", ".###."}},
};

constexpr PixelGlyph kArcadeGlyphs[] = {
    {'A', {"..###...", ".##.##..", "##...##.", "##...##.", "#######.", "##...##.", "##...##.", "........"}},
    {'C', {"..####..", ".##..##.", "##......", "##......", "##......", ".##..##.", "..####..", "........"}},
    {'E', {"#######.", "##......", "##......", "######..", "##......", "##......", "#######.", "........"}},
    {'G', {"..#####.", ".##.....", "##......", "##..###.", "##...##.", ".##..##.", "..#####.", "........"}},
    {'M', {"##...##.", "###.###.", "#######.", "#######.", "##.#.##.", "##...##.", "##...##.", "........"}},
    {'O', {".#####..", "##...##.", "##...##.", "##...##.", "##...##.", "##...##.", ".#####..", "........"}},
    {'P', {"######..", "##...##.", "##...##.", "######..", "##......", "##......", "##......", "........"}},
    {'R', {"######..", "##...##.", "##...##.", "######..", "####....", "##.##...", "##..###.", "........"}},
    {'S', {".#####..", "##...##.", "##......", ".#####..", ".....##.", "##...##.", ".#####..", "........"}},
    {'T', {"######..", "..##....", "..##....", "..##....", "..##....", "..##....", "..##....", "........"}},
    {'V', {"##...##.", "##...##.", "##...##.", "##...##.", ".##.##..", "..###...", "...#....", "........"}},
    {'1', {"..##....", ".###....", "..##....", "..##....", "..##....", "..##....", "######..", "........"}},
    {'2', {".#####..", "##...##.", ".....##.", "...###..", ".###....", "##......", "#######.", "........"}},
    {'3', {"#######.", "....##..", "...##...", "....##..", ".....##.", "##...##.", ".#####..", "........"}},
    {'4', {"...###..", "..####..", ".##.##..", "##..##..", "#######.", "....##..", "....##..", "........"}},
};

struct PixelFontForm {
  const PixelGlyph* glyphs;
  size_t count;
  int columns, rows;
  int cell;  // game pixels per cell
  int bold;  // extra ink right of each cell
  int step;  // game pixels from one letter to the next
};

PixelFontForm form_of(PixelFont font) {
  if (font == PixelFont::Score5x7) return {kScoreGlyphs, std::size(kScoreGlyphs), 5, 7, 2, 1, 14};
  return {kArcadeGlyphs, std::size(kArcadeGlyphs), 8, 8, 1, 0, 8};
}

}  // namespace

PixelCanvas::PixelCanvas(int width, int height) : width_(width), height_(height), ink_(size_t(width) * height) {}

void PixelCanvas::draw(PixelFont font, int x, int y, std::string_view text, int letter_steps, bool pale) {
  const PixelFontForm form = form_of(font);
  PaintedWord* word = nullptr;
  int ink_right = 0;
  for (char c : text) {
    if (c == ' ') {
      word = nullptr;
      x += form.step;
      continue;
    }
    const PixelGlyph* glyph =
        std::find_if(form.glyphs, form.glyphs + form.count, [&](const PixelGlyph& g) { return g.c == c; });
    if (glyph == form.glyphs + form.count) {
      ADD_FAILURE() << "the pixel font has no '" << c << "'";
      continue;
    }
    int ink_top = INT32_MAX, ink_bottom = 0;
    for (int row = 0; row < form.rows; ++row) {
      for (int column = 0; column < form.columns; ++column) {
        if (glyph->rows[row][column] != '#') continue;
        for (int dy = 0; dy < form.cell; ++dy) {
          for (int dx = 0; dx < form.cell + form.bold; ++dx) {
            const int px = x + column * form.cell + dx, py = y + row * form.cell + dy;
            if (px < 0 || py < 0 || px >= width_ || py >= height_) continue;
            ink_[size_t(py) * width_ + px] = pale ? kPaleInk : kInk;
            ink_right = std::max(ink_right, px + 1);
            ink_top = std::min(ink_top, py);
            ink_bottom = std::max(ink_bottom, py + 1);
          }
        }
      }
    }
    if (word == nullptr) {
      word = &words_.emplace_back(PaintedWord{"", x, ink_top, 0, ink_bottom - ink_top});
    } else {
      const int bottom = std::max(word->y + word->height, ink_bottom);
      word->y = std::min(word->y, ink_top);
      word->height = bottom - word->y;
    }
    word->text += c;
    word->width = ink_right - word->x;
    x += letter_steps * form.step;
  }
}

RgbImage PixelCanvas::shown(double scale, std::vector<PaintedWord>* words, Rgb ground, Rgb ink, Rgb pale_ink) const {
  const auto source = [&](int v) { return int((v + 0.5) / scale); };
  const auto first_at = [&](int g) {
    int v = std::max(0, int(g * scale) - 2);
    while (source(v) < g) ++v;
    return v;
  };
  RgbImage image(uint32_t(first_at(width_)), uint32_t(first_at(height_)));
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t v = ink_[size_t(source(int(y))) * width_ + source(int(x))];
      const Rgb c = v == kInk ? ink : v == kPaleInk ? pale_ink : ground;
      uint8_t* p = image.at(x, y);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  if (words != nullptr) {
    words->clear();
    for (const PaintedWord& w : words_) {
      const int x = first_at(w.x), y = first_at(w.y);
      words->push_back(PaintedWord{w.text, x, y, first_at(w.x + w.width) - x, first_at(w.y + w.height) - y});
    }
  }
  return image;
}

RgbImage enlarged(const RgbImage& image, int factor) {
  RgbImage out(image.width * factor, image.height * factor);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) std::copy_n(image.at(x / factor, y / factor), 3, out.at(x, y));
  }
  return out;
}

namespace {

constexpr const char* kLiberationSerif = "/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf";
constexpr const char* kLiberationSans = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";
constexpr const char* kC059 = "/usr/share/fonts/opentype/urw-base35/C059-Roman.otf";
constexpr const char* kNimbusRoman = "/usr/share/fonts/opentype/urw-base35/NimbusRoman-Regular.otf";
constexpr const char* kDejaVuSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
constexpr const char* kDejaVuSansMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

std::string scale_name(double scale) {
  const int hundredths = int(std::lround(scale * 100));
  return "x" + std::to_string(hundredths / 100) + (hundredths % 100 ? "_" + std::to_string(hundredths % 100) : "");
}

// The painter of a font; nothing, and the test failed, when the font cannot be read.
std::unique_ptr<TextPainter> painter_or_failure(const char* font_path) {
  std::string why;
  auto painter = TextPainter::open(font_path, &why);
  if (!painter) ADD_FAILURE() << why;
  return painter;
}

struct SizedText {
  const char* text;
  float size;
};

// A game's text on a canvas with a margin of a few game pixels, enlarged.
void add_pixel_text(std::vector<OcrPicture>& table, const std::string& name, PixelFont font, std::string_view text,
                    int letter_steps, double scale, std::string shown_text = "") {
  const PixelFontForm form = form_of(font);
  const int margin = 3 * form.cell;
  int width = 0;
  for (char c : text) width += c == ' ' ? form.step : letter_steps * form.step;
  PixelCanvas canvas(width + 2 * margin, form.rows * form.cell + 2 * margin);
  canvas.draw(font, margin, margin, text, letter_steps);
  table.push_back({OcrPictureKind::PixelFont,
                   name + "_" + scale_name(scale),
                   canvas.shown(scale),
                   {shown_text.empty() ? std::string(text) : shown_text}});
}

// A sign-in form: labels, a sentence and a link, each a line of its own.
void add_form(std::vector<OcrPicture>& table, const std::string& name, const char* font_path, float size, bool dark) {
  const auto painter = painter_or_failure(font_path);
  if (!painter) return;
  const Rgb ground = dark ? Rgb{32, 33, 36} : Rgb{255, 255, 255};
  const Rgb ink = dark ? Rgb{232, 234, 237} : Rgb{32, 33, 36};
  const std::vector<std::string> lines = {"Username", "Password", "You accept the Terms of Service",
                                          "Forgot your password?"};
  const int step = painter->line_height(size) + int(std::lround(size * 0.8));
  RgbImage image(uint32_t(painter->text_width(lines[2], size) + 40), uint32_t(step * int(lines.size()) + 20));
  fill_image_rect(image, 0, 0, int(image.width), int(image.height), ground);
  for (size_t i = 0; i < lines.size(); ++i) painter->draw(image, 20, 10 + int(i) * step, lines[i], size, ink);
  table.push_back({OcrPictureKind::UiText, name + "_" + std::to_string(int(size)) + (dark ? "px_light" : "px"),
                   std::move(image), lines});
}

// Lines of 12 to 120 px stacked down a page, as a document or a web page
// sets a heading, a banner and small print.
void add_mixed_page(std::vector<OcrPicture>& table, uint32_t width, uint32_t height) {
  const auto painter = painter_or_failure(kDejaVuSans);
  if (!painter) return;
  const SizedText lines[] = {{"Shipping address: Baker Street 221B", 12},
                             {"Order number 98765 is on its way", 16},
                             {"Baker Street 221B", 32},
                             {"Order OK", 64},
                             {"Hello 42", 120}};
  RgbImage image(width, height);
  fill_image_rect(image, 0, 0, int(width), int(height), {255, 255, 255});
  OcrPicture picture{
      OcrPictureKind::MixedSizes, "mixed_sizes_" + std::to_string(width) + "x" + std::to_string(height), {}, {}};
  int top = 24;
  for (const SizedText& line : lines) {
    painter->draw(image, 40, top, line.text, line.size, {32, 32, 32});
    picture.lines.push_back(line.text);
    top += painter->line_height(line.size) + int(line.size / 2);
  }
  picture.image = std::move(image);
  table.push_back(std::move(picture));
}

// Words of several sizes set on one baseline, a row at a time: small print
// beside a large heading, a large number between small words. Each run of
// one size is a line of its own, the runs of a row left to right.
void add_mixed_rows(std::vector<OcrPicture>& table) {
  const auto painter = painter_or_failure(kDejaVuSans);
  if (!painter) return;
  const std::vector<std::vector<SizedText>> rows = {{{"Shipping address:", 12}, {"Baker Street", 32}, {"221B", 12}},
                                                    {{"Order", 16}, {"98765", 64}, {"OK", 16}},
                                                    {{"Hello", 120}, {"42 items", 32}}};
  RgbImage image(1280, 400);
  fill_image_rect(image, 0, 0, 1280, 400, {255, 255, 255});
  OcrPicture picture{OcrPictureKind::MixedSizes, "mixed_sizes_in_rows", {}, {}};
  int baseline = 10;
  for (const auto& row : rows) {
    float largest = 0;
    for (const SizedText& run : row) largest = std::max(largest, run.size);
    baseline += painter->ascent(largest);
    int x = 40;
    for (const SizedText& run : row) {
      x = painter->draw(image, x, baseline - painter->ascent(run.size), run.text, run.size, {32, 32, 32}) +
          int(largest / 3);
      picture.lines.push_back(run.text);
    }
    baseline += painter->line_height(largest) - painter->ascent(largest) + 16;
  }
  picture.image = std::move(image);
  table.push_back(std::move(picture));
}

// Small print close above and below large headings, and headings in a serif
// font, dark on light and light on dark (serifs join letters: a serif "hi"
// is one shape, and the dot of its i lies within it).
void add_headings(std::vector<OcrPicture>& table) {
  const auto sans = painter_or_failure(kDejaVuSans);
  const auto serif = painter_or_failure(kLiberationSerif);
  if (!sans || !serif) return;
  RgbImage image(1280, 520);
  fill_image_rect(image, 0, 0, 1280, 260, {255, 255, 255});
  fill_image_rect(image, 0, 260, 1280, 260, {32, 33, 36});
  const Rgb dark{32, 32, 32}, light{232, 234, 237};
  sans->draw(image, 420, 8, "back Settings Order", 24, dark);
  sans->draw(image, 40, 34, "Hello OK Baker", 120, dark);
  sans->draw(image, 60, 178, "Welcome Welcome Settings", 12, dark);
  serif->draw(image, 40, 204, "42 Shipping Invoice Settings", 32, dark);
  serif->draw(image, 40, 280, "Baker Invoice Order Score", 24, light);
  serif->draw(image, 40, 330, "Shipping this Friday", 96, light);
  table.push_back({OcrPictureKind::MixedSizes,
                   "headings",
                   std::move(image),
                   {"back Settings Order", "Hello OK Baker", "Welcome Welcome Settings", "42 Shipping Invoice Settings",
                    "Baker Invoice Order Score", "Shipping this Friday"}});
}

// A paragraph of two lines in a serif font, as a browser sets body text:
// the pale joints of serif letters at these sizes part some of them.
void add_serif_paragraph(std::vector<OcrPicture>& table, const std::string& name, const char* font_path,
                         float size) {
  const auto painter = painter_or_failure(font_path);
  if (!painter) return;
  const std::vector<std::string> lines = {"Travellers crossing the valley should carry water, a warm jacket",
                                          "and a paper map, since the signal fades beyond the second bridge."};
  const int step = int(std::lround(size * 1.5));
  RgbImage image(uint32_t(painter->text_width(lines[0], size) + 40), uint32_t(2 * step + 30));
  fill_image_rect(image, 0, 0, int(image.width), int(image.height), {255, 255, 255});
  for (size_t i = 0; i < lines.size(); ++i) painter->draw(image, 20, 15 + int(i) * step, lines[i], size, {20, 20, 20});
  table.push_back({OcrPictureKind::UiText, "serif_paragraph_" + name + "_" + std::to_string(int(size)) + "px",
                   std::move(image), lines});
}

// A short line of a monospaced font: a word and a number, two letters and a
// digit a word space apart ("GO 2"), whose space must stay.
void add_short_mono(std::vector<OcrPicture>& table, std::string_view text, float size) {
  const auto painter = painter_or_failure(kDejaVuSansMono);
  if (!painter) return;
  RgbImage image(uint32_t(painter->text_width(text, size) + 20), uint32_t(painter->line_height(size) + 20));
  fill_image_rect(image, 0, 0, int(image.width), int(image.height), {255, 255, 255});
  painter->draw(image, 10, 10, text, size, {0, 0, 0});
  std::string name = "short_mono_" + std::to_string(int(size)) + "px_";
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  table.push_back({OcrPictureKind::UiText, name, std::move(image), {std::string(text)}});
}

// A line of a monospaced font drawn without smoothing (each pixel ink or
// ground), enlarged as a game shows it.
void add_sharp_mono(std::vector<OcrPicture>& table, const std::string& name, std::string_view text, float size,
                    int factor) {
  const auto painter = painter_or_failure(kDejaVuSansMono);
  if (!painter) return;
  RgbImage image(uint32_t(painter->text_width(text, size) + 8), uint32_t(painter->line_height(size) + 8));
  fill_image_rect(image, 0, 0, int(image.width), int(image.height), {255, 255, 255});
  painter->draw(image, 4, 4, text, size, {0, 0, 0});
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = image.pixels[i] < 128 ? 0 : 255;
  table.push_back({OcrPictureKind::PixelFont, name + "_x" + std::to_string(factor), enlarged(image, factor),
                   {std::string(text)}});
}

void put(RgbImage& image, uint32_t x, uint32_t y, Rgb colour) {
  uint8_t* at = image.at(x, y);
  at[0] = colour.r;
  at[1] = colour.g;
  at[2] = colour.b;
}

// Fills the triangle (ax, ay), (bx, by), (cx, cy): the pixels whose middle
// lies inside it.
void fill_triangle(RgbImage& image, double ax, double ay, double bx, double by, double cx, double cy, Rgb colour) {
  auto side = [](double x0, double y0, double x1, double y1, double x, double y) {
    return (x1 - x0) * (y - y0) - (y1 - y0) * (x - x0);
  };
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double d0 = side(ax, ay, bx, by, px, py), d1 = side(bx, by, cx, cy, px, py);
      const double d2 = side(cx, cy, ax, ay, px, py);
      if ((d0 >= 0 && d1 >= 0 && d2 >= 0) || (d0 <= 0 && d1 <= 0 && d2 <= 0)) {
        put(image, x, y, colour);
      }
    }
  }
}

// Fills the ellipse of centre (cx, cy) and half axes rx, ry.
void fill_ellipse(RgbImage& image, double cx, double cy, double rx, double ry, Rgb colour) {
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
      if (dx * dx + dy * dy <= 1) put(image, x, y, colour);
    }
  }
}

// A straight line `width` pixels thick from (x0, y0) to (x1, y1).
void draw_line(RgbImage& image, double x0, double y0, double x1, double y1, double width, Rgb colour) {
  const double length = std::hypot(x1 - x0, y1 - y0);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const double px = x + 0.5 - x0, py = y + 0.5 - y0;
      const double along = (px * (x1 - x0) + py * (y1 - y0)) / length;
      const double across = std::abs(px * (y1 - y0) - py * (x1 - x0)) / length;
      if (along >= 0 && along <= length && across <= width / 2) put(image, x, y, colour);
    }
  }
}

}  // namespace

std::vector<OcrPicture> ocr_picture_table() {
  std::vector<OcrPicture> table;
  for (int scale : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16}) {
    add_pixel_text(table, "arcade_press_start", PixelFont::Arcade8x8, "PRESS START", 1, scale);
  }
  for (int scale : {3, 6, 9, 12}) add_pixel_text(table, "arcade_score", PixelFont::Arcade8x8, "SCORE 1234", 1, scale);
  for (int scale : {4, 9, 10, 12, 14}) {
    add_pixel_text(table, "arcade_game_over_spaced", PixelFont::Arcade8x8, "GAME OVER", 2, scale);
  }
  for (double scale : {1.57, 2.2, 3.2, 5.0, 9.0}) {
    add_pixel_text(table, "score_line", PixelFont::Score5x7, "HI 00047 00255", 1, scale);
  }
  for (double scale : {1.57, 3.2}) {
    PixelCanvas canvas(280, 70);
    canvas.draw(PixelFont::Score5x7, 76, 6, "HI 00255 00255");
    canvas.draw(PixelFont::Score5x7, 24, 34, "GAME OVER", 2);
    table.push_back({OcrPictureKind::PixelFont,
                     "game_over_screen_" + scale_name(scale),
                     canvas.shown(scale),
                     {"HI 00255 00255", "GAME OVER"}});
  }
  // A game over as a browser game shows it, the high score paler than the
  // score, at scales where its zeros were read as letters.
  for (double scale : {2.0, 2.4, 3.1, 3.4}) {
    PixelCanvas canvas(300, 80);
    canvas.draw(PixelFont::Score5x7, 60, 6, "HI 00047", 1, true);
    canvas.draw(PixelFont::Score5x7, 60 + 9 * 14, 6, "00043");
    canvas.draw(PixelFont::Score5x7, 20, 40, "GAME OVER", 2);
    table.push_back({OcrPictureKind::PixelFont,
                     "game_over_two_shades_" + scale_name(scale),
                     canvas.shown(scale),
                     {"HI 00047 00043", "GAME OVER"}});
  }
  // The score line of a running game, the high score paler than the score,
  // at scales where letters as wide as these were read as two.
  struct TwoShades {
    double scale;
    const char* high;
    const char* score;
  };
  for (const TwoShades& line :
       {TwoShades{1.43, "02038", "01200"}, TwoShades{1.57, "02038", "00639"}, TwoShades{2.2, "09599", "00123"}}) {
    PixelCanvas canvas(300, 40);
    canvas.draw(PixelFont::Score5x7, 60, 6, std::string("HI ") + line.high, 1, true);
    canvas.draw(PixelFont::Score5x7, 60 + 9 * 14, 6, line.score);
    table.push_back({OcrPictureKind::PixelFont,
                     "score_line_two_shades_" + scale_name(line.scale),
                     canvas.shown(line.scale),
                     {std::string("HI ") + line.high + " " + line.score}});
  }
  add_mixed_page(table, 1280, 800);
  add_mixed_page(table, 1920, 1080);
  add_mixed_rows(table);
  add_headings(table);
  for (float size = 9; size <= 14; ++size) {
    add_form(table, "liberation_serif", kLiberationSerif, size, false);
    add_form(table, "c059", kC059, size, false);
    add_form(table, "dejavu_sans", kDejaVuSans, size, false);
    add_form(table, "liberation_sans", kLiberationSans, size, false);
  }
  add_serif_paragraph(table, "liberation_serif", kLiberationSerif, 16);
  add_serif_paragraph(table, "liberation_serif", kLiberationSerif, 20);
  add_serif_paragraph(table, "dejavu_serif", kDejaVuSerif, 18);
  add_serif_paragraph(table, "c059", kC059, 18);
  add_serif_paragraph(table, "nimbus_roman", kNimbusRoman, 18);
  add_serif_paragraph(table, "nimbus_roman", kNimbusRoman, 20);
  for (int factor : {1, 2}) add_sharp_mono(table, "mono_score", "SCORE 1234", 13, factor);
  for (const char* text : {"GO 2", "OK 7", "UP 1"}) {
    for (float size : {16.0f, 24.0f}) add_short_mono(table, text, size);
  }
  for (float size : {10.0f, 12.0f, 14.0f}) {
    add_form(table, "liberation_serif", kLiberationSerif, size, true);
    add_form(table, "c059", kC059, size, true);
    add_form(table, "dejavu_sans", kDejaVuSans, size, true);
  }
  // Pictures without text: a red square on white, a red square alone, a
  // plain white picture and a few coloured shapes.
  RgbImage square(40, 40);
  fill_image_rect(square, 0, 0, 40, 40, {255, 255, 255});
  fill_image_rect(square, 15, 15, 10, 10, {220, 30, 30});
  table.push_back({OcrPictureKind::NoText, "red_square_on_white", std::move(square), {}});
  RgbImage red(10, 10);
  fill_image_rect(red, 0, 0, 10, 10, {220, 30, 30});
  table.push_back({OcrPictureKind::NoText, "red_square", std::move(red), {}});
  RgbImage white(64, 64);
  fill_image_rect(white, 0, 0, 64, 64, {255, 255, 255});
  table.push_back({OcrPictureKind::NoText, "white", std::move(white), {}});
  RgbImage shapes(200, 60);
  fill_image_rect(shapes, 0, 0, 200, 60, {240, 240, 240});
  fill_image_rect(shapes, 10, 15, 30, 30, {26, 108, 224});
  fill_image_rect(shapes, 60, 20, 20, 20, {40, 167, 69});
  fill_image_rect(shapes, 100, 10, 12, 40, {220, 53, 69});
  fill_image_rect(shapes, 130, 27, 50, 6, {60, 60, 60});
  table.push_back({OcrPictureKind::NoText, "shapes", std::move(shapes), {}});
  // Filled triangles pointing down and up, a disc, a disc half behind
  // another and thin lines at a slant, on pale grounds.
  RgbImage drawing(400, 240);
  fill_image_rect(drawing, 0, 0, 400, 240, {244, 240, 232});
  fill_triangle(drawing, 20, 20, 80, 20, 50, 75, {176, 136, 108});
  fill_triangle(drawing, 100, 30, 145, 30, 122, 80, {60, 180, 80});
  fill_triangle(drawing, 170, 80, 230, 80, 200, 25, {180, 100, 170});
  fill_ellipse(drawing, 290, 50, 28, 28, {30, 60, 220});
  fill_ellipse(drawing, 80, 170, 30, 22, {40, 30, 10});
  fill_ellipse(drawing, 60, 170, 26, 30, {10, 20, 200});
  draw_line(drawing, 180, 140, 260, 200, 2, {40, 80, 40});
  draw_line(drawing, 300, 130, 312, 200, 1.5, {20, 20, 120});
  draw_line(drawing, 340, 150, 365, 168, 2, {120, 40, 40});
  table.push_back({OcrPictureKind::NoText, "triangles_discs_and_lines", std::move(drawing), {}});
  return table;
}

bool show_on_root(const std::string& display, const RgbImage& image, std::string* why) {
  auto fail = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  xcb_connection_t* conn = connect_display(display);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return fail("cannot connect to " + display);
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  if (screen->root_depth != 24 || image.width > screen->width_in_pixels || image.height > screen->height_in_pixels) {
    xcb_disconnect(conn);
    return fail("the image does not fit the screen of " + display);
  }
  const xcb_pixmap_t pixmap = xcb_generate_id(conn);
  xcb_create_pixmap(conn, 24, pixmap, screen->root, uint16_t(image.width), uint16_t(image.height));
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, pixmap, 0, nullptr);
  const size_t max_bytes = size_t{xcb_get_maximum_request_length(conn)} * 4 - 64;
  const uint32_t rows_per_put = std::max<uint32_t>(1, uint32_t(max_bytes / (size_t{image.width} * 4)));
  std::vector<uint32_t> strip;
  for (uint32_t row = 0; row < image.height; row += rows_per_put) {
    const uint32_t rows = std::min(rows_per_put, image.height - row);
    strip.resize(size_t{image.width} * rows);
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t x = 0; x < image.width; ++x) {
        const uint8_t* p = image.at(x, row + r);
        strip[size_t{r} * image.width + x] = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      }
    }
    xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(image.width), uint16_t(rows), 0, int16_t(row),
                  0, 24, uint32_t(strip.size() * 4), reinterpret_cast<const uint8_t*>(strip.data()));
  }
  // The root keeps its background after this client has gone.
  xcb_change_window_attributes(conn, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
  xcb_clear_area(conn, 0, screen->root, 0, 0, 0, 0);
  xcb_free_gc(conn, gc);
  xcb_free_pixmap(conn, pixmap);
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  xcb_disconnect(conn);
  return true;
}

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
        if (!line.empty()) {
          const size_t first = page.words.size();
          painter.draw(page.image, pen, line_top, line, size, style.text, &page.words);
          for (size_t i = first; i < page.words.size(); ++i) page.words[i].light = dark;
        }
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

std::unique_ptr<TestWindow> save_as_window(const std::string& display, int x, int y, std::vector<PaintedWord>* painted,
                                           std::string* why) {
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
