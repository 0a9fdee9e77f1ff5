// Writes the benchmarks' generated catalogue as an index file, for the HTTP
// benchmark script: tessaly_make_index COUNT DATA_ROOT writes
// DATA_ROOT/index/master.json with COUNT documents.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/corpus.h"
#include "common/file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT DATA_ROOT\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const std::string root = argv[2];
  const std::string index = root + "/index";
  tessaly::Status written = tessaly::MakeDirs(index);
  if (written) {
    written = tessaly::WriteFile(
        index + "/master.json",
        tessaly::processor::IndexJson(tessaly::bench::GenerateDocuments(count, root)), 0644);
  }
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  return 0;
}
