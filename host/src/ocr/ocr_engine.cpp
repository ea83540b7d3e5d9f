#include "ocr/ocr_engine.h"

#include <dlfcn.h>
#include <sched.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/pageiterator.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "common/text.h"
#include "common/file_io.h"
#include "ocr/text_lines.h"
#include "ocr/text_pattern.h"
#include "resize/resize.h"

namespace ostrel {
namespace {

using tesseract::TessBaseAPI;

// ---- Model files ----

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
  if (bytes.size() < 4) return Error{damaged + "too short for a component table"};
  bool swap = false;
  uint32_t count = read_u32(bytes.data(), false);
  if (count > kMaxComponents) {
    swap = true;
    count = read_u32(bytes.data(), true);
  }
  if (count > kMaxComponents) return Error{damaged + "no component table"};
  const size_t table_end = 4 + size_t{count} * 8;
  if (bytes.size() < table_end) return Error{damaged + "the component table is cut short"};
  const auto size = static_cast<int64_t>(bytes.size());
  std::vector<int64_t> offsets(count);
  int64_t previous = static_cast<int64_t>(table_end);
  for (uint32_t i = 0; i < count; ++i) {
    offsets[i] = read_i64(bytes.data() + 4 + size_t{i} * 8, swap);
    if (offsets[i] == -1) continue;
    if (offsets[i] < previous || offsets[i] > size) {
      return Error{damaged + "component " + std::to_string(i) + " lies outside the file (is it cut short?)"};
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
      return Error{"no orientation and script classifier in this file (Tesseract's osd data has one)"};
    }
  } else if (!present({kLstm, kLstmUnicharset, kLstmRecoder})) {
    return Error{"no LSTM line recogniser in this file (Tesseract's eng data has one)"};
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

std::unique_ptr<TessBaseAPI> new_instance(const std::vector<uint8_t>& bytes, OcrModelRole role) {
  quiet_tesseract();
  auto api = std::make_unique<TessBaseAPI>();
  const auto mode = role == OcrModelRole::Detection ? tesseract::OEM_TESSERACT_ONLY : tesseract::OEM_LSTM_ONLY;
  // A size of 0 would make Tesseract read the bytes as a folder path.
  if (bytes.empty() || bytes.size() > INT_MAX) return nullptr;
  try {
    if (api->Init(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), language_of(role),
                  mode, nullptr, 0, nullptr, nullptr, false, nullptr) != 0) {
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

// ---- Worker pool ----

// Threads of the pool, at most one per usable processor. Only the first few
// run the layout pass of turned text: each of them holds a detection instance
// of some 50 MB, while a recognition instance needs about 10 MB.
constexpr size_t kMaxWorkers = 8;
constexpr size_t kMaxDetectionWorkers = 2;
// Pixels around a region of turned text that its layout pass sees too.
constexpr int kTurnedMargin = 8;

struct LineBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int clockwise_turns = 0;  // quarter turns that make the line's text upright
};

// Lines of a tile and what their recognition gave. Each set is complete
// before its lines are queued, so the line jobs never see it grow.
struct LineSet {
  std::vector<LineBox> boxes;
  std::vector<OcrLineChars> lines;
  std::vector<std::optional<OcrFailure>> failures;
  // Per line: the tile and line whose reading it takes, when another tile
  // holds the same line whole too.
  std::vector<std::optional<std::pair<size_t, size_t>>> same_as;
};

struct TileWork {
  const RgbImage* image = nullptr;
  CutSides cut;
  const RgbImage* whole = nullptr;
  uint32_t x = 0;
  uint32_t y = 0;
  PreparedImage page;
  std::optional<OcrFailure> failure;
  LineSet upright;
  std::vector<TextBox> turned_regions;
  std::optional<OcrFailure> turned_failure;
  LineSet turned;
};

// One read_images call: the tiles and the count of jobs still running.
struct Batch {
  std::vector<TileWork> tiles;
  std::mutex mutex;
  std::condition_variable done;
  size_t pending = 0;
  // The upright lines that tiles hold whole, padding and all, by their box in
  // the whole image: the tile and line that read each.
  std::map<std::array<int, 4>, std::pair<size_t, size_t>> whole_lines;
};

struct Worker {
  std::shared_ptr<TessBaseAPI> detector;
  std::shared_ptr<TessBaseAPI> recognizer;
};

using Job = std::function<void(Worker&)>;

// Tesseract's LSTM opens an OpenMP team for every time step. Next to this
// pool's own threads that oversubscribes the processors and makes recognition
// several times slower, so OpenMP regions on the pool's threads run on one
// thread. The setting is per thread; libgomp is present when Tesseract uses it.
void single_threaded_openmp() {
  using SetLevels = void (*)(int);
  if (auto set = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) set(0);
}

}  // namespace

Result<OcrModel> load_ocr_model(const std::string& path, OcrModelRole role) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return Error{bytes.error()};
  if (bytes->empty()) return Error{"the file is empty"};
  if (bytes->size() > INT_MAX) return Error{"the file is too large for Tesseract"};
  auto sizes = component_sizes(*bytes);
  if (!sizes) return Error{sizes.error()};
  if (auto fits = check_role(*sizes, role); !fits) return Error{fits.error()};
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
  std::shared_ptr<TessBaseAPI> instance = new_instance(*shared, role);
  if (!instance) return Error{"Tesseract refused the model data"};
  return OcrModel{role, std::move(shared), std::move(instance)};
}

struct OcrEngine::Pool {
  std::shared_ptr<const std::vector<uint8_t>> detection;
  std::shared_ptr<const std::vector<uint8_t>> recognition;
  std::shared_ptr<TessBaseAPI> first_detector;
  std::shared_ptr<TessBaseAPI> first_recognizer;
  size_t detection_workers = 1;

