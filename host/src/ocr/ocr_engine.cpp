#include "ocr/ocr_engine.h"

#include <tesseract/baseapi.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "ocr/glyph_geometry.h"
#include "ocr/screen_text.h"
#include "ocr/tesseract_lines.h"
#include "ocr/text_lines.h"
#include "ocr/worker_pool.h"

namespace ostrel {
namespace {

// Threads of the pool, at most one per usable processor. Only the first few
// run the layout pass of turned text: each of them holds a detection instance
// of some 50 MB, while a recognition instance needs about 10 MB.
constexpr size_t kMaxWorkers = 8;
constexpr size_t kMaxDetectionWorkers = 2;
// Pixels around a region of turned text that its layout pass sees too.
constexpr int kTurnedMargin = 8;
// What a job that the program's end cut short answers.
constexpr const char* kCutShort = "the program is ending";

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
    const auto [known, added] = batch.whole_lines.try_emplace(
        std::array<int, 4>{b.left + x, b.top + y, b.right + x, b.bottom + y}, index, line);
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

struct OcrEngine::Impl {
  Impl(std::shared_ptr<const std::vector<uint8_t>> detection_bytes,
       std::shared_ptr<const std::vector<uint8_t>> recognition_bytes, size_t layout_workers)
      : detection(std::move(detection_bytes)),
        recognition(std::move(recognition_bytes)),
        pool(
            layout_workers,
            [bytes = recognition] {
              return std::shared_ptr<tesseract::TessBaseAPI>(new_tesseract_instance(*bytes, OcrModelRole::Recognition));
            },
            [this](OcrWorker& worker) { load_detection(worker); }) {}

  // Queues one recognition job per line of the set; they are counted first,
  // so that the batch cannot look done early.
  void queue_lines(const std::shared_ptr<Batch>& batch, size_t tile, bool turned);
  void prepare_tile(OcrWorker& worker, const std::shared_ptr<Batch>& batch, size_t tile);
  void lay_out_turned(OcrWorker& worker, const std::shared_ptr<Batch>& batch, size_t tile);
  void read_line(OcrWorker& worker, const std::shared_ptr<Batch>& batch, size_t tile, bool turned, size_t line);
  static void finish(Batch& batch);
  // The first worker's first job: its detection instance, which shows
  // whether Tesseract takes the detection model.
  void load_detection(OcrWorker& worker);

  std::shared_ptr<const std::vector<uint8_t>> detection;
  std::shared_ptr<const std::vector<uint8_t>> recognition;
  std::mutex detection_mutex;
  std::condition_variable detection_known;
  std::optional<bool> detection_taken;
  // Last: its threads stop before the model bytes go.
  OcrWorkerPool pool;
};

void OcrEngine::Impl::load_detection(OcrWorker& worker) {
  try {
    worker.detector = new_tesseract_instance(*detection, OcrModelRole::Detection);
  } catch (const std::exception&) {
  }
  {
    std::lock_guard lock(detection_mutex);
    detection_taken = worker.detector != nullptr;
  }
  detection_known.notify_all();
}

void OcrEngine::Impl::finish(Batch& batch) {
  std::lock_guard lock(batch.mutex);
  if (--batch.pending == 0) batch.done.notify_all();
}

void OcrEngine::Impl::queue_lines(const std::shared_ptr<Batch>& batch, size_t index, bool turned) {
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
      pool.push(OcrWorkerPool::kRecognize, [this, batch, index, turned, line = own[queued]](OcrWorker& w) {
        read_line(w, batch, index, turned, line);
      });
    }
  } catch (...) {
    // What could not be queued is taken off again.
    std::lock_guard lock(batch->mutex);
    batch->pending -= own.size() - queued;
    throw;
  }
}

