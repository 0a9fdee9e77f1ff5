// Reading the text of one page image with Tesseract (Debian's libtesseract):
// its orientation found and corrected first (Tesseract's OSD), then the text
// recognised in the languages asked for.
//
// Each page is read with a set of Tesseract engines of its own, taken from a
// pool and given back after, so that engines are made once and reused by the
// next page whichever thread reads it (as many exist as pages were ever read
// at once); Tesseract's own (OpenMP) threads are off, so a page is read on
// the calling thread alone. Safe to call from several threads at once.
#pragma once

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

// The text of `page` in `languages`, line by line, after turning it upright
// when the orientation detection is sure it is not. `dpi` is the page's
// resolution, 0 when it is not known. Empty for a blank page. Fails when
// Tesseract cannot start or read the image.
Result<std::string> ReadPageText(const render::Raster& page, const std::string& languages, int dpi);

}  // namespace tessaly::processor::builtin
