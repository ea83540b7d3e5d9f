// The OCR against a table of pictures made here (ocr_picture_table): pixel
// fonts enlarged 1 to 16 times, pages of mixed sizes, serif and sans UI text
// of 9 to 14 px both ways round, and pictures without text. Each must read
// as the text it shows, line by line in reading order; one without text
// answers no lines. The pictures of a kind are read in one test, on one
// engine.
#include <gtest/gtest.h>

#include <cctype>

#include "ocr/read_text.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"

namespace ostrel {
namespace {

using test::OcrPicture;
using test::OcrPictureKind;

struct Kind {
  const char* name;
  OcrPictureKind kind;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// A line's words as ocr_image answers them (without the punctuation round
// them), one space apart: a stray mark beside a word is no misreading.
std::string words_of(const OcrLine& line) {
  std::string out;
  for (const OcrWord& word : line.words) out += (out.empty() ? "" : " ") + word.text;
  return out;
}

std::string words_of(const std::string& text) {
  OcrLine line;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find(' ', start), text.size());
    std::string word = text.substr(start, end - start);
    while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.back()))) word.pop_back();
    while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.front()))) word.erase(0, 1);
    if (!word.empty()) line.words.push_back(OcrWord{word});
    start = end + 1;
  }
  return words_of(line);
}

std::vector<std::string> texts_of(const std::vector<OcrLine>& lines) {
  std::vector<std::string> out;
  for (const OcrLine& line : lines) out.push_back(line.text);
  return out;
}

class PictureTable : public ::testing::TestWithParam<Kind> {};

TEST_P(PictureTable, EveryPictureReadsAsTheTextItShows) {
  test::TestOcrModels models;
  size_t pictures = 0;
  for (const OcrPicture& picture : test::ocr_picture_table()) {
    if (picture.kind != GetParam().kind) continue;
    ++pictures;
    auto lines = read_text(picture.image);
    ASSERT_TRUE(lines) << picture.name << ": " << lines.error().text();
    std::vector<std::string> read;
    for (const OcrLine& line : *lines) read.push_back(words_of(line));
    std::vector<std::string> shown;
    for (const std::string& line : picture.lines) shown.push_back(words_of(line));
    EXPECT_EQ(read, shown) << picture.name << ", read as:\n" << testing::PrintToString(texts_of(*lines));
  }
  EXPECT_GT(pictures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PictureTable,
                         ::testing::Values(Kind{"PixelFonts", OcrPictureKind::PixelFont},
                                           Kind{"MixedSizes", OcrPictureKind::MixedSizes},
                                           Kind{"UiText", OcrPictureKind::UiText},
                                           Kind{"NoText", OcrPictureKind::NoText}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
