/*
 * Sorts a document into a category by the words it holds. A table gives marking words a category
 * and a weight; KeywordScores adds up the weights found in the lines, and BestCategory picks the
 * winner from such scores, holding letters back while another category stands out. CategoryIndex
 * turns a name into its index, and IsExpense combines that index with the presence of a total.
 * Indexes here and in kCategories must agree, since scores are kept by index and names are looked
 * up by it.
 */
#include "processor/builtin/category.h"

#include <set>

namespace tessaly::processor::builtin {
namespace {

struct Marker {
  std::string_view words;  // folded
  size_t category;         // index in kCategories
  // How strongly the words speak for the category. The table uses 1 for words found on many kinds
  // of paper, such as "bank" or "items", and up to 4 for words that all but name the kind, such as
  // "kontoauszug".
  double weight;
};

// These values index both kCategories and the score arrays, so their order must be that of
// kCategories. A category inserted in one of the two alone would shift those after it, and papers
// would be returned under a neighbour's name. They count up from 0, which makes kTax 0 and kOther
// 10.
enum : size_t {
  kTax,
  kExpense,
  kBill,
  kInvoice,
  kMedical,
  kReceipt,
  kBank,
  kInsurance,
  kLegal,
  kCorrespondence,
  kOther
};

// Entries are written folded, as "steuererklarung" and "impots", because they are compared with
// folded lines; a capital or an umlaut here would keep an entry from matching. Entries may
// overlap, and their weights then add up: a line with "invoice number" matches "invoice" (3) and
// "invoice number" (2) and gives 5. A phrase that may be read with or without its apostrophe is
// listed both ways, as "avis d'imposition" is. No entry names kOther, which is what remains when
// nothing matches.
constexpr Marker kMarkers[] = {
    // tax
    {"finanzamt", kTax, 4},
    {"steuerbescheid", kTax, 4},
    {"einkommensteuer", kTax, 3},
    {"steuernummer", kTax, 2},
    {"steuer-id", kTax, 2},
    {"steuerjahr", kTax, 2},
    {"veranlagung", kTax, 2},
    {"steuererklarung", kTax, 3},
    {"tax return", kTax, 3},
    {"tax assessment", kTax, 4},
    {"tax year", kTax, 3},
    {"hmrc", kTax, 4},
    {"internal revenue", kTax, 4},
    {"irs", kTax, 3},
    {"self assessment", kTax, 3},
    {"income tax", kTax, 3},
    {"taxpayer", kTax, 2},
    {"tax office", kTax, 3},
    {"impots", kTax, 3},
    {"impot", kTax, 3},
    {"avis d'imposition", kTax, 4},
    {"avis d imposition", kTax, 4},
    {"finances publiques", kTax, 4},
    {"revenu fiscal", kTax, 3},
    {"numero fiscal", kTax, 3},
    {"contribuable", kTax, 2},
    {"declaration de revenus", kTax, 3},
    // expense claims
    {"expense report", kExpense, 4},
    {"expense claim", kExpense, 4},
    {"reimbursement", kExpense, 2},
    {"spesenabrechnung", kExpense, 4},
    {"reisekostenabrechnung", kExpense, 4},
    {"auslagen", kExpense, 2},
    {"note de frais", kExpense, 4},
    {"frais de deplacement", kExpense, 3},
    // utility and telephone bills
    {"stadtwerke", kBill, 3},
    {"strom", kBill, 2},
    {"stromrechnung", kBill, 3},
    {"gas", kBill, 1},
    {"erdgas", kBill, 2},
    {"wasser", kBill, 1},
    {"kwh", kBill, 3},
    {"verbrauch", kBill, 2},
    {"zahlerstand", kBill, 3},
    {"zahlernummer", kBill, 3},
    {"abschlag", kBill, 2},
    {"jahresabrechnung", kBill, 2},
    {"mobilfunk", kBill, 2},
    {"festnetz", kBill, 2},
    {"grundgebuhr", kBill, 2},
    {"electricity", kBill, 3},
    {"energy", kBill, 1},
    {"utility", kBill, 2},
    {"meter", kBill, 2},
    {"meter reading", kBill, 3},
    {"usage", kBill, 1},
    {"broadband", kBill, 2},
    {"mobile", kBill, 1},
    {"water", kBill, 1},
    {"electricite", kBill, 3},
    {"energie", kBill, 1},
    {"consommation", kBill, 2},
    {"releve de compteur", kBill, 3},
    {"compteur", kBill, 2},
    {"abonnement", kBill, 1},
    {"forfait", kBill, 1},
    {"telephone", kBill, 1},
    {"internet", kBill, 1},
    // invoices
    {"invoice", kInvoice, 3},
    {"invoice number", kInvoice, 2},
    {"invoice no", kInvoice, 2},
    {"rechnung", kInvoice, 3},
    {"rechnungsnummer", kInvoice, 2},
    {"rechnungsdatum", kInvoice, 1},
    {"facture", kInvoice, 3},
    {"numero de facture", kInvoice, 2},
    {"n de facture", kInvoice, 2},
    {"bill to", kInvoice, 2},
    {"qty", kInvoice, 1},
    {"menge", kInvoice, 1},
    {"quantite", kInvoice, 1},
    {"unit price", kInvoice, 1},
    {"einzelpreis", kInvoice, 1},
    {"prix unitaire", kInvoice, 1},
    {"leistung", kInvoice, 1},
    {"lieferung", kInvoice, 1},
    {"payment terms", kInvoice, 1},
    {"zahlungsziel", kInvoice, 1},
    // medical
    {"arzt", kMedical, 3},
    {"arztin", kMedical, 3},
    {"praxis", kMedical, 2},
    {"dr. med", kMedical, 3},
    {"patient", kMedical, 3},
    {"patientin", kMedical, 3},
    {"diagnose", kMedical, 3},
    {"diagnosis", kMedical, 3},
    {"behandlung", kMedical, 2},
    {"treatment", kMedical, 2},
    {"goa", kMedical, 3},
    {"krankenhaus", kMedical, 3},
    {"klinik", kMedical, 2},
    {"clinic", kMedical, 2},
    {"hospital", kMedical, 3},
    {"physician", kMedical, 3},
    {"doctor", kMedical, 2},
    {"medical", kMedical, 3},
    {"laboratory", kMedical, 2},
    {"labor", kMedical, 1},
    {"befund", kMedical, 3},
    {"blood", kMedical, 2},
    {"prescription", kMedical, 3},
    {"rezept", kMedical, 2},
    {"medecin", kMedical, 3},
    {"docteur", kMedical, 2},
    {"consultation", kMedical, 2},
    {"ordonnance", kMedical, 3},
    {"patiente", kMedical, 3},
    {"soins", kMedical, 2},
    {"cabinet medical", kMedical, 3},
    {"analyses", kMedical, 1},
    {"sante", kMedical, 1},
    {"dental", kMedical, 3},
    {"honoraires", kMedical, 3},
    {"medicaux", kMedical, 3},
    {"medicale", kMedical, 3},
    {"laboratoire", kMedical, 2},
    {"prise de sang", kMedical, 3},
    {"examen clinique", kMedical, 2},
    {"blood test", kMedical, 2},
    {"examination", kMedical, 1},
    {"appointment", kMedical, 1},
    {"rendez-vous", kMedical, 1},
    {"termin", kMedical, 1},
    {"untersuchung", kMedical, 2},
    {"blutuntersuchung", kMedical, 3},
    {"arztrechnung", kMedical, 4},
    {"normbereich", kMedical, 2},
    {"zahnarzt", kMedical, 3},
    {"dentiste", kMedical, 3},
    // shop receipts
    {"receipt", kReceipt, 3},
    {"kassenbon", kReceipt, 4},
    {"kassenbeleg", kReceipt, 4},
    {"quittung", kReceipt, 3},
    {"bon", kReceipt, 1},
    {"kasse", kReceipt, 2},
    {"bar", kReceipt, 2},
    {"ruckgeld", kReceipt, 3},
    {"gegeben", kReceipt, 2},
    {"ec-karte", kReceipt, 2},
    {"kartenzahlung", kReceipt, 2},
    {"vielen dank fur ihren einkauf", kReceipt, 4},
    {"thank you for shopping", kReceipt, 4},
    {"thank you for your purchase", kReceipt, 3},
    {"cash", kReceipt, 2},
    {"change", kReceipt, 1},
    {"card payment", kReceipt, 2},
    {"cashier", kReceipt, 3},
    {"till", kReceipt, 2},
    {"store", kReceipt, 1},
    {"ticket de caisse", kReceipt, 4},
    {"caisse", kReceipt, 2},
    {"merci de votre visite", kReceipt, 4},
    {"rendu", kReceipt, 2},
    {"especes", kReceipt, 2},
    {"carte bancaire", kReceipt, 1},
    {"magasin", kReceipt, 1},
    {"artikel", kReceipt, 1},
    {"articles", kReceipt, 1},
    {"items", kReceipt, 1},
    // bank
    {"kontoauszug", kBank, 4},
    {"bank statement", kBank, 4},
    {"account statement", kBank, 4},
    {"statement of account", kBank, 4},
    {"releve de compte", kBank, 4},
    {"releve bancaire", kBank, 4},
    {"kontostand", kBank, 3},
    {"alter kontostand", kBank, 2},
    {"neuer kontostand", kBank, 2},
    {"opening balance", kBank, 3},
    {"closing balance", kBank, 3},
    {"ancien solde", kBank, 3},
    {"nouveau solde", kBank, 3},
    {"solde", kBank, 2},
    {"saldo", kBank, 2},
    {"balance", kBank, 1},
    {"girokonto", kBank, 3},
    {"current account", kBank, 2},
    {"compte courant", kBank, 2},
    {"gutschrift", kBank, 1},
    {"lastschrift", kBank, 1},
    {"uberweisung", kBank, 1},
    {"virement", kBank, 1},
    {"prelevement", kBank, 1},
    {"direct debit", kBank, 1},
    {"transfer", kBank, 1},
    {"bank", kBank, 1},
    {"banque", kBank, 1},
    // insurance
    {"versicherung", kInsurance, 3},
    {"versicherungsschein", kInsurance, 4},
    {"versicherungsnummer", kInsurance, 3},
    {"versicherungsnehmer", kInsurance, 3},
    {"police", kInsurance, 2},
    {"beitrag", kInsurance, 1},
    {"beitragsrechnung", kInsurance, 2},
    {"schaden", kInsurance, 2},
    {"insurance", kInsurance, 3},
    {"insurer", kInsurance, 3},
    {"policy", kInsurance, 2},
    {"policy number", kInsurance, 3},
    {"premium", kInsurance, 2},
    {"cover", kInsurance, 1},
    {"claim", kInsurance, 1},
    {"policyholder", kInsurance, 3},
    {"assurance", kInsurance, 3},
    {"assure", kInsurance, 2},
    {"contrat d'assurance", kInsurance, 3},
    {"cotisation", kInsurance, 2},
    {"sinistre", kInsurance, 2},
    {"mutuelle", kInsurance, 2},
    {"garantie", kInsurance, 1},
    // legal
    {"rechtsanwalt", kLegal, 4},
    {"rechtsanwaltin", kLegal, 4},
    {"kanzlei", kLegal, 3},
    {"amtsgericht", kLegal, 2},
    {"landgericht", kLegal, 3},
    {"gericht", kLegal, 2},
    {"klage", kLegal, 3},
    {"urteil", kLegal, 3},
    {"vertrag", kLegal, 2},
    {"vollmacht", kLegal, 3},
    {"notar", kLegal, 3},
    {"mandant", kLegal, 2},
    {"aktenzeichen", kLegal, 2},
    {"solicitor", kLegal, 4},
    {"attorney", kLegal, 4},
    {"lawyer", kLegal, 4},
    {"court", kLegal, 3},
    {"contract", kLegal, 2},
    {"agreement", kLegal, 2},
    {"hereby", kLegal, 1},
    {"pursuant", kLegal, 2},
    {"claimant", kLegal, 3},
    {"defendant", kLegal, 3},
    {"avocat", kLegal, 4},
    {"tribunal", kLegal, 3},
    {"notaire", kLegal, 3},
    {"huissier", kLegal, 3},
    {"contrat", kLegal, 2},
    {"mise en demeure", kLegal, 3},
    {"jugement", kLegal, 3},
    // letters
    {"sehr geehrte", kCorrespondence, 2},
    {"sehr geehrter", kCorrespondence, 2},
    {"mit freundlichen grussen", kCorrespondence, 2},
    {"liebe", kCorrespondence, 1},
    {"dear", kCorrespondence, 2},
    {"yours sincerely", kCorrespondence, 2},
    {"yours faithfully", kCorrespondence, 2},
    {"kind regards", kCorrespondence, 2},
    {"best regards", kCorrespondence, 2},
    {"madame, monsieur", kCorrespondence, 2},
    {"cordialement", kCorrespondence, 2},
    {"veuillez agreer", kCorrespondence, 2},
    {"salutations", kCorrespondence, 1},
    {"objet", kCorrespondence, 1},
    {"betreff", kCorrespondence, 1},
    {"subject", kCorrespondence, 1},
    {"einladung", kCorrespondence, 1},
    {"invitation", kCorrespondence, 1},
};

// The score from which a category is marked well.
constexpr double kClearlyMarked = 3;

}  // namespace

// The comparison is exact, so "Invoice" with a capital, an empty name or one not in kCategories
// gives kOther. Callers can therefore use the result as an index without a check, and a document
// with an unlisted category is counted as "other" in ArchiveKnowledge.
size_t CategoryIndex(std::string_view category) {
  for (size_t i = 0; i < kCategories.size(); ++i) {
    if (kCategories[i] == category) return i;
  }
  return kOther;
}

// Adds up, for each category, the weights of its markers that occur in the text. Lines are
// searched one by one, so a phrase broken over two lines is not found. Without lines or matches
// all scores are 0, which BestCategory turns into "other".
std::array<double, kCategories.size()> KeywordScores(const std::vector<TextLine>& lines) {
  std::array<double, kCategories.size()> scores = {};
  for (const Marker& marker : kMarkers) {
    for (const TextLine& line : lines) {
      if (HasWord(line.folded, marker.words)) {
        scores[marker.category] += marker.weight;
        // A marker counts once per document, however often it occurs: "invoice" on five lines adds
        // 3, not 15. Otherwise a long paper that repeats one weak word would outweigh a clear
        // title.
        break;
      }
    }
  }
  return scores;
}

// Also takes scores that ChooseCategory has scaled and mixed with the archive's model, so they
// need not be sums of whole weights.
std::string_view BestCategory(const std::array<double, kCategories.size()>& scores) {
  // Any paper may come as a letter: the words of one mark a letter only when
  // no other category is marked well.
  size_t best = kOther;
  for (size_t i = 0; i < scores.size(); ++i) {
    // Letters are left out of this round and compared with its winner below.
    if (i == kCorrespondence) continue;
    // Here kOther stands for nothing found yet, so the first score above 0 replaces it whatever
    // its size. After that only a strictly higher score does: with tax and legal both at 3, tax
    // stays, as it has the lower index.
    if (scores[i] > 0 && (best == kOther || scores[i] > scores[best])) best = i;
  }
  // A letter wins when nothing else scored, or when the winner so far is below kClearlyMarked and
  // the letter's score is strictly higher. "Dear" and "yours sincerely" give 4: against a bill at
  // 2 the paper is a letter, against an invoice at 3 it stays an invoice. At 2 against 2 the bill
  // stays too.
  if (scores[kCorrespondence] > 0 && (best == kOther || (scores[best] < kClearlyMarked &&
                                                         scores[kCorrespondence] > scores[best]))) {
    best = kCorrespondence;
  }
  return kCategories[best];
}

// Decides from the category's name, and for medical papers also from whether a total was found.
// Tax, bank, insurance and legal papers, letters and "other" are no expenses even with a total,
// and neither is a name that kCategories does not hold, since it becomes kOther.
bool IsExpense(std::string_view category, bool hasTotal) {
  const size_t index = CategoryIndex(category);
  // Medical papers include both doctors' invoices and findings such as blood tests; the total
  // tells them apart. The other expense categories below count even when no total could be read,
  // and Amount then stays empty.
  if (index == kMedical) return hasTotal;
  return index == kInvoice || index == kReceipt || index == kBill || index == kExpense;
}

}  // namespace tessaly::processor::builtin
