// Exports of what GET /find finds: the matches as CSV (GET /find.csv), and
// their stored copies, records and that CSV as one ZIP archive (GET
// /export.zip). Both take /find's parameters (api/find.h) and give every
// match, in the order asked for: `limit` and `offset` do not apply.
#pragma once

#include <string>
#include <string_view>

#include "processor/document.h"

namespace tessaly::api {

// The name of the CSV inside the ZIP archive.
inline constexpr std::string_view kExportCsvName = "documents.csv";

// The CSV's first line: the ledger's columns (processor/ledger.h), then tags
// and note, and, with `withFile`, file (the stored copy's entry in the
// archive, or "missing").
std::string FoundCsvHeader(bool withFile);

// The row of `doc` under that header, with its line feed: the ledger's cells
// as the ledger writes them, formula guard included, then the tags joined
// by "; " and the note as the ledger writes a summary, then `file` when
// `withFile`.
std::string FoundCsvRow(const processor::Document& doc, bool withFile, std::string_view file = {});

// Where the archive holds the stored copy and the record of `doc`:
// "store/<ID><ext>" and "records/<category folder>/<ID>.md", as they lie
// under the data root `baseDir`.
std::string ExportedCopyName(std::string_view baseDir, const processor::Document& doc);
std::string ExportedRecordName(const processor::Document& doc);

}  // namespace tessaly::api
