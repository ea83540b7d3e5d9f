#include "ocr/model_data.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <mutex>

#include "common/file_io.h"

namespace ostrel {
namespace {

using tesseract::TessBaseAPI;

// Tesseract's traineddata container: a count of components, a table of
// 64-bit offsets (-1 for an absent component), then the components back to
// back. Tesseract reads the components one after the other and trusts the
// table, so a damaged table is refused here before Tesseract sees it.
constexpr uint32_t kMaxComponents = 1000;
constexpr size_t kKnownComponents = 24;

enum Component : size_t {
  kUnicharset = 1,
  kIntTemplates = 3,
  kPffmTable = 4,
  kNormProto = 5,
  kLstm = 17,
  kLstmUnicharset = 21,
  kLstmRecoder = 22,
};

uint32_t read_u32(const uint8_t* p, bool swap) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

int64_t read_i64(const uint8_t* p, bool swap) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return static_cast<int64_t>(swap ? __builtin_bswap64(v) : v);
}

// The size of each known component (0 when absent), or why the data is not a
// traineddata container.
Result<std::array<int64_t, kKnownComponents>> component_sizes(const std::vector<uint8_t>& bytes) {
  const std::string damaged = "not Tesseract model data: ";
  if (bytes.size() < 4) return Error::malformed(damaged + "too short for a component table");
  bool swap = false;
  uint32_t count = read_u32(bytes.data(), false);
  if (count > kMaxComponents) {
    swap = true;
    count = read_u32(bytes.data(), true);
  }
  if (count > kMaxComponents) return Error::malformed(damaged + "no component table");
  const size_t table_end = 4 + size_t{count} * 8;
  if (bytes.size() < table_end) return Error::malformed(damaged + "the component table is cut short");
  const auto size = static_cast<int64_t>(bytes.size());
  std::vector<int64_t> offsets(count);
  int64_t previous = static_cast<int64_t>(table_end);
  for (uint32_t i = 0; i < count; ++i) {
    offsets[i] = read_i64(bytes.data() + 4 + size_t{i} * 8, swap);
    if (offsets[i] == -1) continue;
    if (offsets[i] < previous || offsets[i] > size) {
      return Error::malformed(damaged + "component " + std::to_string(i) + " lies outside the file (is it cut short?)");
    }
    previous = offsets[i];
  }
  std::array<int64_t, kKnownComponents> sizes{};
  for (uint32_t i = 0; i < count && i < kKnownComponents; ++i) {
    if (offsets[i] < 0) continue;
    int64_t end = size;
    for (uint32_t j = i + 1; j < count; ++j) {
      if (offsets[j] != -1) {
        end = offsets[j];
        break;
      }
    }
    sizes[i] = end - offsets[i];
  }
  return sizes;
}

const char* language_of(OcrModelRole role) { return role == OcrModelRole::Detection ? "osd" : "rec"; }

Status check_role(const std::array<int64_t, kKnownComponents>& sizes, OcrModelRole role) {
  auto present = [&](std::initializer_list<Component> parts) {
    return std::all_of(parts.begin(), parts.end(), [&](Component c) { return sizes[c] > 0; });
  };
  if (role == OcrModelRole::Detection) {
    if (!present({kUnicharset, kIntTemplates, kPffmTable, kNormProto})) {
      return Error::malformed("no orientation and script classifier in this file (Tesseract's osd data has one)");
    }
  } else if (!present({kLstm, kLstmUnicharset, kLstmRecoder})) {
    return Error::malformed("no LSTM line recogniser in this file (Tesseract's eng data has one)");
  }
  return {};
}

// Tesseract (through tprintf) and Leptonica report on standard error; the
// program answers its own errors, so that chatter is sent nowhere. Both
// settings are global.
void quiet_tesseract() {
  static std::once_flag once;
  std::call_once(once, [] {
    TessBaseAPI api;
    api.SetVariable("debug_file", "/dev/null");
    setMsgSeverity(L_SEVERITY_NONE);
  });
}

}  // namespace

const char* const kRefusedModel = "Tesseract refused the model data";

void prepare_tesseract() { quiet_tesseract(); }

std::unique_ptr<TessBaseAPI> new_tesseract_instance(const std::vector<uint8_t>& bytes, OcrModelRole role) {
  quiet_tesseract();
  auto api = std::make_unique<TessBaseAPI>();
  const auto mode = role == OcrModelRole::Detection ? tesseract::OEM_TESSERACT_ONLY : tesseract::OEM_LSTM_ONLY;
  // A size of 0 would make Tesseract read the bytes as a folder path.
  if (bytes.empty() || bytes.size() > INT_MAX) return nullptr;
  try {
    if (api->Init(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), language_of(role), mode,
                  nullptr, 0, nullptr, nullptr, false, nullptr) != 0) {
      return nullptr;
    }
  } catch (const std::exception&) {
    return nullptr;  // damaged data can ask for absurd allocations
  }
  if (role == OcrModelRole::Detection) {
    // Sparse text: UI text is scattered labels, not columns of prose. The osd
    // data, loaded under the name "osd", serves as its own orientation detector.
    api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT_OSD);
  } else {
    // One line per image, but with the line's own blob and word finding:
    // it reads small glyphs more surely than the raw line mode.
    api->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    // Light-on-dark text is turned round before recognition, so the second
    // pass on an inverted copy would only cost time.
    api->SetVariable("tessedit_do_invert", "0");
  }
  return api;
}

Result<OcrModel> read_ocr_model(const std::string& path, OcrModelRole role) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes.error();
  if (bytes->empty()) return Error::malformed("the file is empty");
  if (bytes->size() > INT_MAX) return Error::malformed("the file is too large for Tesseract");
  auto sizes = component_sizes(*bytes);
  if (!sizes) return sizes.error();
  OSTREL_TRY(check_role(*sizes, role));
  return OcrModel{role, std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)), nullptr};
}

Result<OcrModel> load_ocr_model(const std::string& path, OcrModelRole role) {
  auto model = read_ocr_model(path, role);
  if (!model) return model.error();
  model->instance = new_tesseract_instance(*model->bytes, role);
  if (!model->instance) return Error::malformed(kRefusedModel);
  return model;
}

}  // namespace ostrel