void OcrEngine::Impl::prepare_tile(OcrWorker& worker, const std::shared_ptr<Batch>& batch, size_t index) {
  TileWork& tile = batch->tiles[index];
  // Every job ends in finish(), whatever happens in it: the caller waits for
  // the count to reach zero.
  try {
    if (worker.cut_short) {
      tile.failure = OcrFailure{OcrStage::Detect, kCutShort};
    } else if (tile.image->empty()) {
      tile.failure = OcrFailure{OcrStage::Input, "the image has no pixels"};
    } else {
      tile.page = tile.whole ? prepare_screen_image(*tile.whole, tile.x, tile.y, tile.image->width, tile.image->height)
                             : prepare_screen_image(*tile.image);
      TextLayout layout = find_text_lines(tile.page.ink);
      for (const TextLine& line : layout.lines) tile.upright.boxes.push_back(LineBox{line.box, 0, line.pieces, line.cell_width, line.cell_middle});
      share_whole_lines(*batch, index);
      tile.turned_regions = std::move(layout.turned);
      if (!tile.turned_regions.empty()) {
        {
          std::lock_guard lock(batch->mutex);
          ++batch->pending;
        }
        try {
          pool.push(OcrWorkerPool::kLayout, [this, batch, index](OcrWorker& w) { lay_out_turned(w, batch, index); });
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

void OcrEngine::Impl::lay_out_turned(OcrWorker& worker, const std::shared_ptr<Batch>& batch, size_t index) {
  TileWork& tile = batch->tiles[index];
  try {
    if (worker.cut_short) {
      tile.turned_failure = OcrFailure{OcrStage::Detect, kCutShort};
      finish(*batch);
      return;
    }
    if (!worker.detector) worker.detector = new_tesseract_instance(*detection, OcrModelRole::Detection);
    if (!worker.detector) {
      tile.turned_failure = OcrFailure{OcrStage::Detect, "the detection model did not load on a worker thread"};
    } else {
      const GreyImage& ink = tile.page.ink;
      const int width = int(ink.width), height = int(ink.height);
      for (const TextBox& r : tile.turned_regions) {
        const int x0 = std::max(0, r.left - kTurnedMargin), y0 = std::max(0, r.top - kTurnedMargin);
        const int x1 = std::min(width, r.right + kTurnedMargin), y1 = std::min(height, r.bottom + kTurnedMargin);
        GreyImage region(uint32_t(x1 - x0), uint32_t(y1 - y0));
        for (int y = y0; y < y1; ++y) {
          std::copy_n(&ink.pixels[size_t(y) * width + x0], region.width, &region.pixels[size_t(y - y0) * region.width]);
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

void OcrEngine::Impl::read_line(OcrWorker& worker, const std::shared_ptr<Batch>& batch, size_t index, bool turned,
                                size_t line) {
  TileWork& tile = batch->tiles[index];
  LineSet& set = turned ? tile.turned : tile.upright;
  try {
    if (worker.cut_short) {
      set.failures[line] = OcrFailure{OcrStage::Recognize, kCutShort};
    } else if (!worker.recognizer) {
      set.failures[line] = OcrFailure{OcrStage::Recognize, "the recognition model did not load on a worker thread"};
    } else {
      auto chars = recognize_line(*worker.recognizer, tile.page, set.boxes[line]);
      if (chars) {
        set.lines[line] = without_cut_words(std::move(*chars), tile.cut, tile.page.ink.width, tile.page.ink.height);
      } else {
        set.failures[line] = OcrFailure{OcrStage::Recognize, chars.error().text()};
      }
    }
  } catch (const std::exception& e) {
    set.failures[line] = OcrFailure{OcrStage::Recognize, e.what()};
  }
  finish(*batch);
}

OcrEngine::OcrEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OcrEngine::~OcrEngine() = default;

size_t OcrEngine::thread_count() const { return impl_->pool.thread_count(); }

size_t OcrEngine::recognizer_count() const { return impl_->pool.recognizer_count(); }

std::optional<Status> OcrEngine::loaded(std::optional<std::chrono::steady_clock::time_point> deadline) {
  bool detection_taken = false;
  {
    std::unique_lock lock(impl_->detection_mutex);
    const auto known = [this] { return impl_->detection_taken.has_value(); };
    if (!wait_until_done(impl_->detection_known, lock, deadline, known)) return std::nullopt;
    detection_taken = *impl_->detection_taken;
  }
  const std::optional<bool> recognition_taken = impl_->pool.wait_for_recognizer(deadline);
  if (!recognition_taken) return std::nullopt;
  if (!detection_taken) return Status(Error::malformed(std::string("load detection model: ") + kRefusedModel));
  if (!*recognition_taken) return Status(Error::malformed(std::string("load recognition model: ") + kRefusedModel));
  return Status{};
}

void OcrEngine::stop_building() { impl_->pool.stop_building(); }

void OcrEngine::cut_short() { impl_->pool.cut_short(); }

bool OcrEngine::busy() const { return impl_->pool.busy(); }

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
    impl_->pool.push(OcrWorkerPool::kPrepare,
                     [impl = impl_.get(), batch, i](OcrWorker& w) { impl->prepare_tile(w, batch, i); });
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

Result<std::shared_ptr<OcrEngine>> start_ocr_engine(OcrModel detection, OcrModel recognition) {
  if (!detection.bytes || !recognition.bytes) return Error::invalid("a model was not loaded");
  const size_t count = std::min(usable_processors(), kMaxWorkers);
  auto impl = std::make_unique<OcrEngine::Impl>(std::move(detection.bytes), std::move(recognition.bytes),
                                                std::min(count, kMaxDetectionWorkers));
  OcrEngine::Impl* raw = impl.get();
  std::shared_ptr<OcrEngine> engine(new OcrEngine(std::move(impl)));
  OSTREL_TRY(raw->pool.start(count));
  return engine;
}

}  // namespace ostrel