  std::mutex mutex;
  std::condition_variable wake;
  // Preparing a tile and finding its lines, the layout pass over its turned
  // text, and recognising one line.
  enum Queue { kPrepare, kLayout, kRecognize };
  std::deque<Job> jobs[3];
  bool stopping = false;
  std::vector<std::thread> threads;

  void run(size_t index);
  void push(Queue queue, Job job) {
    {
      std::lock_guard lock(mutex);
      jobs[queue].push_back(std::move(job));
    }
    wake.notify_all();
  }
  // Queues one recognition job per line of the set; they are counted first,
  // so that the batch cannot look done early.
  void queue_lines(const std::shared_ptr<Batch>& batch, size_t tile, bool turned);
  void prepare_tile(Worker& worker, const std::shared_ptr<Batch>& batch, size_t tile);
  void lay_out_turned(Worker& worker, const std::shared_ptr<Batch>& batch, size_t tile);
  void recognize_line(Worker& worker, const std::shared_ptr<Batch>& batch, size_t tile, bool turned, size_t line);
  static void finish(Batch& batch);
};

void OcrEngine::Pool::run(size_t index) {
  single_threaded_openmp();
  Worker worker;
  if (index == 0) {
    std::lock_guard lock(mutex);
    worker.detector = std::move(first_detector);
    worker.recognizer = std::move(first_recognizer);
  }
  const bool lays_out = index < detection_workers;
  auto ready = [&](Queue q) { return !jobs[q].empty() && (q != kLayout || lays_out); };
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return stopping || ready(kPrepare) || ready(kLayout) || ready(kRecognize); });
      if (stopping) return;
      // Tiles first: each one releases many line jobs.
      for (Queue q : {kPrepare, kLayout, kRecognize}) {
        if (!ready(q)) continue;
        job = std::move(jobs[q].front());
        jobs[q].pop_front();
        break;
      }
    }
    job(worker);
  }
}

void OcrEngine::Pool::finish(Batch& batch) {
  std::lock_guard lock(batch.mutex);
  if (--batch.pending == 0) batch.done.notify_all();
}

