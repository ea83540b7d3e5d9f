// The OCR on pictures of tests/data/ocr/cases (made by make_pictures.py
// --cases; those named corpus_* come from the tune half of the generated OCR
// corpus), each with what it must read: drawings without text read nothing,
// a badge reads its digit, a terminal's row reads as one line, heavy words
// cut close to their ink and a lone small character read as drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "dispatch/host_dispatch.h"
#include "ocr/read_text.h"
#include "png/png_codec.h"
#include "support/ocr_models.h"
#include "support/ocr_table_scores.h"
#include "support/ocr_text_painter.h"
#include "support/private_display.h"

namespace ostrel {
namespace {

using test::TestOcrModels;

RgbImage case_picture(const std::string& file) {
  std::ifstream in(test::ocr_table_dir() / "cases" / file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto image = decode_png_rgb(bytes);
  EXPECT_TRUE(image) << file << ": " << (image ? "" : image.error().text());
  return image ? *image : RgbImage{};
}

std::vector<std::string> lines_read(const std::string& file) {
  auto lines = read_text(case_picture(file));
  EXPECT_TRUE(lines) << file << ": " << (lines ? "" : lines.error().text());
  std::vector<std::string> out;
  if (lines) {
    for (const OcrLine& line : *lines) out.push_back(line.text);
  }
  return out;
}

// Icons, widgets, shapes, textures and charts: ink that looks like a glyph
// here and there (a triangle's outline an A, a check mark a v, a radio
// button an O, a spinner's arc a C, the crosses left between the merged dots
// of a halftone a row of E, a rating's stars "kk kk", an up arrow, block or
// thin, a t, hazard stripes "MK", two stars "w", a rain cloud "ye"), and no
// text.
TEST(ReadingCases, DrawingsWithoutTextAnswerNoLines) {
  TestOcrModels models;
  for (const char* file :
       {"icon_outlined_triangle.png", "icon_check_mark.png", "icon_heavy_plus.png", "widget_checkbox.png",
        "widget_radio_buttons.png", "texture_noise.png", "corpus_halftone_crosses.png", "corpus_halftone_dots.png",
        "corpus_shapes_triangle_check_ring.png", "corpus_icons.png", "corpus_scattered_dots.png",
        "corpus_widgets_spinners.png", "corpus_widgets_rating_stars.png",
        "corpus_shapes_block_arrow.png", "corpus_shapes_thin_arrow_ring.png", "corpus_hazard_stripes.png",
        "corpus_shapes_stars_diamond_check.png", "corpus_icon_rain_cloud_tile.png"}) {
    const std::vector<std::string> lines = lines_read(file);
    EXPECT_TRUE(lines.empty()) << file << ": " << testing::PrintToString(lines);
  }
}

// A white digit in a filled red or blue disc on a white page: the disc is the
// ground the digit is drawn on, and the digit reads as itself. At 8 and 10 px
// in a 16 px disc it may read as nothing, never as another character, nor
// may the icon beside a badge (a table's three cells, read as an 8); a
// bold 1, narrow as a stem, is a glyph of the badge's "12", not a shape.
TEST(ReadingCases, ABadgeReadsItsDigitOrNothing) {
  TestOcrModels models;
  struct Badge {
    const char* file;
    const char* digit;
    bool must_read;
  };
  for (const Badge& b : {Badge{"badge_roboto_22_13_3.png", "3", true}, Badge{"badge_roboto_28_16_8.png", "8", true},
                         Badge{"badge_opensans_28_16_2.png", "2", true}, Badge{"badge_opensans_18_11_3.png", "3", true},
                         Badge{"badge_roboto_18_11_5.png", "5", true}, Badge{"badge_roboto_22_13_1.png", "1", true},
                         Badge{"badge_opensans_28_16_6.png", "6", true}, Badge{"badge_roboto_28_16_4.png", "4", true},
                         Badge{"badge_roboto_28_16_9.png", "9", true},
                         Badge{"corpus_badge_3_filling_its_picture.png", "3", true},
                         Badge{"badge_dejavusans_16_10_3.png", "3", false},
                         Badge{"badge_dejavusans_16_8_8.png", "8", false},
                         Badge{"corpus_badge_3_beside_a_table_icon.png", "3", false},
                         Badge{"corpus_badge_12_beside_a_bag_icon.png", "12", true}}) {
    const std::vector<std::string> lines = lines_read(b.file);
    if (lines.empty() && !b.must_read) continue;
    EXPECT_EQ(lines, std::vector<std::string>{b.digit}) << b.file;
  }
}

// Rows of terminals, their columns several blank cells apart: FreeMono in an
// xterm, whose thin strokes shade two pixel columns each at half ink (a t is
// a bar and a hook without its stem), a df listing, and an ls -l listing
// whose dashes touch. Each row is one line of as many runs between blanks as
// it shows (a misread character aside); a word space is a blank cell, not a
// gap the recogniser sees beside a narrow glyph ("run. jpg").
TEST(ReadingCases, TerminalRowsReadAsOneLineEach) {
  TestOcrModels models;
  EXPECT_EQ(lines_read("xterm_freemono13_ping.png"),
            (std::vector<std::string>{"$ ping -c 3 gateway",
                                      "3 packets transmitted, 3 received, 0% packet loss, time 2003ms", "$"}));
  const auto runs = [](const std::string& line) {
    std::istringstream in(line);
    return std::distance(std::istream_iterator<std::string>(in), std::istream_iterator<std::string>());
  };
  struct Terminal {
    const char* file;
    std::vector<std::string> rows;
  };
  for (const Terminal& t :
       {Terminal{"xterm_dejavusansmono10_df.png",
                 {"$ df -h", "Filesystem      Size  Used Avail Use% Mounted on", "/dev/sda1        94G   41G   49G  46% /",
                  "tmpfs           3.9G     0  3.9G   0% /dev/shm", "$"}},
        Terminal{"corpus_terminal_ls_columns.png",
                 {"olga@desk:/etc$ ls -l", "total 692", "-rwxr--r-x  9 vera staff 172810 Nov 17 20:26 castle.h",
                  "-rw-r-xr-- 12 vera staff    265 Dec 10 18:45 never_soft.txt",
                  "drw----r-x  9 vera staff   4096 Jan 20  2019 photos",
                  "-rw----r-x  1 vera staff    290 Dec  7 02:28 stick.csv",
                  "-rw----r--  4 vera staff 401177 Oct  9 19:13 value_74.png",
                  "drw-r-x---  4 vera staff   4096 Oct 22 18:40 work", "olga@desk:/etc$"}},
        Terminal{"corpus_terminal_file_name_dots.png", {"finn@nas:~$ wc -l run.jpg", "6793 run.jpg", "finn@nas:~$"}}}) {
    const std::vector<std::string> read = lines_read(t.file);
    ASSERT_EQ(read.size(), t.rows.size()) << t.file << ": " << testing::PrintToString(read);
    for (size_t i = 0; i < t.rows.size(); ++i) EXPECT_EQ(runs(read[i]), runs(t.rows[i])) << t.rows[i] << " read " << read[i];
  }
  EXPECT_EQ(lines_read("xterm_dejavusansmono10_df.png")[1], "Filesystem Size Used Avail Use% Mounted on");
  EXPECT_EQ(lines_read("corpus_terminal_file_name_dots.png")[1], "6793 run.jpg");
}

// Labels in a proportional font scattered over a window (the right-hand
// tile of the picture table's tile_1500x900.png) fit a grid of some pitch
// each at its own place, but stand on no terminal's grid: a word space stays
// a space, not a glyph's cell ("Budget2024").
TEST(ReadingCases, ScatteredLabelsKeepTheirWordSpaces) {
  TestOcrModels models;
  const std::vector<std::string> lines = lines_read("labels_scattered_over_a_window.png");
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Budget 2024") != lines.end()) << testing::PrintToString(lines);
}

// The row of a terminal is found whole on the screen, the words of it too.
TEST(ReadingCases, TextWaitFindsATerminalRowAndItsWords) {
  const RgbImage image = case_picture("xterm_freemono13_ping.png");
  test::PrivateDisplay display(int(image.width), int(image.height));
  ASSERT_TRUE(display.ok());
  TestOcrModels models;
  std::string why;
  ASSERT_TRUE(test::show_on_root(display.name(), image, &why)) << why;
  for (const char* text : {"3 packets transmitted*", "transmitted", "received"}) {
    auto found = host_dispatch("wait_for_text", Json{{"text", text}, {"timeoutMs", 0}});
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE((*found)["found"].get<bool>()) << text;
  }
}

// Heavy words set large, the picture cut at 0 to 2 px from their ink: too
// little ground round them for a fill of its own.
TEST(ReadingCases, HeavyWordsCutCloseToTheirInk) {
  TestOcrModels models;
  for (const auto& [file, word] : {std::pair{"heavy_bold_120_margin0.png", "BOLD"},
                                   std::pair{"heavy_max_100_margin1.png", "MAX"},
                                   std::pair{"heavy_88_140_margin2.png", "88"},
                                   std::pair{"heavy_help_90_margin0.png", "HELP"}}) {
    EXPECT_EQ(lines_read(file), std::vector<std::string>{word}) << file;
  }
}

// A character alone at 8 and 9 px (7 to 8 px of ink), and one beside a green
// status dot, which is a drawn dot and no letter of its line.
TEST(ReadingCases, ALoneSmallCharacterReadsAsItself) {
  TestOcrModels models;
  for (const auto& [file, text] :
       {std::pair{"lone_3_9.png", "3"}, std::pair{"lone_7_8.png", "7"}, std::pair{"lone_a_9.png", "A"},
        std::pair{"lone_3_9_beside_status_dot.png", "3"}, std::pair{"lone_3_11_beside_status_dot.png", "3"}}) {
    EXPECT_EQ(lines_read(file), std::vector<std::string>{text}) << file;
  }
}

// Large words of a 5 x 7 pixel font a blank cell apart, read from a reduced
// copy that blurs the word space wider: one line of both words.
TEST(ReadingCases, APixelFontPhraseReadsAsOneLine) {
  TestOcrModels models;
  const std::vector<std::string> lines = lines_read("corpus_pixel_font_you_win.png");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(test::reading_words(lines).size(), 2u) << lines[0];
}

}  // namespace
}  // namespace ostrel
