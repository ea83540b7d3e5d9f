// ocr_image: tiles, the merge of their lines, words from recognised
// characters, the answer's form and the parameter errors.
#include "ocr/ocr_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "png/png_codec.h"
#include "support/native_client.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TestOcrModels;

// Turns each planned tile into left, top, right and bottom edges, right and bottom being x + width
// and y + height, so the checks below compare edges, not sizes.
std::vector<std::array<uint32_t, 4>> tiles_of(uint32_t w, uint32_t h) {
  std::vector<std::array<uint32_t, 4>> out;
  for (const auto& t : plan_ocr_tiles(w, h)) out.push_back({t.x, t.y, t.x + t.width, t.y + t.height});
  return out;
}

TEST(OcrTiles, OverlapByTheFixedMargins) {
  using Tiles = std::vector<std::array<uint32_t, 4>>;  // left, top, right, bottom
  // Ten pixels high gives one row; the two columns, each 705 wide, overlap by 705 - 321 = 384.
  EXPECT_EQ(tiles_of(1025, 10), (Tiles{{0, 0, 705, 10}, {321, 0, 1025, 10}}));
  // Columns overlap by 1152 - 768 = 384 as above, rows by 604 - 476 = 128, so both corners of the
  // image lie in one tile each.
  EXPECT_EQ(tiles_of(1920, 1080),
            (Tiles{{0, 0, 1152, 604}, {768, 0, 1920, 604}, {0, 476, 1152, 1080}, {768, 476, 1920, 1080}}));
  const auto big = tiles_of(3840, 2160);
  ASSERT_EQ(big.size(), 12u);
  // Outer columns are 1152 wide and inner ones 1344, each pair of neighbours sharing 384 (1152 -
  // 768, 2112 - 1728, 3072 - 2688); rows share 128 (784 - 656, 1504 - 1376).
  const uint32_t columns[][2] = {{0, 1152}, {768, 2112}, {1728, 3072}, {2688, 3840}};
  const uint32_t rows[][2] = {{0, 784}, {656, 1504}, {1376, 2160}};
  for (size_t r = 0; r < 3; ++r) {
    for (size_t c = 0; c < 4; ++c) {
      // Tiles come row by row, so row r, column c sits at r * 4 + c.
      EXPECT_EQ(big[r * 4 + c], (std::array<uint32_t, 4>{columns[c][0], rows[r][0], columns[c][1], rows[r][1]}));
    }
  }
}

// Builds one recognised character from its code point and box edges, in the order left, top,
// right, bottom.
OcrChar ch(char32_t c, int32_t l, int32_t t, int32_t r, int32_t b) { return OcrChar{c, l, t, r, b}; }

// A line of characters, each 10 wide and 12 high, from x = 0, spaces too.
std::vector<OcrChar> chars_of(std::u32string_view text) {
  std::vector<OcrChar> out;
  // Character i covers x from i * 10 to i * 10 + 10 and y from 5 to 17, a box 12 high.
  for (size_t i = 0; i < text.size(); ++i) out.push_back(ch(text[i], int32_t(i * 10), 5, int32_t(i * 10 + 10), 17));
  return out;
}

