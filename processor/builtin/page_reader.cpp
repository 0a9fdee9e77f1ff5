#include "processor/builtin/page_reader.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaly::processor::builtin {
namespace {

// The orientation detection is trusted from this confidence on (Tesseract
// calls 15 reasonably confident).
constexpr float kOrientationConfidence = 2.0f;
// Below this mean word confidence a reading is doubtful.
constexpr int kDoubtfulConfidence = 60;

// Before Tesseract's first engine starts: its notes ("Estimating resolution
// as ...", a setting of the whole process, set once here while no engine
// runs) and Leptonica's complaints about odd page regions stay out of the log.
void PrepareTesseract() {
  static const bool prepared = [] {
    setMsgSeverity(L_SEVERITY_NONE);
    tesseract::TessBaseAPI settings;
    settings.SetVariable("debug_file", "/dev/null");
    return true;
  }();
  (void)prepared;
}

// Tesseract's OpenMP threads off for the calling thread: with no level of
// parallel regions active, each runs on that thread alone. OpenMP keeps the
// setting per thread that starts regions (and reads OMP_THREAD_LIMIT only as
// the process starts), so every thread that reads sets it for itself; one
// setting made by the first reader left the others' regions on four threads
// each, spinning against each other on a busy machine.
void KeepOpenMpToThisThread() { omp_set_max_active_levels(0); }

struct PixFree {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// The raster as a Leptonica image, gray or RGB.
PixPtr ToPix(const render::Raster& raster) {
  const int depth = raster.bands == 1 ? 8 : 32;
  PixPtr pix(pixCreate(raster.width, raster.height, depth));
  if (!pix) return nullptr;
  l_uint32* data = pixGetData(pix.get());
  const int wpl = pixGetWpl(pix.get());
  for (int y = 0; y < raster.height; ++y) {
    const uint8_t* row =
        raster.pixels.data() + static_cast<size_t>(y) * raster.width * raster.bands;
    l_uint32* line = data + static_cast<size_t>(y) * wpl;
    for (int x = 0; x < raster.width; ++x) {
      if (raster.bands == 1) {
        SET_DATA_BYTE(line, x, row[x]);
      } else {
        const uint8_t* p = row + static_cast<size_t>(x) * raster.bands;
        composeRGBPixel(p[0], p[1], p[2], line + x);
      }
    }
  }
  return pix;
}

}  // namespace

// Tesseract's engines for reading one page at a time, each made on first use.
struct Engines {
  std::unique_ptr<tesseract::TessBaseAPI> text;
  std::string textLanguages;
  std::unique_ptr<tesseract::TessBaseAPI> orientation;
};

namespace {

// The turns and the engines not in use, kept for the next turn whichever
// thread takes it: no more sets in being than the bound, once the turns held
// beyond a lowered one have ended. Guarded by its mutex; never destroyed, as
// a thread may still read when the process ends.
struct Turns {
  std::mutex mu;
  std::condition_variable freed;
  int bound = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<Engines>> idle;
  ReadingFigures figures;

  // Takes the idle engines beyond the bound out of the pool, with mu held,
  // for the caller to destroy once it has let go of mu.
  std::vector<std::unique_ptr<Engines>> Trim() {
    std::vector<std::unique_ptr<Engines>> beyond;
    while (!idle.empty() && figures.engineSets > bound) {
      beyond.push_back(std::move(idle.back()));
      idle.pop_back();
      --figures.engineSets;
    }
    return beyond;
  }
};
Turns& GetTurns() {
  static Turns* const turns = new Turns;
  return *turns;
}

Result<tesseract::TessBaseAPI*> TextEngine(Engines& engines, const std::string& languages) {
  if (engines.text && engines.textLanguages == languages) return engines.text.get();
  PrepareTesseract();
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(LanguageDataDir().c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    return Fail("cannot start Tesseract for " + languages);
  }
  // One column of lines keeps a table's rows whole ("Total ... 84,20 EUR"),
  // where Tesseract's own page layout splits them into columns.
  api->SetPageSegMode(tesseract::PSM_SINGLE_COLUMN);
  engines.text = std::move(api);
  engines.textLanguages = languages;
  return engines.text.get();
}

Result<tesseract::TessBaseAPI*> OrientationEngine(Engines& engines) {
  if (engines.orientation) return engines.orientation.get();
  PrepareTesseract();
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(LanguageDataDir().c_str(), "osd", tesseract::OEM_TESSERACT_ONLY) != 0) {
    return Fail("cannot start Tesseract's orientation detection");
  }
  api->SetPageSegMode(tesseract::PSM_OSD_ONLY);
  engines.orientation = std::move(api);
  return engines.orientation.get();
}

// How far the page is turned clockwise (0, 90, 180 or 270) when the detection
// is sure; 0 when it is not, or finds too little text to tell.
int DetectedTurn(Engines& engines, Pix* pix) {
  Result<tesseract::TessBaseAPI*> api = OrientationEngine(engines);
  if (!api) return 0;
  (*api)->SetImage(pix);
  int degrees = 0;
  float confidence = 0, scriptConfidence = 0;
  const char* script = nullptr;
  const bool found =
      (*api)->DetectOrientationScript(&degrees, &confidence, &script, &scriptConfidence);
  (*api)->Clear();
  return found && confidence >= kOrientationConfidence ? degrees : 0;
}

struct Recognized {
  std::string text;
  int confidence = 0;  // Tesseract's mean word confidence, 0 to 100
};

Result<Recognized> Recognize(tesseract::TessBaseAPI& api, Pix* pix) {
  api.SetImage(pix);
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  const int confidence = api.MeanTextConf();
  api.Clear();
  if (!text) return Fail("Tesseract could not read the page");
  return Recognized{text.get(), confidence};
}

}  // namespace

