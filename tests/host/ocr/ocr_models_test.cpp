// The OCR model folder, ocr_install_models, and the once-per-process engine
// with its remembered failures. The engine cell lives as long as the process,
// so every test that builds it relies on running in a process of its own
// (ctest runs each test that way).
#include "ocr/ocr_models.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "png/png_codec.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::TestOcrModels;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

Json install_params() {
  return Json{{"detection", base64_encode(file_bytes(test::installed_detection_model()))},
              {"recognition", base64_encode(file_bytes(test::installed_recognition_model()))}};
}

// A small PNG showing the word "Save".
Json save_image_params() {
  auto painter = test::TextPainter::open();
  EXPECT_TRUE(painter);
  RgbImage image(160, 40);
  test::fill_image_rect(image, 0, 0, 160, 40, {255, 255, 255});
  painter->draw(image, 20, 10, "Save", 16, {0, 0, 0});
  auto png = encode_png(image.pixels, image.width, image.height, PixelLayout::Rgb, 3780);
  return Json{{"content", base64_encode(std::span<const uint8_t>(*png))}};
}

std::string expected_missing(const fs::path& dir) {
  return "ocr_models_missing: expected " + (dir / "text-detection.traineddata").string() +
         " and text-recognition.traineddata \u2014 ";
}

TEST(OcrModelFolder, FollowsTheEnvironment) {
  TempHome home;
  ScopedEnv env;
  env.set("OSTREL_OCR_MODELS", "/opt/models");
  EXPECT_EQ(ocr_models_dir(), fs::path("/opt/models"));
  env.set("OSTREL_OCR_MODELS", "");
  EXPECT_EQ(ocr_models_dir(), fs::path(""));
  env.unset("OSTREL_OCR_MODELS");
  EXPECT_EQ(ocr_models_dir(), home.data_home() / "ostrel" / "ocr-models");
  env.set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(ocr_models_dir(), home.home() / ".local/share/ostrel/ocr-models");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(ocr_models_dir(), home.home() / ".local/share/ostrel/ocr-models");
}

TEST(OcrModels, MissingUntilInstalledThenReadsWithoutRestart) {
  TestOcrModels models(TestOcrModels::Contents::Empty);
  // Engine access comes before the parameters are looked at.
  auto reply = host_dispatch("ocr_image", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text().rfind(expected_missing(models.dir()), 0), 0u) << reply.error().text();
  EXPECT_NE(reply.error().text().find("tesseract-ocr-osd"), std::string::npos);
  EXPECT_NE(reply.error().text().find("ocr_install_models"), std::string::npos);
  EXPECT_TRUE(reply.error().text().ends_with("(or call ocr_install_models), or set OSTREL_OCR_MODELS to their folder"));

  // One file is not enough, and nothing is remembered.
  fs::copy_file(test::installed_detection_model(), models.detection());
  reply = host_dispatch("ocr_image", save_image_params());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text().rfind("ocr_models_missing: ", 0), 0u);

  auto installed = host_dispatch("ocr_install_models", install_params());
  ASSERT_TRUE(installed) << installed.error().text();
  const Json expected{{"installed", Json::array({Json{{"bytes", fs::file_size(test::installed_detection_model())},
                                                      {"path", models.detection().string()}},
                                                 Json{{"bytes", fs::file_size(test::installed_recognition_model())},
                                                      {"path", models.recognition().string()}}})}};
  EXPECT_EQ(*installed, expected);
  EXPECT_EQ(file_bytes(models.recognition()), file_bytes(test::installed_recognition_model()));

  reply = host_dispatch("ocr_image", save_image_params());
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["text"], "Save");
}

TEST(OcrModels, DamagedDetectionModelFailsForTheLifeOfTheProcess) {
  TestOcrModels models;
  write_file(models.detection(), "this is not a model");
  auto first = host_dispatch("ocr_image", save_image_params());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text().rfind("ocr_failed: load detection model: not Tesseract model data: ", 0), 0u)
      << first.error().text();

  // Good files afterwards change nothing: the failure is remembered.
  ASSERT_TRUE(host_dispatch("ocr_install_models", install_params()));
  auto later = host_dispatch("ocr_image", save_image_params());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), first.error().text());
}

TEST(OcrModels, TruncatedDetectionModelIsRefusedBeforeTesseractReadsIt) {
  TestOcrModels models;
  const std::string whole = file_bytes(test::installed_detection_model());
  write_file(models.detection(), whole.substr(0, whole.size() / 2));
  auto reply = host_dispatch("ocr_image", save_image_params());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "ocr_failed: load detection model: not Tesseract model data: component 4 lies outside the file (is it "
            "cut short?)");
}