TEST(OcrWords, SplitAtSpacesTrimmedOfPunctuationAndMoved) {
  const std::vector<OcrLineChars> lines = {
      std::nullopt,      // unreadable: skipped
      chars_of(U"   "),  // blank: skipped
      chars_of(U"(Save), - \u00e9t\u00e9!"),
      chars_of(U" two  spaces "),
  };
  // The last two arguments move every box: x by 100, y by 1000, so the top of 5 becomes 1005.
  const auto out = lines_from_chars(lines, 100, 1000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "(Save), - \u00e9t\u00e9!");
  ASSERT_EQ(out[0].words.size(), 3u);
  EXPECT_EQ(out[0].words[0].text, "Save");
  // "(Save)," is characters 0 to 6, seven boxes of 10 from x 0: width 70, moved to x 100.
  EXPECT_EQ(out[0].words[0].x, 100.0);  // the rectangle keeps the brackets and comma
  EXPECT_EQ(out[0].words[0].width, 70.0);
  EXPECT_EQ(out[0].words[0].y, 1005.0);
  EXPECT_EQ(out[0].words[0].height, 12.0);
  // "-" is character 8: 8 * 10 + 100 = 180.
  EXPECT_EQ(out[0].words[1].text, "-");  // no letter or digit: kept as it is
  EXPECT_EQ(out[0].words[1].x, 180.0);
  EXPECT_EQ(out[0].words[2].text, "\u00e9t\u00e9");
  EXPECT_EQ(out[1].text, " two  spaces ");
  ASSERT_EQ(out[1].words.size(), 2u);
  EXPECT_EQ(out[1].words[1].text, "spaces");
  // "spaces" starts at character 6 of " two  spaces ": 60 + 100 = 160; the double space makes no
  // empty word, so there are only two.
  EXPECT_EQ(out[1].words[1].x, 160.0);
}

// Joins the words' texts with single spaces into the line's text and keeps each word's rectangle
// as given.
OcrLine line_of(std::vector<std::tuple<const char*, double, double, double, double>> words) {
  OcrLine line;
  for (const auto& [text, x, y, w, h] : words) {
    if (!line.text.empty()) line.text += " ";
    line.text += text;
    line.words.push_back(OcrWord{text, x, y, w, h});
  }
  return line;
}

