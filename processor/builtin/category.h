// Which of the eleven categories a document's text belongs to, by the words
// that mark each, and whether it is an expense.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "processor/builtin/text_lines.h"

namespace tessaly::processor::builtin {

// The categories of the analysis, in this order.
inline constexpr std::array<std::string_view, 11> kCategories = {
    "tax",  "expense",   "bill",  "invoice",        "medical", "receipt",
    "bank", "insurance", "legal", "correspondence", "other"};

// The index of `category` in kCategories; that of "other" for any other text.
size_t CategoryIndex(std::string_view category);

// How strongly the lines speak for each category: the weights of the marking
// words they hold (in English, German and French), a word counted once.
std::array<double, kCategories.size()> KeywordScores(const std::vector<TextLine>& lines);

// The category with the highest score, "other" when none is above zero.
std::string_view BestCategory(const std::array<double, kCategories.size()>& scores);

// Whether a document of `category` is an expense, a paper someone pays:
// invoices, receipts, bills and expense claims are; a medical paper is when
// it names a sum to pay (`hasTotal`); tax, bank, insurance, legal papers,
// letters and others are not.
bool IsExpense(std::string_view category, bool hasTotal);

}  // namespace tessaly::processor::builtin