namespace {

// Whole pixels per side around a line, so that the recogniser sees the
// glyphs' edges and a little background.
int line_padding(const LineBox& box) {
  const int thickness = std::min(box.right - box.left, box.bottom - box.top);
  return std::clamp(thickness / 4, 3, 16);
}

// Detected lines of one prepared image, in Tesseract's reading order.
std::vector<LineBox> detect_lines(TessBaseAPI& api, const GreyImage& grey) {
  std::vector<LineBox> lines;
  api.SetImage(grey.pixels.data(), static_cast<int>(grey.width), static_cast<int>(grey.height), 1,
               static_cast<int>(grey.width));
  api.SetSourceResolution(96);
  std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
  if (!it) return lines;  // nothing that looks like text
  it->Begin();
  do {
    if (!tesseract::PTIsTextType(it->BlockType())) continue;
    int l = 0, t = 0, r = 0, b = 0;
    if (!it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
    if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
      tesseract::Orientation orientation = tesseract::ORIENTATION_PAGE_UP;
      tesseract::WritingDirection direction;
      tesseract::TextlineOrder order;
      float deskew = 0;
      it->Orientation(&orientation, &direction, &order, &deskew);
      // Quarter turns clockwise that bring the text's "up" to the top.
      static constexpr int kTurns[] = {0, 3, 2, 1};
      lines.push_back(LineBox{l, t, r, b, kTurns[orientation & 3]});
    } else {
      LineBox& line = lines.back();
      line.left = std::min(line.left, l);
      line.top = std::min(line.top, t);
      line.right = std::max(line.right, r);
      line.bottom = std::max(line.bottom, b);
    }
  } while (it->Next(tesseract::RIL_WORD));
  return lines;
}

struct Plane {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

struct Box {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

Plane rotate_clockwise(const Plane& in) {
  Plane out{in.height, in.width, std::vector<uint8_t>(in.pixels.size())};
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      out.pixels[size_t(x) * out.width + (in.height - 1 - y)] = in.pixels[size_t(y) * in.width + x];
    }
  }
  return out;
}

// A clockwise quarter turn of a plane `height` pixels high moves (x, y) to
// (height - 1 - y, x); these move boxes the same way and back.
Box turn_box(const Box& b, int height) { return {height - b.bottom, b.left, height - b.top, b.right}; }
Box unturn_box(const Box& b, int height) { return {b.top, height - b.right, b.bottom, height - b.left}; }

// Lines whose text is this short are enlarged before recognition.
constexpr int kSmallTextHeight = 14;
// Pixels of the ink image below this are a line's solid ink; a line whose
// solid ink and background differ by less than kMinStretch in plain grey is
// read from the ink image.
constexpr uint8_t kSolidInk = 64;
constexpr int kMinStretch = 24;
// Below this grey range a line holds no ink worth measuring.
constexpr int kMinInkContrast = 32;

struct Glyph {
  char32_t code_point = 0;
  Box box;
  bool inked = false;
};

// Otsu's threshold over the pixels of a box: values at or below it are ink.
int otsu_threshold(const Plane& plane, const Box& box) {
  std::array<uint32_t, 256> histogram{};
  for (int y = box.top; y < box.bottom; ++y) {
    for (int x = box.left; x < box.right; ++x) ++histogram[plane.at(x, y)];
  }
  double total = 0, sum = 0;
  for (int v = 0; v < 256; ++v) {
    total += histogram[v];
    sum += double(v) * histogram[v];
  }
  double below = 0, below_sum = 0, best = -1;
  int threshold = 127;
  for (int v = 0; v < 255; ++v) {
    below += histogram[v];
    below_sum += double(v) * histogram[v];
    const double above = total - below;
    if (below == 0 || above == 0) continue;
    const double diff = below_sum / below - (sum - below_sum) / above;
    const double between = below * above * diff * diff;
    if (between > best) {
      best = between;
      threshold = v;
    }
  }
  return threshold;
}

// Which runs of ink belong to which word: the recogniser's spaces are only
// roughly placed, so each one is moved to a gap between runs of ink, wide
// gaps near the space preferred, keeping the words in order. Answers, per
// word, the index one past its last run.
std::vector<size_t> split_runs_into_words(const std::vector<Box>& runs, const std::vector<double>& spaces) {
  const size_t words = spaces.size() + 1;
  if (spaces.empty() || runs.size() < words) return {};
  const size_t gaps = runs.size() - 1;
  auto score = [&](size_t space, size_t gap) {
    const double width = runs[gap + 1].left - runs[gap].right;
    const double at = (runs[gap].right + runs[gap + 1].left) / 2.0;
    return 3.0 * width - std::abs(at - spaces[space]);
  };
  // best[s][g]: the best total with space s in gap g and the spaces before it
  // in earlier gaps.
  constexpr double kNone = -1e300;
  std::vector<std::vector<double>> best(spaces.size(), std::vector<double>(gaps, kNone));
  std::vector<std::vector<size_t>> from(spaces.size(), std::vector<size_t>(gaps, 0));
  for (size_t s = 0; s < spaces.size(); ++s) {
    double prefix = kNone;
    size_t prefix_at = 0;
    for (size_t g = s; g + (spaces.size() - s) <= gaps; ++g) {
      if (s == 0) {
        best[s][g] = score(s, g);
        continue;
      }
      if (best[s - 1][g - 1] > prefix) {
        prefix = best[s - 1][g - 1];
        prefix_at = g - 1;
      }
      if (prefix > kNone) {
        best[s][g] = prefix + score(s, g);
        from[s][g] = prefix_at;
      }
    }
  }
  const size_t last = spaces.size() - 1;
  size_t g = std::max_element(best[last].begin(), best[last].end()) - best[last].begin();
  std::vector<size_t> ends(words);
  ends[words - 1] = runs.size();
  for (size_t s = spaces.size(); s-- > 0;) {
    ends[s] = g + 1;
    if (s > 0) g = from[s][g];
  }
  return ends;
}

// The recogniser places characters only roughly along the line and gives
// them the line's height. The columns of the detected line that hold ink
// form runs; the runs are split into the line's words, and within a word
// each run goes to the character whose place it lies in (or nearest to).
// The characters take the boxes of their ink; one without ink of its own
// (its glyph touches a neighbour's) takes the box of its nearest inked
// neighbour in the word.
void fit_to_ink(std::vector<Glyph>& glyphs, const Plane& plane, const Box& line) {
  int lo = 255, hi = 0;
  for (int y = line.top; y < line.bottom; ++y) {
    for (int x = line.left; x < line.right; ++x) {
      lo = std::min<int>(lo, plane.at(x, y));
      hi = std::max<int>(hi, plane.at(x, y));
    }
  }
  std::vector<Box> runs;
  if (hi - lo >= kMinInkContrast) {
    const int threshold = otsu_threshold(plane, line);
    for (int x = line.left; x < line.right; ++x) {
      int top = -1, bottom = -1;
      for (int y = line.top; y < line.bottom; ++y) {
        if (plane.at(x, y) > threshold) continue;
        if (top < 0) top = y;
        bottom = y + 1;
      }
      if (top < 0) continue;
      if (!runs.empty() && runs.back().right == x) {
        Box& run = runs.back();
        run.right = x + 1;
        run.top = std::min(run.top, top);
        run.bottom = std::max(run.bottom, bottom);
      } else {
        runs.push_back(Box{x, top, x + 1, bottom});
      }
    }
  }

  // A glyph's place ends where the next one begins: the recogniser tends to
  // stretch the last glyph of a word over what follows.
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (glyphs[i].code_point == U' ') continue;
    for (size_t j = i + 1; j < glyphs.size(); ++j) {
      if (glyphs[j].code_point == U' ') continue;
      if (glyphs[j].box.left > glyphs[i].box.left)
        glyphs[i].box.right = std::min(glyphs[i].box.right, glyphs[j].box.left);
      break;
    }
  }
  // The words as glyph index ranges, and where the recogniser put each space.
  std::vector<std::pair<size_t, size_t>> words;
  std::vector<double> spaces;
  for (size_t i = 0; i < glyphs.size();) {
    if (glyphs[i].code_point == U' ') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < glyphs.size() && glyphs[end].code_point != U' ') ++end;
    if (!words.empty()) spaces.push_back((glyphs[words.back().second - 1].box.right + glyphs[i].box.left) / 2.0);
    words.emplace_back(i, end);
    i = end;
  }
  std::vector<size_t> ends = split_runs_into_words(runs, spaces);
  const int reach = std::max(4, line.bottom - line.top);
  auto distance = [](double at, const Box& b) { return at < b.left ? b.left - at : at > b.right ? at - b.right : 0.0; };
  for (size_t w = 0; w < words.size(); ++w) {
    const auto [first, end] = words[w];
    const size_t run_begin = ends.empty() ? 0 : w == 0 ? 0 : ends[w - 1];
    const size_t run_end = ends.empty() ? runs.size() : ends[w];
    const Box span{glyphs[first].box.left, line.top, glyphs[end - 1].box.right, line.bottom};
    for (size_t r = run_begin; r < run_end; ++r) {
      const Box& run = runs[r];
      const double centre = (run.left + run.right) / 2.0;
      // Without a split every run goes to the nearest glyph of the line.
      const size_t from = ends.empty() ? 0 : first;
      const size_t to = ends.empty() ? glyphs.size() : end;
      if (!ends.empty() && distance(centre, span) > reach) continue;  // stray ink beside the text
      Glyph* owner = nullptr;
      std::pair<double, double> best{0, 0};
      for (size_t i = from; i < to; ++i) {
        Glyph& g = glyphs[i];
        if (g.code_point == U' ') continue;
        const std::pair<double, double> score{distance(centre, g.box),
                                              std::abs(centre - (g.box.left + g.box.right) / 2.0)};
        if (owner == nullptr || score < best) {
          owner = &g;
          best = score;
        }
      }
      if (owner == nullptr) continue;
      if (!owner->inked) {
        owner->box = run;
        owner->inked = true;
      } else {
        owner->box.left = std::min(owner->box.left, run.left);
        owner->box.top = std::min(owner->box.top, run.top);
        owner->box.right = std::max(owner->box.right, run.right);
        owner->box.bottom = std::max(owner->box.bottom, run.bottom);
      }
    }
    if (ends.empty()) break;
  }

  for (const auto& [first, end] : words) {
    for (size_t i = first; i < end; ++i) {
      Glyph& g = glyphs[i];
      if (g.inked) continue;
      const Glyph* near = nullptr;
      for (size_t d = 1; near == nullptr && (i >= first + d || i + d < end); ++d) {
        if (i >= first + d && glyphs[i - d].inked) {
          near = &glyphs[i - d];
        } else if (i + d < end && glyphs[i + d].inked) {
          near = &glyphs[i + d];
        }
      }
      if (near != nullptr) {
        g.box = near->box;
      } else {
        g.box = Box{std::clamp(g.box.left, line.left, line.right), line.top,
                    std::clamp(g.box.right, line.left, line.right), line.bottom};
      }
    }
  }
  // A space spans the gap between its neighbours.
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (glyphs[i].code_point != U' ') continue;
    const Box before = i > 0 ? glyphs[i - 1].box : glyphs[i].box;
    const Box after = i + 1 < glyphs.size() ? glyphs[i + 1].box : glyphs[i].box;
    glyphs[i].box = Box{std::min(before.right, after.left), line.top, after.left, line.bottom};
  }
}

