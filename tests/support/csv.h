// A strict CSV reader for checking the expense ledger in tests: fields
// separated by commas, rows ended by a line feed, a field in double quotes
// holding commas, line feeds and doubled quotes. A quote inside an unquoted
// field, text after a closing quote or a last row without its line feed
// fails the current test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessaly::testing {

using CsvRow = std::vector<std::string>;

inline std::vector<CsvRow> ParseCsv(std::string_view text) {
  std::vector<CsvRow> rows;
  size_t pos = 0;
  while (pos < text.size()) {
    CsvRow row;
    for (;;) {
      std::string field;
      if (pos < text.size() && text[pos] == '"') {
        ++pos;
        for (;;) {
          if (pos >= text.size()) {
            ADD_FAILURE() << "unterminated quoted field in row " << rows.size();
            return rows;
          }
          if (text[pos] == '"') {
            if (pos + 1 < text.size() && text[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          field += text[pos++];
        }
      } else {
        while (pos < text.size() && text[pos] != ',' && text[pos] != '\n') {
          if (text[pos] == '"')
            ADD_FAILURE() << "quote inside unquoted field in row " << rows.size();
          field += text[pos++];
        }
      }
      row.push_back(std::move(field));
      if (pos >= text.size()) {
        ADD_FAILURE() << "last row has no line feed";
        rows.push_back(std::move(row));
        return rows;
      }
      if (text[pos] == '\n') {
        ++pos;
        break;
      }
      if (text[pos] != ',') {
        ADD_FAILURE() << "text after a closing quote in row " << rows.size();
        return rows;
      }
      ++pos;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tessaly::testing