// A traineddata container: 24 components, those listed present with the
// given bytes, the others absent.
std::string container(const std::map<int, std::string>& components) {
  std::string out(4 + 24 * 8, '\0');
  const uint32_t count = 24;
  std::memcpy(out.data(), &count, 4);
  for (int i = 0; i < 24; ++i) {
    int64_t offset = -1;
    if (auto c = components.find(i); c != components.end()) {
      offset = int64_t(out.size());
      out += c->second;
    }
    std::memcpy(out.data() + 4 + i * 8, &offset, 8);
  }
  return out;
}

// A detection file whose table holds the classifier's parts passes the
// program's own check; Tesseract then refuses it on the engine's thread,
// while the request already reads its image. That answer, and every later
// one, is the refusal.
TEST(OcrModels, DetectionModelThatTesseractRefusesFailsForTheLifeOfTheProcess) {
  TestOcrModels models;
  write_file(models.detection(), container({{1, "not a unicharset\n"}, {3, "x"}, {4, "x"}, {5, "x"}}));
  const std::string refused = "ocr_failed: load detection model: Tesseract refused the model data";
  auto first = host_dispatch("ocr_image", save_image_params());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), refused);
  ASSERT_TRUE(host_dispatch("ocr_install_models", install_params()));
  auto later = host_dispatch("ocr_image", save_image_params());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), refused);
}

TEST(OcrModels, FolderInPlaceOfAModelPassesThePresenceTestAndFailsToLoad) {
  TestOcrModels models(TestOcrModels::Contents::Empty);
  fs::create_directory(models.detection());
  fs::copy_file(test::installed_recognition_model(), models.recognition());
  auto reply = host_dispatch("ocr_image", save_image_params());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "ocr_failed: load detection model: Is a directory (os error 21)");
}

TEST(OcrModels, RecognitionModelWithoutALineRecogniserFailsToLoad) {
  TestOcrModels models;
  fs::copy_file(test::installed_detection_model(), models.recognition(), fs::copy_options::overwrite_existing);
  auto reply = host_dispatch("ocr_image", save_image_params());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text().rfind("ocr_failed: load recognition model: no LSTM line recogniser in this file", 0),
            0u)
      << reply.error().text();
}

TEST(OcrInstallModels, ChecksEachRoleInTurn) {
  TestOcrModels models(TestOcrModels::Contents::Empty);
  const fs::path dir = models.dir() / "new" / "folder";
  ScopedEnv env;
  env.set("OSTREL_OCR_MODELS", dir.string());

  // The folder is made even when the parameters are wrong.
  auto reply = host_dispatch("ocr_install_models", Json());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "bad_params: missing 'detection' (base64 model bytes)");
  EXPECT_TRUE(fs::is_directory(dir));

  // A missing recognition model leaves the detection model written.
  reply = host_dispatch("ocr_install_models", Json{{"detection", "AAEC"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "bad_params: missing 'recognition' (base64 model bytes)");
  EXPECT_EQ(file_bytes(dir / "text-detection.traineddata"), std::string("\x00\x01\x02", 3));

  reply = host_dispatch("ocr_install_models", Json{{"detection", "AA=="}, {"recognition", "A B="}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "bad_params: recognition base64 decode failed: Invalid symbol 32, offset 1.");

  // Empty texts write empty files; the bytes are not looked at.
  reply = host_dispatch("ocr_install_models", Json{{"detection", ""}, {"recognition", ""}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["installed"][0], (Json{{"bytes", 0}, {"path", (dir / "text-detection.traineddata").string()}}));
  EXPECT_EQ(fs::file_size(dir / "text-recognition.traineddata"), 0u);
}

TEST(OcrInstallModels, ReportsAFolderThatCannotBeMade) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  ScopedEnv env;
  env.set("OSTREL_OCR_MODELS", (dir.path() / "file" / "models").string());
  auto reply = host_dispatch("ocr_install_models", install_params());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "write_failed: " + (dir.path() / "file" / "models").string() + ": Not a directory (os error 20)");
}

TEST(OcrInstallModels, EmptyFolderSettingMeansTheWorkingFolder) {
  TempDir dir;
  ScopedEnv env;
  env.set("OSTREL_OCR_MODELS", "");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto reply = host_dispatch("ocr_install_models", Json{{"detection", "AA=="}, {"recognition", "AAA="}});
  fs::current_path(before);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["installed"][0]["path"], "text-detection.traineddata");
  EXPECT_EQ((*reply)["installed"][1]["bytes"], 2);
  EXPECT_EQ(fs::file_size(dir.path() / "text-recognition.traineddata"), 2u);
}

TEST(OcrDispatch, LanguagesAndUnknownNames) {
  for (const Json& params : {Json(), Json::object(), Json{{"x", 1}}, Json("text")}) {
    auto reply = host_dispatch("ocr_language_list", params);
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_compact_json(*reply), R"(["en-US"])");
  }
  auto reply = host_dispatch("ocr_languages", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "Unknown method: ocr_languages");
}

}  // namespace
}  // namespace ostrel
