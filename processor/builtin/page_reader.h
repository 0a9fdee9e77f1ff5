// Reading the text of one page image with Tesseract (Debian's libtesseract):
// its orientation found and corrected first (Tesseract's OSD), then the text
// recognised in the languages asked for.
//
// A page is read in a ReadingTurn: at most PagesReadAtOnce() turns are held
// at once in the process (one per core unless set otherwise; more gains no
// speed, only memory), and a thread asking for one beyond that waits, asleep,
// until another is given back. Each turn holds a set of Tesseract engines
// (some 100 MB) taken from a pool and given back after, so that engines are
// made once and reused by the next page whichever thread reads it; the pool
// keeps no more sets than the bound. Tesseract's own (OpenMP) threads are
// off, so a page is read on the calling thread alone. Safe to call from
// several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "render/page_image.h"

namespace tessaly::processor::builtin {

// The folder of Tesseract's language data: TESSDATA_PREFIX when it is set,
// else where Debian installs it.
std::string LanguageDataDir();

// Succeeds when `languages` ("eng+deu+fra") are language names joined by
// '+', and the data of each, and of the orientation detection ("osd"), is
// installed; fails with the reason ("no eng.traineddata in
// /usr/share/tesseract-ocr/5/tessdata (install tesseract-ocr-eng)").
Status CheckLanguages(std::string_view languages);

struct Engines;

// How many pages are read at once at most; the number of cores until set.
int PagesReadAtOnce();

// Sets that bound (at least 1), for the start or a test. Turns held beyond a
// lowered bound are kept to their end; the engines beyond it are let go as
// they come back, and at once when idle.
void SetPagesReadAtOnce(int bound);

// A turn to read pages on the calling thread, and the engines it reads with.
// Made, it waits for its turn; given back, it wakes the next thread waiting.
// A thread holds one at a time: a second would wait for itself.
class ReadingTurn {
 public:
  ReadingTurn();
  ~ReadingTurn();
  ReadingTurn(const ReadingTurn&) = delete;
  ReadingTurn& operator=(const ReadingTurn&) = delete;

 private:
  friend Result<std::string> ReadPageText(ReadingTurn& turn, const render::Raster& page,
                                          const std::string& languages, int dpi);
  std::unique_ptr<Engines> engines;
};

// What the turns and the pool hold now, for tests and benchmarks; the most
// are counted from the last setting of the bound on.
struct ReadingFigures {
  int held = 0;            // turns held
  int mostHeld = 0;        // most turns held at once
  int waiting = 0;         // threads waiting for a turn
  int engineSets = 0;      // sets of engines in being, held or kept
  int mostEngineSets = 0;  // most sets in being at once
};
ReadingFigures CurrentReadingFigures();

// The text of `page` in `languages`, line by line, after turning it upright
// when the orientation detection is sure it is not. `dpi` is the page's
// resolution, 0 when it is not known. Empty for a blank page. Fails when
// Tesseract cannot start or read the image.
Result<std::string> ReadPageText(ReadingTurn& turn, const render::Raster& page,
                                 const std::string& languages, int dpi);

}  // namespace tessaly::processor::builtin