// The pixels (x0, y0) to (x1, y1) of a line as the recogniser reads them:
// the plain grey stretched from the line's ink (black) to its background
// (white), so that the glyphs keep the shades they were drawn with, and white
// wherever the ink image finds no ink (other fills, erased frames). The ink
// image itself serves when the line shows no clear ink and background.
Plane line_plane(const PreparedImage& page, const LineBox& box, int x0, int y0, int x1, int y1) {
  const GreyImage& ink = page.ink;
  const GreyImage& grey = page.grey;
  Plane plane{x1 - x0, y1 - y0, std::vector<uint8_t>(size_t(x1 - x0) * (y1 - y0))};
  std::array<uint32_t, 256> ground{}, marks{};
  for (int y = std::max(box.top, 0); y < std::min(box.bottom, int(ink.height)); ++y) {
    for (int x = std::max(box.left, 0); x < std::min(box.right, int(ink.width)); ++x) {
      const uint8_t v = ink.at(uint32_t(x), uint32_t(y));
      if (v == 255) ++ground[grey.at(uint32_t(x), uint32_t(y))];
      if (v < kSolidInk) ++marks[grey.at(uint32_t(x), uint32_t(y))];
    }
  }
  auto quantile = [](const std::array<uint32_t, 256>& histogram, double q) {
    const uint64_t total = std::accumulate(histogram.begin(), histogram.end(), uint64_t{0});
    uint64_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += histogram[v];
      if (total > 0 && double(seen) >= q * double(total)) return v;
    }
    return 255;
  };
  const uint64_t ground_count = std::accumulate(ground.begin(), ground.end(), uint64_t{0});
  const uint64_t mark_count = std::accumulate(marks.begin(), marks.end(), uint64_t{0});
  const int background = quantile(ground, 0.5);
  const bool light_text = quantile(marks, 0.5) > background;
  const int solid = quantile(marks, light_text ? 0.95 : 0.05);
  const bool stretch = ground_count > 0 && mark_count > 0 && std::abs(solid - background) >= kMinStretch;
  for (int y = y0; y < y1; ++y) {
    uint8_t* out = &plane.pixels[size_t(y - y0) * plane.width];
    for (int x = x0; x < x1; ++x) {
      const uint8_t v = ink.at(uint32_t(x), uint32_t(y));
      if (!stretch || v == 255) {
        out[x - x0] = v;
      } else {
        const int g = grey.at(uint32_t(x), uint32_t(y));
        out[x - x0] = uint8_t(std::clamp(255 * (g - solid) / (background - solid), 0, 255));
      }
    }
  }
  return plane;
}

