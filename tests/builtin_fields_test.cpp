// The built-in analysis's field readers on texts as a text layer or Tesseract
// gives them: the total, the issuer, the date, the category, the summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/builtin/category.h"
#include "processor/builtin/dated.h"
#include "processor/builtin/issuer.h"
#include "processor/builtin/page_reader.h"
#include "processor/builtin/summary.h"
#include "processor/builtin/text_lines.h"
#include "processor/builtin/total.h"

namespace tessaly::processor::builtin {
namespace {

TEST(BuiltinFieldsTest, TotalIsTheLabelledSumToPay) {
  struct Case {
    std::string text;
    std::string total;
  } cases[] = {
      // Subtotal and VAT come first; the total is the labelled line.
      {"Zwischensumme 200,00 €\nMwSt 19 % 38,00 €\nGesamtbetrag 238,00 €\n", "238,00 EUR"},
      {"Subtotal $1,331.75\nVAT 20% $266.35\nAmount due $1,598.10\n", "1,598.10 USD"},
      {"Total HT 100,00 €\nTVA 20 % 20,00 €\nTotal TTC 1 120,00 €\n", "1120,00 EUR"},
      {"Total £12.40\n", "12.40 GBP"},
      // A sum to pay is stronger than a plain total, wherever it stands.
      {"Rechnungsbetrag 84,20 EUR\nSumme der Positionen 84,20\nGesamt 12,00\n", "84,20 EUR"},
      // Of equal labels the last: a total on a later page after a carried one.
      {"Summe 10,00\n\f\nSumme 310,50\n", "310,50 EUR"},
      // A receipt: the total, not what was given, the change or the tax in it.
      {"SUMME EUR 12,34\nGegeben BAR 20,00\nRückgeld 7,66\nMwSt 7% enthalten 0,81\n", "12,34 EUR"},
      {"TOTAL GBP 23.39\nCash 30.00\nChange 6.61\n", "23.39 GBP"},
      {"Montant à régler : 63,00 €\n", "63,00 EUR"},
      // The amount on the next line when the label stands alone.
      {"Amount due\n$45.00\n", "45.00 USD"},
      // Earlier balances, payments and lines without an amount are no total.
      {"Previous balance 50,00\nTotal 3 items\n", ""},
      {"Opening balance £1,200.00\nClosing balance £900.00\n", ""},
      {"Sehr geehrte Damen und Herren,\nwir freuen uns.\n", ""},
      // English without a currency stays without one; German is in euros.
      {"Total 9.99\n", "9.99"},
  };
  for (const Case& c : cases) {
    const std::vector<TextLine> lines = SplitLines(c.text);
    EXPECT_EQ(ReadTotal(lines, GuessLanguage(lines)), c.total) << c.text;
  }
}

TEST(BuiltinFieldsTest, IssuerIsTheLetterheadCompanyOrAKnownVendor) {
  const std::vector<KnownVendor> known = {{"Müller Sanitär", "muller sanitar"},
                                          {"Commerzbank", "commerzbank"}};
  struct Case {
    std::string text;
    std::string issuer;
  } cases[] = {
      {"Stadtwerke München GmbH\nEmmy-Noether-Straße 2 · 80992 München\nHerrn Max Mustermann\n",
       "Stadtwerke München GmbH"},
      {"Stadtwerke München GmbH · Emmy-Noether-Str. 2 · 80992 München\n",
       "Stadtwerke München GmbH"},
      {"INVOICE\nNorthwind Traders Ltd\n10 High Street\n", "Northwind Traders Ltd"},
      {"Schreinerei Berger GmbH & Co. KG\n", "Schreinerei Berger GmbH & Co. KG"},
      {"Plomberie Dubois SARL\n8 rue de la République\n", "Plomberie Dubois SARL"},
      // A known vendor in the letterhead wins, as the archive spells it.
      {"MULLER SANITAR GmbH & Co. KG\nHauptstraße 5\n", "Müller Sanitär"},
      // A bank in the footer's bank details is not the issuer; the first line is.
      {"Finanzamt München\nDeroystraße 18\nHerrn Max Mustermann\nBescheid\n\n\n\n\n\n\n\n\n\n"
       "Finanzamt München · Commerzbank AG · IBAN DE12 7004\n",
       "Finanzamt München"},
      // The recipient's lines are passed over.
      {"An: Beispiel AG\nRiverside Motors Ltd\n", "Riverside Motors Ltd"},
      {"\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadIssuer(SplitLines(c.text), known), c.issuer) << c.text;
  }
}

TEST(BuiltinFieldsTest, DateIsTheDocumentsOwn) {
  struct Case {
    std::string text;
    DateOrder order;
    std::string date;
  } cases[] = {
      {"Rechnungsdatum: 04.03.2025\nFällig am 18.03.2025\n", DateOrder::kDayMonthYear,
       "2025-03-04"},
      // The period and the due date before it are passed over.
      {"Leistungszeitraum: 01.02.2025 - 28.02.2025\nZahlbar bis 20.03.2025\nDatum: 04.03.2025\n",
       DateOrder::kDayMonthYear, "2025-03-04"},
      {"Invoice date: 16 April 2023\nDue date: 2 May 2023\n", DateOrder::kDayMonthYear,
       "2023-04-16"},
      {"Date de facture : 1er mars 2025\n", DateOrder::kDayMonthYear, "2025-03-01"},
      {"Paris, le 4 mars 2025\n", DateOrder::kDayMonthYear, "2025-03-04"},
      {"München, 4. März 2025\n", DateOrder::kDayMonthYear, "2025-03-04"},
      {"London, March 4, 2025\n", DateOrder::kDayMonthYear, "2025-03-04"},
      // Slashes in the order given; a reading that is no date takes the other.
      {"Date: 03/04/2025\n", DateOrder::kDayMonthYear, "2025-04-03"},
      {"Date: 03/04/2025\n", DateOrder::kMonthDayYear, "2025-03-04"},
      {"Date: 25/04/2025\n", DateOrder::kMonthDayYear, "2025-04-25"},
      // A receipt's date and time, unlabelled.
      {"REWE Markt GmbH\n2 x Milch 1,19\n12.06.2024 14:22 Bon 4711\n", DateOrder::kDayMonthYear,
       "2024-06-12"},
      {"Geburtsdatum: 01.01.1980\nKein Datum sonst\n", DateOrder::kDayMonthYear, ""},
      // A year-first order leaves a date that reads both ways unread.
      {"Date: 03/04/2025\nMarch 9, 2025\n", DateOrder::kYearMonthDay, "2025-03-09"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadDocumentDay(SplitLines(c.text), c.order), c.date) << c.text;
  }
}

TEST(BuiltinFieldsTest, CategoryAndExpenseByTheMarkingWords) {
  struct Case {
    std::string text;
    std::string category;
    bool expense;
  } cases[] = {
      {"Rechnung\nRechnungsnummer 4711\nMenge Einzelpreis\nGesamtbetrag 238,00 €\n", "invoice",
       true},
      {"Ihre Stromrechnung\nStadtwerke Köln\nVerbrauch 310 kWh\nRechnungsbetrag 84,20 €\n", "bill",
       true},
      {"Kassenbon\nSUMME EUR 12,34\nGegeben BAR 20,00\nRückgeld 7,66\n", "receipt", true},
      {"Kontoauszug Nr. 3\nAlter Kontostand 1.200,00\nNeuer Kontostand 900,00\n", "bank", false},
      {"Avis d'impôt sur le revenu\nNuméro fiscal 12 34\n", "tax", false},
      {"Versicherungsschein 88-1234\nIhr Beitrag wird abgebucht\n", "insurance", false},
      {"Note d'honoraires médicaux\nPatient : Pierre Martin\nMontant à régler 63,00 €\n", "medical",
       true},
      // A letter about a blood test is medical, and no expense without a sum to pay.
      {"Dear Mr Smith,\nplease find the results of your blood test from the clinic.\nYours "
       "faithfully\n",
       "medical", false},
      {"Sehr geehrte Damen und Herren,\ndas Treppenhaus wird renoviert.\nMit freundlichen "
       "Grüßen\n",
       "correspondence", false},
      {"Spesenabrechnung März\nSumme 120,00\n", "expense", true},
      {"xq zzv\n", "other", false},
  };
  for (const Case& c : cases) {
    const std::vector<TextLine> lines = SplitLines(c.text);
    const std::string_view category = BestCategory(KeywordScores(lines));
    EXPECT_EQ(category, c.category) << c.text;
    EXPECT_EQ(IsExpense(category, !ReadTotal(lines, GuessLanguage(lines)).empty()), c.expense)
        << c.text;
  }
  EXPECT_FALSE(IsExpense("medical", false));
  EXPECT_TRUE(IsExpense("receipt", false));
}

TEST(BuiltinFieldsTest, SummaryIsMadeFromWhatWasFound) {
  const std::vector<TextLine> lines =
      SplitLines("Stadtwerke München GmbH\nBetreff: Ihre Jahresabrechnung 2024\n");
  EXPECT_EQ(SubjectOf(lines), "Ihre Jahresabrechnung 2024");
  EXPECT_EQ(MakeSummary({.category = "invoice",
                         .vendor = "Stadtwerke München",
                         .date = "2025-03-04",
                         .amount = "84,20 EUR",
                         .subject = SubjectOf(lines)},
                        true),
            "Invoice from Stadtwerke München dated 2025-03-04 for 84,20 EUR. Ihre "
            "Jahresabrechnung 2024.");
  EXPECT_EQ(MakeSummary({.category = "receipt"}, true), "Receipt.");
  EXPECT_EQ(MakeSummary({}, false), "Blank page.");
}

TEST(BuiltinFieldsTest, LanguagesMustBeInstalled) {
  EXPECT_TRUE(CheckLanguages("eng+deu+fra"));
  EXPECT_TRUE(CheckLanguages("eng"));
  struct Case {
    std::string languages;
    std::string reason;
  } refused[] = {
      {"xyz", "no xyz.traineddata in " + LanguageDataDir() + " (install tesseract-ocr-xyz)"},
      {"eng+", "an empty language name"},
      {"eng,deu", "not a language name: \"eng,deu\""},
      {"", "no language given"},
  };
  for (const Case& c : refused) {
    Status checked = CheckLanguages(c.languages);
    ASSERT_FALSE(checked) << c.languages;
    EXPECT_EQ(checked.error().text(), c.reason);
  }
}

}  // namespace
}  // namespace tessaly::processor::builtin