std::string LanguageDataDir() {
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

Status CheckLanguages(std::string_view languages) {
  if (languages.empty()) return Fail("no language given");
  const std::string dir = LanguageDataDir();
  std::string_view rest = languages;
  auto check = [&dir](std::string_view name) -> Status {
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-')) {
        return Fail("not a language name: \"" + std::string(name) + "\"");
      }
    }
    if (name.empty()) return Fail("an empty language name");
    struct stat info;
    const std::string file = dir + "/" + std::string(name) + ".traineddata";
    if (::stat(file.c_str(), &info) != 0) {
      std::string package(name);
      for (char& c : package) c = c == '_' ? '-' : static_cast<char>(std::tolower(c));
      return Fail("no " + std::string(name) + ".traineddata in " + dir +
                  " (install tesseract-ocr-" + package + ")");
    }
    return {};
  };
  while (true) {
    const size_t plus = rest.find('+');
    if (Status ok = check(rest.substr(0, plus)); !ok) return ok;
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  return check("osd");
}

int PagesReadAtOnce() {
  Turns& turns = GetTurns();
  std::lock_guard lock(turns.mu);
  return turns.bound;
}

void SetPagesReadAtOnce(int bound) {
  Turns& turns = GetTurns();
  std::vector<std::unique_ptr<Engines>> beyond;
  {
    std::lock_guard lock(turns.mu);
    turns.bound = std::max(1, bound);
    beyond = turns.Trim();
    turns.figures.mostHeld = turns.figures.held;
    turns.figures.mostEngineSets = turns.figures.engineSets;
  }
  turns.freed.notify_all();
}

ReadingTurn::ReadingTurn() {
  Turns& turns = GetTurns();
  std::unique_lock lock(turns.mu);
  ++turns.figures.waiting;
  turns.freed.wait(lock, [&turns] { return turns.figures.held < turns.bound; });
  --turns.figures.waiting;
  ReadingFigures& figures = turns.figures;
  figures.mostHeld = std::max(figures.mostHeld, ++figures.held);
  if (!turns.idle.empty()) {
    engines = std::move(turns.idle.back());
    turns.idle.pop_back();
  } else {
    engines = std::make_unique<Engines>();
    figures.mostEngineSets = std::max(figures.mostEngineSets, ++figures.engineSets);
  }
}

ReadingTurn::~ReadingTurn() {
  Turns& turns = GetTurns();
  std::vector<std::unique_ptr<Engines>> beyond;
  {
    std::lock_guard lock(turns.mu);
    --turns.figures.held;
    turns.idle.push_back(std::move(engines));
    beyond = turns.Trim();
  }
  turns.freed.notify_one();
}

ReadingFigures CurrentReadingFigures() {
  Turns& turns = GetTurns();
  std::lock_guard lock(turns.mu);
  return turns.figures;
}

Result<std::string> ReadPageText(ReadingTurn& turn, const render::Raster& page,
                                 const std::string& languages, int dpi) {
  KeepOpenMpToThisThread();
  if (page.width <= 0 || page.height <= 0 ||
      page.pixels.size() != static_cast<size_t>(page.width) * page.height * page.bands ||
      (page.bands != 1 && page.bands != 3)) {
    return Fail("not a page image");
  }
  PixPtr pix = ToPix(page);
  if (!pix) return Fail("out of memory for the page image");
  if (dpi > 0) pixSetResolution(pix.get(), dpi, dpi);
  Engines& engines = *turn.engines;
  if (const int turned = DetectedTurn(engines, pix.get()); turned != 0) {
    // Turned clockwise by `turned`: turn it back as many quarter turns.
    PixPtr upright(pixRotateOrth(pix.get(), (360 - turned) / 90));
    if (upright) pix = std::move(upright);
  }
  Result<tesseract::TessBaseAPI*> api = TextEngine(engines, languages);
  if (!api) return tessaly::unexpected(std::move(api.error()));
  Result<Recognized> read = Recognize(**api, pix.get());
  if (!read) return tessaly::unexpected(std::move(read.error()));
  // A page the detection was not sure of may still be upside down: when
  // Tesseract doubts what it read, the page turned over is read too, and the
  // surer reading is kept.
  if (read->confidence < kDoubtfulConfidence) {
    PixPtr turned(pixRotateOrth(pix.get(), 2));
    if (turned) {
      Result<Recognized> over = Recognize(**api, turned.get());
      if (over && over->confidence > read->confidence) read = std::move(over);
    }
  }
  return std::move(read->text);
}

}  // namespace tessaly::processor::builtin