// Recognises one line of the prepared image. Rectangles come back in the
// prepared image's pixels.
Result<OcrLineChars> recognize_one(TessBaseAPI& api, const PreparedImage& page, const LineBox& box) {
  const GreyImage& grey = page.ink;
  const int pad = line_padding(box);
  const int x0 = std::max(0, box.left - pad);
  const int y0 = std::max(0, box.top - pad);
  const int x1 = std::min(static_cast<int>(grey.width), box.right + pad);
  const int y1 = std::min(static_cast<int>(grey.height), box.bottom + pad);
  if (x1 <= x0 || y1 <= y0) return OcrLineChars{};
  Plane upright = line_plane(page, box, x0, y0, x1, y1);
  Box line{box.left - x0, box.top - y0, box.right - x0, box.bottom - y0};
  // Heights of the crop before each quarter turn, to map boxes back.
  std::vector<int> heights;
  for (int i = 0; i < box.clockwise_turns; ++i) {
    heights.push_back(upright.height);
    line = turn_box(line, upright.height);
    upright = rotate_clockwise(upright);
  }
  const int scale = line.bottom - line.top < kSmallTextHeight ? 2 : 1;
  Plane input = upright;
  if (scale != 1) {
    input =
        Plane{upright.width * scale, upright.height * scale,
              resize_pixels(upright.pixels, uint32_t(upright.width), uint32_t(upright.height), 1,
                            uint32_t(upright.width * scale), uint32_t(upright.height * scale), ResizeFilter::Triangle)};
  }

  api.SetImage(input.pixels.data(), input.width, input.height, 1, input.width);
  api.SetSourceResolution(96 * scale);
  if (api.Recognize(nullptr) != 0) return Error{"Tesseract could not read a text line"};
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  std::vector<Glyph> glyphs;
  if (it && !it->Empty(tesseract::RIL_SYMBOL)) {
    it->Begin();
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_SYMBOL));
      int l = 0, t = 0, r = 0, b = 0;
      if (!text || !it->BoundingBox(tesseract::RIL_SYMBOL, &l, &t, &r, &b)) continue;
      const Box place{l / scale, t / scale, (r + scale - 1) / scale, (b + scale - 1) / scale};
      if (!glyphs.empty() && it->IsAtBeginningOf(tesseract::RIL_WORD)) glyphs.push_back(Glyph{U' ', place});
      for (char32_t cp : utf8_code_points(text.get())) glyphs.push_back(Glyph{cp, place});
    } while (it->Next(tesseract::RIL_SYMBOL));
  }
  if (glyphs.empty()) return OcrLineChars{};
  fit_to_ink(glyphs, upright, line);
  std::vector<OcrChar> chars;
  chars.reserve(glyphs.size());
  for (const Glyph& g : glyphs) {
    Box b = g.box;
    for (auto h = heights.rbegin(); h != heights.rend(); ++h) b = unturn_box(b, *h);
    chars.push_back(OcrChar{g.code_point, b.left + x0, b.top + y0, b.right + x0, b.bottom + y0});
  }
  return OcrLineChars{std::move(chars)};
}