// Line texts in order, so a whole merge result checks as one vector of strings.
std::vector<std::string> texts(const std::vector<OcrLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(OcrMerge, DropsRepeatsAndCutCopiesThenOrdersByPlace) {
  const std::vector<OcrLine> lines = {
      line_of({{"Lower", 50, 300, 40, 12}}),
      line_of({{"File", 10, 100, 30, 12}, {"Save", 50, 100, 30, 12}}),  // tile 1
      line_of({{"Left", 5, 300, 30, 12}}),
      line_of({{"File", 10, 100, 30, 12}, {"Save", 51, 101, 30, 12}}),                           // tile 2: same line
      line_of({{"Sa", 50, 100, 14, 12}}),                                                        // cut copy
      line_of({{"File", 10, 100, 30, 12}, {"Save", 50, 100, 30, 12}, {"As", 90, 100, 20, 12}}),  // longest
      line_of({{"Half", 200, 100, 40, 12}}),
      line_of({{"Half", 220, 100, 40, 12}}),  // overlaps the other by exactly half: dropped
      line_of({{"Thin", 500, 500, 0, 12}}),   // no area: never covered
      line_of({{"Thin", 500, 500, 0, 12}}),
  };
  const auto merged = merge_tile_lines(lines);
  // The survivors sort by y, then x: File (x 10) before Half (x 200) at y 100, Left (x 5) before
  // Lower (x 50) at y 300, then both zero-area Thin lines at y 500.
  EXPECT_EQ(texts(merged), (std::vector<std::string>{"File Save As", "Half", "Left", "Lower", "Thin", "Thin"}));
}

// A line longer than the tiles' overlap: each tile reads the part it holds
// whole, and the parts repeat the words in the overlap. The line comes back
// once, whole; a part whose other words lie elsewhere stays a line of its own.
TEST(OcrMerge, JoinsThePartsOfALineThatTileSidesCut) {
  // The first two parts share "using flag:" at the same places and become one line; "Save" alone
  // links the last two, whose other words lie on different rows, so they stay apart.
  const auto merged = merge_tile_lines({
      line_of({{"You", 10, 100, 30, 12},
               {"are", 50, 100, 30, 12},
               {"using", 90, 100, 40, 12},
               {"flag:", 140, 100, 40, 12}}),  // the first tile's part
      line_of({{"using", 90, 100, 40, 12},
               {"flag:", 140, 100, 40, 12},
               {"will", 190, 100, 30, 12},
               {"suffer.", 230, 100, 60, 12}}),  // the second's
      line_of({{"Open", 10, 200, 40, 12}, {"Save", 60, 200, 40, 12}}),
      line_of({{"Save", 60, 200, 40, 12}, {"Close", 60, 300, 40, 12}}),  // the rest on another row
  });
  EXPECT_EQ(texts(merged), (std::vector<std::string>{"You are using flag: will suffer.", "Open Save", "Save Close"}));
  ASSERT_EQ(merged[0].words.size(), 6u);
  EXPECT_EQ(merged[0].words[5].text, "suffer.");
  // The joined line keeps the second part's rectangles for the words only it held.
  EXPECT_EQ(merged[0].words[5].x, 230.0);
}

TEST(OcrAnswer, WritesRectsAsFloatingPointNumbers) {
  // With no lines, "lines" is an empty array and "text" an empty string.
  EXPECT_EQ(to_compact_json(ocr_answer_json({})), R"({"lines":[],"text":""})");
  const auto json = ocr_answer_json({line_of({{"Save", 12, 40, 57, 14}}), line_of({{"As", 1, 2, 3, 4}})});
  // Whole-number rectangles still print with ".0", keys appear in sorted order, and the top-level
  // text joins line texts with a newline.
  EXPECT_EQ(
      to_compact_json(json),
      R"({"lines":[{"text":"Save","words":[{"rect":{"height":14.0,"width":57.0,"x":12.0,"y":40.0},"text":"Save"}]},)"
      R"({"text":"As","words":[{"rect":{"height":4.0,"width":3.0,"x":1.0,"y":2.0},"text":"As"}]}],"text":"Save\nAs"})");
}

// Encodes an RGB image as PNG bytes held in a string, ready for a file or base64.
std::string png_of(const RgbImage& image) {
  auto png = encode_png(image.pixels, image.width, image.height, PixelLayout::Rgb, 3780);
  return std::string(png->begin(), png->end());
}

// A 200 by 40 white image with one word drawn in black at (20, 10), size 16.
RgbImage word_image(const char* text) {
  auto painter = test::TextPainter::open();
  RgbImage image(200, 40);
  test::fill_image_rect(image, 0, 0, 200, 40, {255, 255, 255});
  painter->draw(image, 20, 10, text, 16, {0, 0, 0});
  return image;
}

TEST(OcrImage, TakesContentBeforePathAndReportsBadInput) {
  TestOcrModels models;
  test::TempDir dir;
  const fs::path file = dir.path() / "word.png";
  std::ofstream(file, std::ios::binary) << png_of(word_image("Copy"));
  const std::string save = base64_encode(png_of(word_image("Save")));

  // Given both, the content wins: "Save" comes from the base64 bytes, not "Copy" from the file.
  auto reply = host_dispatch("ocr_image", Json{{"content", save}, {"path", file.string()}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["text"], "Save");
  // A content that is not a string is passed over, and the path's file is read instead.
  reply = host_dispatch("ocr_image", Json{{"content", 7}, {"path", file.string()}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["text"], "Copy");

  // A plain image holds no text.
  RgbImage blank(300, 200);
  test::fill_image_rect(blank, 0, 0, 300, 200, {240, 240, 240});
  reply = host_dispatch("ocr_image", Json{{"content", base64_encode(png_of(blank))}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(to_compact_json(*reply), R"({"lines":[],"text":""})");

  const std::string missing = (dir.path() / "none.png").string();
  // An empty object, an array and a non-string path all give the same message; "abc" fails as
  // base64 for its length of 3; a missing file and a directory give their system errors with their
  // codes.
  const std::pair<Json, std::string> errors[] = {
      {Json::object(), "bad_params: pass image bytes as 'content' (base64) or a 'path'"},
      {Json::array(), "bad_params: pass image bytes as 'content' (base64) or a 'path'"},
      {Json{{"path", 3}}, "bad_params: pass image bytes as 'content' (base64) or a 'path'"},
      {Json{{"content", "abc"}}, "bad_params: base64 decode failed: Invalid input length: 3"},
      {Json{{"path", missing}}, "read_failed: " + missing + ": No such file or directory (os error 2)"},
      {Json{{"path", dir.path().string()}}, "read_failed: " + dir.path().string() + ": Is a directory (os error 21)"},
  };
  // Each case must fail, and with exactly its text.
  for (const auto& [params, text] : errors) {
    reply = host_dispatch("ocr_image", params);
    ASSERT_FALSE(reply) << params;
    EXPECT_EQ(reply.error().text(), text);
  }
  // A JPEG file (its first bytes are enough) is no image here.
  reply =
      host_dispatch("ocr_image", Json{{"content", base64_encode(std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11))}});
  ASSERT_FALSE(reply);
  // The bytes reach the decoder and fail there; rfind at 0 checks only that the message starts
  // with this prefix.
  EXPECT_EQ(reply.error().text().rfind("bad_image: cannot decode: ", 0), 0u) << reply.error().text();
}

TEST(OcrImage, ReadsRotatedText) {
  TestOcrModels models;
  auto painter = test::TextPainter::open();
  const test::TextPage page = test::render_word_lines(*painter, 600, 400, 3, {255, 255, 255}, {0, 0, 0});
  // Turned a quarter clockwise: the lines run top to bottom.
  RgbImage turned(page.image.height, page.image.width);
  // A quarter turn clockwise: pixel (x, y) goes to (height - 1 - y, x), so on the 600 by 400 page
  // the top-left pixel lands at (399, 0).
  for (uint32_t y = 0; y < page.image.height; ++y) {
    for (uint32_t x = 0; x < page.image.width; ++x) {
      std::copy_n(page.image.at(x, y), 3, turned.at(page.image.height - 1 - y, x));
    }
  }
  auto reply = host_dispatch("ocr_image", Json{{"content", base64_encode(png_of(turned))}});
  ASSERT_TRUE(reply) << reply.error().text();
  size_t read = 0, tall = 0;
  // A multiset, so a word painted twice counts only when read twice, and an erased match is never
  // counted again.
  std::multiset<std::string> painted;
  for (const auto& w : page.words) painted.insert(w.text);
  for (const auto& line : (*reply)["lines"]) {
    for (const auto& w : line["words"]) {
      auto it = painted.find(w["text"].get<std::string>());
      if (it == painted.end()) continue;
      painted.erase(it);
      ++read;
      if (w["rect"]["height"].get<double>() > w["rect"]["width"].get<double>()) ++tall;
    }
  }
  // At least nine in ten painted words must be found, integer division rounding the bound down.
  EXPECT_GE(read, page.words.size() * 9 / 10) << (*reply)["text"];
  // Each word matched must have a box taller than wide.
  EXPECT_EQ(tall, read);  // the rectangles stand upright on the turned image
}

TEST(OcrImage, ConcurrentRequestsEachGetTheirOwnText) {
  TestOcrModels models;
  const char* words[] = {"Save", "Copy", "Open", "Close", "Print", "Export"};
  std::vector<std::thread> threads;
  std::vector<std::string> read(std::size(words));
  for (size_t i = 0; i < std::size(words); ++i) {
    // Each thread stores its text, or the error text, in its own slot, so a failure shows up in
    // the comparison below.
    threads.emplace_back([&, i] {
      auto reply = host_dispatch("ocr_image", Json{{"content", base64_encode(png_of(word_image(words[i])))}});
      read[i] = reply ? (*reply)["text"].get<std::string>() : reply.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(read[i], words[i]);
}

TEST(OcrImage, NativeHostReadsAndExitsCleanlyWithTheEngineRunning) {
  TestOcrModels models;
  test::NativeHostClient host;
  ASSERT_TRUE(host.started());
  auto reply = host.call("ocr_image", Json{{"content", base64_encode(png_of(word_image("Copy")))}});
  ASSERT_TRUE(reply);
  // Over native messaging the answer sits under "result".
  EXPECT_EQ((*reply)["result"]["text"], "Copy") << *reply;
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
  // Closing input with the engine running must give exit code 0 and nothing written to stderr.
  EXPECT_EQ(host.stderr_text(), "");
}

}  // namespace
}  // namespace ostrel