// The line without the words whose ink reaches a cut side; nothing when no
// word is left.
OcrLineChars without_cut_words(OcrLineChars line, const CutSides& cut, uint32_t width, uint32_t height) {
  if (!line || !(cut.left || cut.top || cut.right || cut.bottom)) return line;
  // A glyph cut at the side may have left only a sliver, or nothing the
  // recogniser placed, right at it; the margin catches those words too.
  constexpr int64_t kMargin = 3;
  auto touches = [&](const OcrChar& c) {
    return (cut.left && c.left < kMargin) || (cut.top && c.top < kMargin) ||
           (cut.right && c.right > int64_t{width} - kMargin) || (cut.bottom && c.bottom > int64_t{height} - kMargin);
  };
  std::vector<OcrChar> kept;
  const std::vector<OcrChar>& chars = *line;
  for (size_t start = 0; start < chars.size();) {
    size_t end = start;
    while (end < chars.size() && chars[end].code_point != U' ') ++end;
    if (end > start && std::none_of(chars.begin() + start, chars.begin() + end, touches)) {
      if (!kept.empty()) {
        OcrChar space = chars[start];
        space.code_point = U' ';
        kept.push_back(space);
      }
      kept.insert(kept.end(), chars.begin() + start, chars.begin() + end);
    }
    start = end + 1;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The processors this process may run on (its affinity mask), at least one.
size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

namespace {

// Overlapping tiles hold many lines twice. A line that a tile holds whole,
// with the padding its reading takes, is read by the first tile prepared
// that holds it so: the others take that reading.
void share_whole_lines(Batch& batch, size_t index) {
  TileWork& tile = batch.tiles[index];
  LineSet& set = tile.upright;
  set.same_as.assign(set.boxes.size(), std::nullopt);
  if (tile.whole == nullptr) return;
  const int width = int(tile.page.ink.width), height = int(tile.page.ink.height);
  std::lock_guard lock(batch.mutex);
  for (size_t line = 0; line < set.boxes.size(); ++line) {
    const LineBox& b = set.boxes[line];
    const int pad = line_padding(b);
    if (b.left < pad || b.top < pad || b.right + pad > width || b.bottom + pad > height) continue;
    const int x = int(tile.x), y = int(tile.y);
    const auto [known, added] =
        batch.whole_lines.try_emplace(std::array<int, 4>{b.left + x, b.top + y, b.right + x, b.bottom + y}, index, line);
    if (!added) set.same_as[line] = known->second;
  }
}

// The reading of a line shared with another tile, moved to this tile's pixels.
void take_shared_reading(std::vector<TileWork>& tiles, size_t index, size_t line) {
  TileWork& tile = tiles[index];
  const auto [from_tile, from_line] = *tile.upright.same_as[line];
  const TileWork& from = tiles[from_tile];
  if (from_line >= from.upright.lines.size()) {
    // The other tile failed before it queued its lines.
    tile.upright.failures[line] = from.failure ? *from.failure : OcrFailure{OcrStage::Recognize, "a line was not read"};
    return;
  }
  tile.upright.failures[line] = from.upright.failures[from_line];
  OcrLineChars chars = from.upright.lines[from_line];
  if (chars) {
    const int32_t dx = int32_t(from.x) - int32_t(tile.x), dy = int32_t(from.y) - int32_t(tile.y);
    for (OcrChar& c : *chars) {
      c.left += dx;
      c.right += dx;
      c.top += dy;
      c.bottom += dy;
    }
  }
  tile.upright.lines[line] = without_cut_words(std::move(chars), tile.cut, tile.page.ink.width, tile.page.ink.height);
}

}  // namespace

void OcrEngine::Pool::queue_lines(const std::shared_ptr<Batch>& batch, size_t index, bool turned) {
  LineSet& set = turned ? batch->tiles[index].turned : batch->tiles[index].upright;
  const size_t count = set.boxes.size();
  set.lines.resize(count);
  set.failures.resize(count);
  set.same_as.resize(count);
  std::vector<size_t> own;
  for (size_t line = 0; line < count; ++line) {
    if (!set.same_as[line]) own.push_back(line);
  }
  {
    std::lock_guard lock(batch->mutex);
    batch->pending += own.size();
  }
  size_t queued = 0;
  try {
    for (; queued < own.size(); ++queued) {
      push(kRecognize, [this, batch, index, turned, line = own[queued]](Worker& w) {
        recognize_line(w, batch, index, turned, line);
      });
    }
  } catch (...) {
    // What could not be queued is taken off again.
    std::lock_guard lock(batch->mutex);
    batch->pending -= own.size() - queued;
    throw;
  }
}

void OcrEngine::Pool::prepare_tile(Worker&, const std::shared_ptr<Batch>& batch, size_t index) {
  TileWork& tile = batch->tiles[index];
  // Every job ends in finish(), whatever happens in it: the caller waits for
  // the count to reach zero.
  try {
    if (tile.image->empty()) {
      tile.failure = OcrFailure{OcrStage::Input, "the image has no pixels"};
    } else {
      tile.page = tile.whole ? prepare_screen_image(*tile.whole, tile.x, tile.y, tile.image->width, tile.image->height)
                             : prepare_screen_image(*tile.image);
      TextLayout layout = find_text_lines(tile.page.ink);
      for (const TextBox& b : layout.lines) tile.upright.boxes.push_back(LineBox{b.left, b.top, b.right, b.bottom, 0});
      share_whole_lines(*batch, index);
      tile.turned_regions = std::move(layout.turned);
      if (!tile.turned_regions.empty()) {
        {
          std::lock_guard lock(batch->mutex);
          ++batch->pending;
        }
        try {
          push(kLayout, [this, batch, index](Worker& w) { lay_out_turned(w, batch, index); });
        } catch (...) {
          std::lock_guard lock(batch->mutex);
          --batch->pending;
          throw;
        }
      }
      queue_lines(batch, index, false);
    }
  } catch (const std::exception& e) {
    tile.failure = OcrFailure{OcrStage::Detect, e.what()};
  }
  finish(*batch);
}

void OcrEngine::Pool::lay_out_turned(Worker& worker, const std::shared_ptr<Batch>& batch, size_t index) {
  TileWork& tile = batch->tiles[index];
  try {
    if (!worker.detector) worker.detector = new_instance(*detection, OcrModelRole::Detection);
    if (!worker.detector) {
      tile.turned_failure = OcrFailure{OcrStage::Detect, "the detection model did not load on a worker thread"};
    } else {
      const GreyImage& ink = tile.page.ink;
      const int width = int(ink.width), height = int(ink.height);
      for (const TextBox& r : tile.turned_regions) {
        const int x0 = std::max(0, r.left - kTurnedMargin), y0 = std::max(0, r.top - kTurnedMargin);
        const int x1 = std::min(width, r.right + kTurnedMargin), y1 = std::min(height, r.bottom + kTurnedMargin);
        GreyImage region{uint32_t(x1 - x0), uint32_t(y1 - y0), {}};
        region.pixels.resize(size_t(region.width) * region.height);
        for (int y = y0; y < y1; ++y) {
          std::copy_n(&ink.pixels[size_t(y) * width + x0], region.width,
                      &region.pixels[size_t(y - y0) * region.width]);
        }
        for (LineBox box : detect_lines(*worker.detector, region)) {
          box.left += x0;
          box.right += x0;
          box.top += y0;
          box.bottom += y0;
          tile.turned.boxes.push_back(box);
        }
      }
      queue_lines(batch, index, true);
    }
  } catch (const std::exception& e) {
    tile.turned_failure = OcrFailure{OcrStage::Detect, e.what()};
  }
  finish(*batch);
}

void OcrEngine::Pool::recognize_line(Worker& worker, const std::shared_ptr<Batch>& batch, size_t index, bool turned,
                                     size_t line) {
  TileWork& tile = batch->tiles[index];
  LineSet& set = turned ? tile.turned : tile.upright;
  try {
    if (!worker.recognizer) worker.recognizer = new_instance(*recognition, OcrModelRole::Recognition);
    if (!worker.recognizer) {
      set.failures[line] = OcrFailure{OcrStage::Recognize, "the recognition model did not load on a worker thread"};
    } else {
      auto chars = recognize_one(*worker.recognizer, tile.page, set.boxes[line]);
      if (chars) {
        set.lines[line] = without_cut_words(std::move(*chars), tile.cut, tile.page.ink.width, tile.page.ink.height);
      } else {
        set.failures[line] = OcrFailure{OcrStage::Recognize, chars.error()};
      }
    }
  } catch (const std::exception& e) {
    set.failures[line] = OcrFailure{OcrStage::Recognize, e.what()};
  }
  finish(*batch);
}

OcrEngine::OcrEngine(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

OcrEngine::~OcrEngine() {
  {
    std::lock_guard lock(pool_->mutex);
    pool_->stopping = true;
  }
  pool_->wake.notify_all();
  for (auto& t : pool_->threads) {
    if (t.joinable()) t.join();
  }
}

size_t OcrEngine::thread_count() const { return pool_->threads.size(); }

std::vector<OcrReading> OcrEngine::read_images(std::span<const OcrPiece> pieces) {
  auto batch = std::make_shared<Batch>();
  batch->tiles.resize(pieces.size());
  batch->pending = pieces.size();
  for (size_t i = 0; i < pieces.size(); ++i) {
    batch->tiles[i].image = pieces[i].image;
    batch->tiles[i].cut = pieces[i].cut;
    batch->tiles[i].whole = pieces[i].whole;
    batch->tiles[i].x = pieces[i].x;
    batch->tiles[i].y = pieces[i].y;
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    pool_->push(Pool::kPrepare, [pool = pool_.get(), batch, i](Worker& w) { pool->prepare_tile(w, batch, i); });
  }
  {
    std::unique_lock lock(batch->mutex);
    batch->done.wait(lock, [&] { return batch->pending == 0; });
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    const LineSet& set = batch->tiles[i].upright;
    if (set.lines.size() != set.same_as.size()) continue;  // the tile failed before it queued them
    for (size_t line = 0; line < set.same_as.size(); ++line) {
      if (set.same_as[line]) take_shared_reading(batch->tiles, i, line);
    }
  }
  std::vector<OcrReading> readings(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    TileWork& tile = batch->tiles[i];
    if (tile.failure) {
      readings[i].failure = std::move(tile.failure);
      continue;
    }
    std::optional<OcrFailure> failure = std::move(tile.turned_failure);
    for (const LineSet* set : {&tile.upright, &tile.turned}) {
      for (const auto& f : set->failures) {
        if (f && !failure) failure = f;
      }
    }
    if (failure) {
      readings[i].failure = std::move(failure);
      continue;
    }
    // Both sets together, top to bottom and then left to right.
    std::vector<std::pair<const LineBox*, OcrLineChars*>> order;
    for (LineSet* set : {&tile.upright, &tile.turned}) {
      for (size_t k = 0; k < set->boxes.size(); ++k) order.emplace_back(&set->boxes[k], &set->lines[k]);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return std::pair(a.first->top, a.first->left) < std::pair(b.first->top, b.first->left);
    });
    for (auto& [box, line] : order) readings[i].lines.push_back(std::move(*line));
  }
  return readings;
}

Result<std::shared_ptr<OcrEngine>> create_ocr_engine(OcrModel detection, OcrModel recognition) {
  if (!detection.bytes || !recognition.bytes) return Error{"a model was not loaded"};
  auto pool = std::make_unique<OcrEngine::Pool>();
  pool->detection = detection.bytes;
  pool->recognition = recognition.bytes;
  // The instances that the loading built go to the first worker.
  pool->first_detector = std::move(detection.instance);
  pool->first_recognizer = std::move(recognition.instance);
  const size_t cores = usable_processors();
  const size_t count = std::min(cores, kMaxWorkers);
  pool->detection_workers = std::min(count, kMaxDetectionWorkers);
  OcrEngine::Pool* raw = pool.get();
  std::shared_ptr<OcrEngine> engine(new OcrEngine(std::move(pool)));
  try {
    for (size_t i = 0; i < count; ++i) raw->threads.emplace_back([raw, i] { raw->run(i); });
  } catch (const std::system_error& e) {
    return Error{std::string("cannot start the OCR threads: ") + e.what()};
  }
  return engine;
}

}  // namespace ostrel
