/*
 * Invents letters, bills, receipts and statements in three languages, together with the answers an
 * analysis should give for them, and writes them as PDFs or photos. MakePaper seeds one generator
 * and hands it by reference to everything that picks content; the content functions fill a Layout
 * and note the expected date and amount as they print them, and Paginate cuts the result into
 * pages. WritePaper later draws those pages, taking blur, grain and tilt from the paper's name
 * instead. Each draw moves the shared generator on, so adding, removing or reordering one changes
 * what follows it for the same seed.
 */
#include "tests/support/papers.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vips/vips8>

#include "render/page_image.h"

namespace tessaly::testing {
namespace {

using Rng = std::mt19937;

// `from` must not be empty, or size() - 1 wraps round. The result refers into `from`, so a caller
// passing a temporary list has to copy the element within the same expression, as the callers here
// do.
template <class T>
const T& Pick(Rng& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}
// Both ends are included.
int Between(Rng& rng, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(rng);
}

// A date and its written forms.
struct Day {
  // The month runs from 1 to 12 and the day from 1 to 28, so that every combination is a real
  // date, in February too.
  int y, m, d;
  std::string iso() const {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    return text;
  }
};
// Values in braces are evaluated left to right, which fixes the order of the three draws.
Day RandomDay(Rng& rng) {
  return {Between(rng, 2023, 2025), Between(rng, 1, 12), Between(rng, 1, 28)};
}
// Counts in months of 28 days, which keeps the day in range without a calendar: 14 days after
// 2024-12-20 gives day 34, then 6, and month 13 becomes January, so 2025-01-06. The distance is
// therefore not exact by the real calendar.
Day Later(Day day, int days) {
  day.d += days;
  while (day.d > 28) {
    day.d -= 28;
    if (++day.m > 12) day.m = 1, ++day.y;
  }
  return day;
}
// The mirror of Later, with the same 28-day months: 30 days before 2024-01-10 gives day -20, then
// 8, in December 2023.
Day Earlier(Day day, int days) {
  day.d -= days;
  while (day.d < 1) {
    day.d += 28;
    if (--day.m < 1) day.m = 12, --day.y;
  }
  return day;
}

// The month tables are indexed by month - 1.
const char* const kMonthsEn[] = {"January",   "February", "March",    "April",
                                 "May",       "June",     "July",     "August",
                                 "September", "October",  "November", "December"};
const char* const kMonthsDe[] = {"Januar",    "Februar", "März",     "April",
                                 "Mai",       "Juni",    "Juli",     "August",
                                 "September", "Oktober", "November", "Dezember"};
const char* const kMonthsFr[] = {"janvier",   "février", "mars",     "avril",
                                 "mai",       "juin",    "juillet",  "août",
                                 "septembre", "octobre", "novembre", "décembre"};

std::string TwoDigits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

// The date as the language writes it; `style` picks one of its forms.
std::string Written(const Day& day, const std::string& language, int style) {
  const std::string y = std::to_string(day.y);
  if (language == "de") {
    // German and French have two forms each, chosen by the parity of `style`: even gives digits
    // only, odd gives the month's name.
    if (style % 2 == 0) return TwoDigits(day.d) + "." + TwoDigits(day.m) + "." + y;
    return std::to_string(day.d) + ". " + kMonthsDe[day.m - 1] + " " + y;
  }
  if (language == "fr") {
    if (style % 2 == 0) return TwoDigits(day.d) + "/" + TwoDigits(day.m) + "/" + y;
    // French writes the first of a month as an ordinal, "1er mars 2024", and the other days as
    // plain numbers.
    return (day.d == 1 ? std::string("1er") : std::to_string(day.d)) + " " + kMonthsFr[day.m - 1] +
           " " + y;
  }
  switch (style % 3) {
    case 0:
      return std::to_string(day.d) + " " + kMonthsEn[day.m - 1] + " " + y;
    case 1:
      return std::string(kMonthsEn[day.m - 1]) + " " + std::to_string(day.d) + ", " + y;
    default:
      // Day first, so 7 March 2024 reads 07/03/2024.
      return TwoDigits(day.d) + "/" + TwoDigits(day.m) + "/" + y;
  }
}

// Money in cents, and its written form.
std::string Number(long cents, const std::string& language, bool group) {
  // 123456 cents split into 1234 and 56, which gives "1.234,56" in German, "1 234,56" in French
  // and "1,234.56" in English when grouped.
  const long whole = cents / 100, part = cents % 100;
  std::string digits = std::to_string(whole);
  const std::string separator = language == "de" ? "." : language == "fr" ? " " : ",";
  if (group) {
    // Works from the right so that an insertion does not shift the places still to come: 1234567
    // gets a separator at 4, then at 1. Stopping above 0 keeps three digits or fewer from gaining
    // a leading separator.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
      digits.insert(at, separator);
    }
  }
  return digits + (language == "en" ? "." : ",") + TwoDigits(static_cast<int>(part));
}

// The language decides the separators and the currency decides the sign and its side, so English
// papers in dollars and in pounds share one number format.
struct Money {
  std::string language;
  std::string currency;  // "EUR", "GBP", "USD"
  std::string printed(long cents) const {
    const std::string n = Number(cents, language, true);
    if (currency == "GBP") return "£" + n;
    if (currency == "USD") return "$" + n;
    return n + " €";
  }
  // What the analysis should give: the number as printed and the code.
  std::string expected(long cents) const {
    // Only spaces are dropped, which are the French group separators: 123456 cents are expected as
    // "1234,56 EUR" in French but "1.234,56 EUR" in German, with the dot kept.
    std::string n = Number(cents, language, true);
    std::string compact;
    for (char c : n) {
      if (c != ' ') compact += c;
    }
    return compact + " " + currency;
  }
};

// The lines from top to bottom: name, street, town.
struct Person {
  std::vector<std::string> address;
};
// The three lines are drawn independently, so three choices for each give 27 addresses per
// language.
Person Recipient(Rng& rng, const std::string& language) {
  if (language == "de") {
    return {{Pick(rng, std::vector<std::string>{"Herrn Max Mustermann", "Frau Erika Schneider",
                                                "Herrn Jonas Becker"}),
             Pick(rng, std::vector<std::string>{"Lindenstraße 12", "Am Anger 3", "Bergweg 27"}),
             Pick(rng, std::vector<std::string>{"80331 München", "50667 Köln", "10115 Berlin"})}};
  }
  if (language == "fr") {
    return {{Pick(rng, std::vector<std::string>{"M. Pierre Martin", "Mme Sophie Laurent",
                                                "M. Lucas Bernard"}),
             Pick(rng, std::vector<std::string>{"12 rue des Lilas", "3 avenue Foch",
                                                "27 boulevard Voltaire"}),
             Pick(rng, std::vector<std::string>{"75011 Paris", "69002 Lyon", "31000 Toulouse"})}};
  }
  return {
      {Pick(rng, std::vector<std::string>{"Mr John Smith", "Ms Emily Clarke", "Mr David Brown"}),
       Pick(rng, std::vector<std::string>{"14 Elm Road", "7 Station Street", "22 Park Lane"}),
       Pick(rng, std::vector<std::string>{"London SW1A 1AA", "Leeds LS1 4AP", "Bristol BS1 5TR"})}};
}

std::string StreetOf(Rng& rng, const std::string& language) {
  if (language == "de") {
    return Pick(rng, std::vector<std::string>{"Hauptstraße 5 · 80331 München",
                                              "Emmy-Noether-Straße 2 · 80992 München",
                                              "Industriestraße 40 · 50735 Köln"});
  }
  if (language == "fr") {
    return Pick(rng, std::vector<std::string>{"8 rue de la République · 69001 Lyon",
                                              "45 avenue de Paris · 94300 Vincennes",
                                              "2 place du Marché · 33000 Bordeaux"});
  }
  return Pick(rng, std::vector<std::string>{"Unit 4, Riverside Park · Manchester M1 2AB",
                                            "10 High Street · Oxford OX1 4AA",
                                            "88 King Street · Glasgow G1 5RB"});
}

// The vendors of each kind and language.
std::vector<std::string> Vendors(const std::string& kind, const std::string& language) {
  using V = std::vector<std::string>;
  // A kind that matches no branch falls through to the letter senders at the end, and a language
  // other than "de" and "fr" gets the English list. No list may be empty, because the result goes
  // straight to Pick.
  const bool de = language == "de", fr = language == "fr";
  if (kind == "invoice") {
    return de   ? V{"Müller Sanitär GmbH", "Elektro Wagner GmbH", "Druckerei Lindner KG",
                  "Schreinerei Berger GmbH & Co. KG", "Bürobedarf Schulz AG"}
           : fr ? V{"Plomberie Dubois SARL", "Menuiserie Lefèvre SAS", "Électricité Moreau SARL",
                    "Imprimerie Garnier SA", "Fournitures Bernard SAS"}
                : V{"Northwind Traders Ltd", "Harbour Plumbing Ltd", "Bright Spark Electrical Ltd",
                    "Acme Office Supplies Inc.", "Greenleaf Gardening LLC"};
  }
  if (kind == "receipt") {
    return de   ? V{"REWE Markt GmbH", "Bäckerei Kamps GmbH", "Hornbach Baumarkt AG",
                  "Buchhandlung Hugendubel GmbH", "Edeka Südbayern KG"}
           : fr ? V{"Carrefour Market SAS", "Boulangerie Martin SARL", "Pharmacie du Centre SARL",
                    "Librairie Dupont SARL", "Bricolage Plus SA"}
                : V{"Tesco Stores Ltd", "Corner Café Ltd", "Hardware Depot Inc.",
                    "Green Grocer Ltd", "Bookworm Books Ltd"};
  }
  if (kind == "utility bill") {
    return de   ? V{"Stadtwerke München GmbH", "Stadtwerke Köln GmbH", "Telekom Deutschland GmbH",
                  "Vattenfall Europe Sales GmbH", "Rheinenergie AG"}
           : fr ? V{"EDF SA", "Engie SA", "Orange SA", "Suez Eau France SAS",
                    "TotalEnergies Électricité SAS"}
                : V{"British Gas Trading Ltd", "Thames Water Utilities Ltd", "Octopus Energy Ltd",
                    "Vodafone Ltd", "EDF Energy Ltd"};
  }
  if (kind == "bank statement") {
    return de ? V{"Commerzbank AG", "Deutsche Bank AG", "Hypo Vereinsbank AG", "Comdirect Bank AG"}
           : fr ? V{"BNP Paribas SA", "Société Générale SA", "Crédit Agricole SA", "LCL SA"}
                : V{"Barclays Bank PLC", "Lloyds Bank plc", "HSBC UK Bank plc", "Monzo Bank Ltd"};
  }
  if (kind == "insurance") {
    return de   ? V{"Allianz Versicherung AG", "ERGO Versicherung AG",
                  "Gothaer Allgemeine Versicherung AG", "HUK Coburg Versicherung AG"}
           : fr ? V{"AXA France IARD SA", "MAAF Assurances SA", "Groupama Assurances SA",
                    "Allianz IARD SA"}
                : V{"Aviva Insurance Ltd", "Direct Line Insurance plc", "Admiral Insurance Ltd",
                    "Hastings Insurance Services Ltd"};
  }
  if (kind == "medical bill" || kind == "medical letter") {
    return de ? V{"MVZ Labor Nord GmbH", "Radiologie am Markt MVZ GmbH", "Zahnarztpraxis Dr. Klein",
                  "Praxis Dr. med. Anna Weber"}
           : fr ? V{"Laboratoire Biomed SAS", "Centre Dentaire Lumière SARL",
                    "Cabinet Médical du Parc", "Clinique Saint-Louis SA"}
                : V{"Riverside Dental Clinic Ltd", "Westside Medical Group Inc.", "City Physio Ltd",
                    "Lakeside Lab Services LLC"};
  }
  if (kind == "tax") {
    return de   ? V{"Finanzamt München", "Finanzamt Köln-Altstadt", "Finanzamt Hamburg-Mitte"}
           : fr ? V{"Centre des Finances Publiques de Lyon",
                    "Service des Impôts des Particuliers de Paris"}
                : V{"HM Revenue & Customs", "Internal Revenue Service"};
  }
  // letters
  return de   ? V{"Hausverwaltung Schmidt GmbH", "Autohaus Becker GmbH", "Immobilien Fischer KG",
                "Umzüge Krause GmbH"}
         : fr ? V{"Agence Immobilière Lambert SARL", "Syndic Gestion Durand SAS",
                  "Garage Roux SARL", "Déménagements Petit SAS"}
              : V{"Oakwood Property Management Ltd", "Smith & Sons Removals Ltd",
                  "Riverside Motors Ltd", "Parkview Lettings Ltd"};
}

// Lines, laid out top to bottom.
class Layout {
 public:
  // `x` is the distance from the left edge in points. `gap` is a multiple of the size: a 10 point
  // line with gap 1.4 moves the next line down by 14 points, and gap 0 leaves the next one at the
  // same height.
  void Add(std::string text, double size = 10, bool bold = false, double x = 56, double gap = 1.4) {
    lines.push_back({std::move(text), size, bold, x, gap});
  }
  // Several pieces on one line, at their x.
  void Row(const std::vector<std::pair<double, std::string>>& pieces, double size = 10,
           bool bold = false) {
    // Only the last piece has a gap, so the ones before it leave the height unchanged and all of
    // them stand on one line.
    for (size_t i = 0; i < pieces.size(); ++i) {
      lines.push_back(
          {pieces[i].second, size, bold, pieces[i].first, i + 1 == pieces.size() ? 1.4 : 0});
    }
  }
  // Dividing by the gap of 1.4 makes the advance come out as exactly `points`. The empty text
  // draws nothing.
  void Space(double points = 10) { lines.push_back({"", points / 1.4, false, 56, 1.4}); }
  std::vector<PaperLine> lines;
};

// Splits the lines into pages of `height` points, with margins.
std::vector<std::vector<PaperLine>> Paginate(const std::vector<PaperLine>& lines, double height,
                                             double top, size_t& pageOfMarker,
                                             const std::string& marker) {
  // Starts with one page, so pages[0] exists even when there are no lines.
  std::vector<std::vector<PaperLine>> pages(1);
  double y = top;
  for (const PaperLine& line : lines) {
    // Keeps 60 points free at the bottom. The check for an empty page stops a line too tall for
    // any page from opening a blank one before itself.
    if (line.gap > 0 && y + line.size * line.gap > height - 60 && !pages.back().empty()) {
      pages.emplace_back();
      y = top;
    }
    if (!marker.empty() && line.text.find(marker) != std::string::npos)
      pageOfMarker = pages.size() - 1;
    pages.back().push_back(line);
    // The same sum as in DrawPage. For the heights to agree, `top` must be the y at which DrawPage
    // starts: 60, or 30 for a receipt.
    y += line.size * line.gap;
  }
  return pages;
}

// TextsOf fills this by position. A field added or moved here needs the same change in all three
// lists, and since every field is a string, the compiler does not notice two that are swapped.
struct Texts {
  std::string invoice, number, date, due, customer, period, item, qty, price, sum, subtotal, vat,
      total, payBy, thanks, dear, regards;
};
// The tax rates printed here, 19 % in German and 20 % in the others, have to match the ones Bill
// calculates with.
Texts TextsOf(const std::string& language) {
  if (language == "de") {
    return {"Rechnung",
            "Rechnungsnummer",
            "Rechnungsdatum",
            "Fällig am",
            "Kundennummer",
            "Leistungszeitraum",
            "Beschreibung",
            "Menge",
            "Einzelpreis",
            "Gesamt",
            "Zwischensumme",
            "MwSt 19 %",
            "Gesamtbetrag",
            "Zahlbar bis",
            "Vielen Dank für Ihren Auftrag.",
            "Sehr geehrte Damen und Herren,",
            "Mit freundlichen Grüßen"};
  }
  if (language == "fr") {
    return {"Facture",
            "Numéro de facture",
            "Date de facture",
            "Échéance",
            "N° client",
            "Période",
            "Désignation",
            "Qté",
            "Prix unitaire",
            "Montant",
            "Total HT",
            "TVA 20 %",
            "Total TTC",
            "À régler avant le",
            "Merci de votre confiance.",
            "Madame, Monsieur,",
            "Veuillez agréer nos salutations distinguées."};
  }
  return {"Invoice",
          "Invoice number",
          "Invoice date",
          "Due date",
          "Customer number",
          "Service period",
          "Description",
          "Qty",
          "Unit price",
          "Amount",
          "Subtotal",
          "VAT 20%",
          "Amount due",
          "Please pay by",
          "Thank you for your business.",
          "Dear Sir or Madam,",
          "Yours faithfully"};
}

// Only receipts have lists of their own. Bill takes the other list for invoices and replaces it
// for utility and medical bills. Each list has nine items, more than the seven lines a receipt can
// have.
std::vector<std::string> ItemsOf(const std::string& kind, const std::string& language) {
  using V = std::vector<std::string>;
  if (language == "de") {
    return kind == "receipt"
               ? V{"Vollmilch 1,5%", "Bio Bananen",   "Vollkornbrot", "Kaffee gemahlen", "Butter",
                   "Äpfel Elstar",   "Mineralwasser", "Spülmittel",   "Nudeln"}
               : V{"Wartung Heizungsanlage", "Anfahrtspauschale",      "Arbeitszeit Monteur",
                   "Dichtungssatz",          "Kleinmaterial",          "Druckerpapier A4",
                   "Montage Waschtisch",     "Entsorgung Altmaterial", "Beratung vor Ort"};
  }
  if (language == "fr") {
    return kind == "receipt"
               ? V{"Lait demi-écrémé", "Baguette", "Pommes Gala", "Café moulu", "Beurre doux",
                   "Eau minérale",     "Pâtes",    "Fromage",     "Yaourts"}
               : V{"Entretien chaudière", "Déplacement", "Main d'oeuvre", "Joints et raccords",
                   "Petit matériel",      "Papier A4",   "Pose lavabo",   "Évacuation des déchets",
                   "Conseil sur site"};
  }
  return kind == "receipt" ? V{"Semi skimmed milk",
                               "Bananas",
                               "Wholemeal bread",
                               "Ground coffee",
                               "Butter",
                               "Apples",
                               "Still water",
                               "Washing up liquid",
                               "Pasta"}
                           : V{"Boiler service", "Call-out charge", "Labour",
                               "Seal kit",       "Sundries",        "Copier paper A4",
                               "Basin fitting",  "Waste disposal",  "On-site consultation"};
}

// The footer line: the vendor's register and bank.
std::string Footer(const std::string& vendor, const std::string& language) {
  // The line names a bank as well as the vendor, while the expected vendor remains the name at its
  // start. That name is put in whole, so FromVendor finds it here too.
  if (language == "de") {
    return vendor +
           " · Amtsgericht München HRB 12345 · Commerzbank AG · IBAN DE12 7004 0041 0123 4567 89";
  }
  if (language == "fr") {
    return vendor +
           " · RCS Lyon 512 345 678 · BNP Paribas SA · IBAN FR76 3000 4000 0312 3456 7890 143";
  }
  return vendor + " · Registered in England 01234567 · Barclays Bank PLC · Sort code 20-00-00";
}

// Prints the sender above the recipient, so two names head the page and only the first is the
// expected vendor.
void Letterhead(Layout& page, const std::string& vendor, Rng& rng, const std::string& language) {
  page.Add(vendor, 16, true, 56, 1.3);
  page.Add(StreetOf(rng, language), 8, false, 56, 2.5);
  // The loop holds on to a member of the temporary Person, which keeps the whole object alive
  // until the loop ends.
  for (const std::string& line : Recipient(rng, language).address)
    page.Add(line, 10, false, 56, 1.3);
  page.Space(18);
}

// An invoice, a utility bill or a medical bill: a table of items and totals.
void Bill(Paper& paper, Layout& page, Rng& rng, const Money& money, bool longTable) {
  const std::string& language = paper.language;
  const Texts t = TextsOf(language);
  const Day day = RandomDay(rng);
  // The expected date is the one printed beside the date label below. The other dates on the page,
  // for the period, the treatment and the payment, are all derived from it and differ from it.
  paper.date = day.iso();
  // Six values divide evenly both by the two German and French forms and by the three English
  // ones, so each form is equally likely.
  const int style = Between(rng, 0, 5);
  Letterhead(page, paper.vendor, rng, language);
  // Sometimes the period comes before the document's date, to mislead.
  if (Between(rng, 0, 1) == 0) {
    // A bill of 2024-03-10 shows the period 2024-02-08 to 2024-03-07 here, above its own date and
    // in the same form.
    page.Row({{330, t.period + ": " + Written(Earlier(day, 30), language, style) + " - " +
                        Written(Earlier(day, 3), language, style)}});
  }
  page.Row({{330, t.number + ": " + std::to_string(Between(rng, 10000, 99999))}});
  page.Row({{330, t.date + ": " + Written(day, language, style)}});
  page.Row({{330, t.customer + ": " + std::to_string(Between(rng, 1000, 9999))}});
  page.Space(12);
  std::string title = t.invoice;
  if (paper.kind == "utility bill") {
    title = language == "de"   ? "Ihre Stromrechnung"
            : language == "fr" ? "Votre facture d'électricité"
                               : "Your electricity bill";
  } else if (paper.kind == "medical bill") {
    title = language == "de"   ? "Arztrechnung nach GOÄ"
            : language == "fr" ? "Note d'honoraires médicaux"
                               : "Medical invoice";
  }
  page.Add(title, 13, true);
  page.Space(6);
  if (paper.kind == "utility bill") {
    // The usage has no bearing on the prices below. It also ends the meter number, so 432 gives
    // "Meter 0912432 · Usage 432 kWh".
    const int kwh = Between(rng, 150, 900);
    page.Add(language == "de" ? "Zählernummer 1ESY1160" + std::to_string(kwh) + " · Verbrauch " +
                                    std::to_string(kwh) + " kWh"
             : language == "fr"
                 ? "Compteur n° 0912" + std::to_string(kwh) + " · Consommation " +
                       std::to_string(kwh) + " kWh"
                 : "Meter 0912" + std::to_string(kwh) + " · Usage " + std::to_string(kwh) + " kWh");
  } else if (paper.kind == "medical bill") {
    page.Add(
        language == "de"
            ? "Patient: Max Mustermann, Behandlung vom " + Written(Earlier(day, 5), language, 0)
        : language == "fr"
            ? "Patient : Pierre Martin, consultation du " + Written(Earlier(day, 5), language, 0)
            : "Patient: John Smith, treatment on " + Written(Earlier(day, 5), language, 0));
  }
  page.Row({{56, t.item}, {330, t.qty}, {390, t.price}, {490, t.sum}}, 9, true);
  // This list stays for invoices; the two branches below replace it for the other kinds.
  std::vector<std::string> items = ItemsOf(paper.kind, language);
  if (paper.kind == "utility bill") {
    items = language == "de"
                ? std::vector<std::string>{"Arbeitspreis Strom", "Grundpreis", "Messstellenbetrieb"}
            : language == "fr"
                ? std::vector<std::string>{"Consommation électricité", "Abonnement", "Acheminement"}
                : std::vector<std::string>{"Electricity usage", "Standing charge", "Metering"};
  } else if (paper.kind == "medical bill") {
    items = language == "de" ? std::vector<std::string>{"GOÄ 1 Beratung", "GOÄ 5 Untersuchung",
                                                        "GOÄ 250 Blutentnahme"}
            : language == "fr"
                ? std::vector<std::string>{"Consultation", "Examen clinique", "Prise de sang"}
                : std::vector<std::string>{"Consultation", "Examination", "Blood test"};
  }
  // 42 rows of 9 * 1.4 = 12.6 points take 529.2 points, against at most 63 for the short table.
  const int count = longTable ? 42 : Between(rng, 2, 5);
  long net = 0;
  for (int i = 0; i < count; ++i) {
    const int qty = Between(rng, 1, 4);
    const long price = Between(rng, 250, 18000);
    // Adds up the same cents that the row prints, so the totals below agree with the table.
    net += qty * price;
    // The index wraps round because a table can have more rows than there are items: row 9 of a
    // long invoice names the first item again.
    page.Row({{56, items[i % items.size()]},
              {330, std::to_string(qty)},
              {390, money.printed(price)},
              {490, money.printed(qty * price)}},
             9);
  }
  // Integer division drops the fraction of a cent: 19 % of 12345 gives 2345. Medical bills carry
  // no tax, and the test on `vat` below then leaves out the subtotal and tax rows.
  const long vat = paper.kind == "medical bill" ? 0 : net * (language == "de" ? 19 : 20) / 100;
  const long total = net + vat;
  page.Space(8);
  if (vat > 0) {
    page.Row({{330, t.subtotal}, {490, money.printed(net)}});
    page.Row({{330, t.vat}, {490, money.printed(vat)}});
  }
  const std::string totalLabel =
      paper.kind == "utility bill"   ? (language == "de"   ? "Rechnungsbetrag"
                                        : language == "fr" ? "Montant total TTC"
                                                           : "Total amount due")
      : paper.kind == "medical bill" ? (language == "de"   ? "Rechnungsbetrag"
                                        : language == "fr" ? "Montant à régler"
                                                           : "Amount due")
                                     : t.total;
  // This must stay the last bold line of a bill. MakePaper takes a bold line on a later page to
  // mean that the total is there.
  page.Row({{330, totalLabel}, {490, money.printed(total)}}, 10, true);
  // Taken from the same `total` as the printed row, so the expected amount cannot drift from the
  // page.
  paper.amount = money.expected(total);
  page.Space(10);
  // One more date, two 14-day weeks' worth after the paper's own by Later's count: a bill of
  // 2024-03-10 asks for payment by 2024-03-24.
  page.Add(t.payBy + " " + Written(Later(day, 14), language, style) + ".");
  page.Add(t.thanks);
}

void Receipt(Paper& paper, Layout& page, Rng& rng, const Money& money) {
  const std::string& language = paper.language;
  const Day day = RandomDay(rng);
  paper.date = day.iso();
  // The height is provisional: MakePaper shrinks it to the content after pagination. It only has
  // to be large enough to keep the receipt on one page, and with seven items the text ends near
  // 215 points, well above the break at 500.
  paper.pageWidth = 226;
  paper.pageHeight = 560;
  const double x = 14;
  page.Add(paper.vendor, 11, true, x, 1.4);
  page.Add(language == "de"   ? "Bahnhofstr. 1, 80335 München"
           : language == "fr" ? "12 rue Centrale, 69002 Lyon"
                              : "1 Market Square, York YO1 8AA",
           7, false, x);
  page.Space(6);
  const std::vector<std::string> items = ItemsOf("receipt", language);
  // With at most seven lines of at most 1299 cents, the total stays at or below 9093 cents. It
  // never reaches a thousand, so leaving out the grouping here cannot make the print differ from
  // the expected amount.
  const int count = Between(rng, 3, 7);
  long total = 0;
  for (int i = 0; i < count; ++i) {
    const long price = Between(rng, 59, 1299);
    total += price;
    // Starting at the day of the month varies the items between receipts without another draw.
    // Nine items for at most seven lines means that none repeats.
    page.Row({{x, items[(i + day.d) % items.size()]}, {160, Number(price, language, false)}}, 8);
  }
  page.Space(4);
  // The label is where the currency is printed, as the figures on a receipt carry no sign. German
  // and French papers are always in euros, so only the English label has to ask `money`.
  const std::string label = language == "de"   ? "SUMME EUR"
                            : language == "fr" ? "TOTAL EUR"
                                               : "TOTAL " + money.currency;
  page.Row({{x, label}, {160, Number(total, language, false)}}, 9, true);
  paper.amount = money.expected(total);
  // The next full ten above the total: 2345 cents are paid with 3000 and give 655 back. An exact
  // 3000 is paid with 4000, so the change is never zero.
  const long given = (total / 1000 + 1) * 1000;
  page.Row({{x, language == "de"   ? "Gegeben BAR"
                : language == "fr" ? "Espèces"
                                   : "Cash"},
            {160, Number(given, language, false)}},
           8);
  page.Row({{x, language == "de"   ? "Rückgeld"
                : language == "fr" ? "Rendu"
                                   : "Change"},
            {160, Number(given - total, language, false)}},
           8);
  page.Row({{x, language == "de"   ? "MwSt 7% enthalten"
                : language == "fr" ? "dont TVA 5,5%"
                                   : "VAT included"},
            {160, Number(total * 7 / 107, language, false)}},
           7);
  page.Space(6);
  // English receipts borrow the French form, digits with slashes, because the English style 0
  // would spell out the month.
  const std::string when = (language == "en" ? Written(day, "fr", 0) : Written(day, language, 0)) +
                           " " + TwoDigits(Between(rng, 8, 20)) + ":" +
                           TwoDigits(Between(rng, 0, 59));
  page.Add(when + "  Bon " + std::to_string(Between(rng, 1000, 9999)), 7, false, x);
  page.Add(language == "de"   ? "Vielen Dank für Ihren Einkauf"
           : language == "fr" ? "Merci de votre visite"
                              : "Thank you for shopping with us",
           8, false, x);
}

void Statement(Paper& paper, Layout& page, Rng& rng, const Money& money) {
  const std::string& language = paper.language;
  const Day day = RandomDay(rng);
  paper.date = day.iso();
  Letterhead(page, paper.vendor, rng, language);
  const bool de = language == "de", fr = language == "fr";
  page.Add(de   ? "Kontoauszug Nr. " + std::to_string(day.m)
           : fr ? "Relevé de compte n° " + std::to_string(day.m)
                : "Bank statement",
           13, true);
  page.Add((de   ? "Auszugsdatum: "
            : fr ? "Date du relevé : "
                 : "Statement date: ") +
           Written(day, language, 0));
  // From 27 days before up to the statement's own date, which is 28 days in all, one month by
  // Day's count: 2024-03-10 gives 2024-02-11 to 2024-03-10. The expected date is thus also the
  // period's end.
  page.Add((de   ? "Zeitraum: "
            : fr ? "Période du "
                 : "Period: ") +
           Written(Earlier(day, 27), language, 0) + (fr ? " au " : " - ") +
           Written(day, language, 0));
  page.Add(de   ? "IBAN DE89 3704 0044 0532 0130 00 · Girokonto"
           : fr ? "IBAN FR14 2004 1010 0505 0001 3M02 606 · Compte courant"
                : "Account 41 22 90 13 · Sort code 20-00-00 · Current account");
  page.Space(8);
  long balance = Between(rng, 50000, 500000);
  page.Row({{56, de   ? "Alter Kontostand"
                 : fr ? "Ancien solde"
                      : "Opening balance"},
            {470, money.printed(balance)}},
           10, true);
  const std::vector<std::string> what =
      de   ? std::vector<std::string>{"Lastschrift Stadtwerke", "Gehalt", "Kartenzahlung REWE",
                                      "Dauerauftrag Miete", "Überweisung"}
      : fr ? std::vector<std::string>{"Prélèvement EDF", "Salaire", "Paiement carte Carrefour",
                                      "Virement loyer", "Virement reçu"}
           : std::vector<std::string>{"Direct debit British Gas", "Salary", "Card payment Tesco",
                                      "Standing order rent", "Transfer"};
  for (int i = 0; i < 6; ++i) {
    // Even rows take money out and odd rows bring it in. The balance follows the signed amounts,
    // so the closing balance equals the opening one plus the rows.
    const long amount = Between(rng, 500, 90000) * (i % 2 == 1 ? 1 : -1);
    balance += amount;
    // The rows lie 25, 21, 17, 13, 9 and 5 days before the statement, so they run in order of date
    // and stay inside the period printed above.
    page.Row({{56, Written(Earlier(day, 25 - i * 4), language, 0)},
              {150, what[i % what.size()]},
              {470, (amount < 0 ? "-" : "") + money.printed(std::abs(amount))}},
             9);
  }
  page.Row({{56, de   ? "Neuer Kontostand"
                 : fr ? "Nouveau solde"
                      : "Closing balance"},
            {470, money.printed(balance)}},
           10, true);
}

// Writes every kind that is neither a bill, a receipt nor a statement. Some of these letters name
// a sum, but paper.amount is not set from it: a premium or a tax assessment here is text, not an
// expense to be found.
void Letter(Paper& paper, Layout& page, Rng& rng, const Money& money) {
  const std::string& language = paper.language;
  const Texts t = TextsOf(language);
  const Day day = RandomDay(rng);
  paper.date = day.iso();
  Letterhead(page, paper.vendor, rng, language);
  const std::string place = language == "de" ? "München" : language == "fr" ? "Lyon" : "London";
  // Style 1 spells out the month in all three languages, for example "7. März 2024", "le 7 mars
  // 2024" and "March 7, 2024".
  page.Row({{360, place + ", " + (language == "fr" ? "le " : "") + Written(day, language, 1)}});
  page.Space(10);
  const bool de = language == "de", fr = language == "fr";
  const std::string& kind = paper.kind;
  std::string subject, body1, body2;
  if (kind == "insurance") {
    subject = de   ? "Ihre Kfz-Versicherung, Versicherungsschein 88-1234567"
              : fr ? "Votre contrat d'assurance habitation n° 55-7788"
                   : "Your home insurance policy HP-8812345";
    body1 = de ? "wir passen den Beitrag Ihrer Versicherung zum nächsten Jahr an. Der neue "
                 "Jahresbeitrag beträgt " +
                     money.printed(Between(rng, 20000, 90000)) + "."
            : fr ? "nous vous informons de l'évolution de votre cotisation d'assurance. La "
                   "nouvelle cotisation annuelle s'élève à " +
                       money.printed(Between(rng, 20000, 90000)) + "."
                 : "we are writing about the renewal of your insurance policy. Your new annual "
                   "premium is " +
                       money.printed(Between(rng, 20000, 90000)) + ".";
    body2 = de ? "Der Beitrag wird wie gewohnt von Ihrem Konto abgebucht. Ihr Versicherungsschutz "
                 "bleibt unverändert."
            : fr ? "Elle sera prélevée comme d'habitude. Vos garanties restent inchangées."
                 : "It will be collected by direct debit as before. Your cover stays the same.";
  } else if (kind == "medical letter") {
    subject = de   ? "Befundbericht Ihrer Laboruntersuchung"
              : fr ? "Résultats de vos analyses de laboratoire"
                   : "Results of your blood test";
    body1 =
        de   ? "anbei erhalten Sie den Befund Ihrer Blutuntersuchung. Die Werte liegen im "
               "Normbereich."
        : fr ? "veuillez trouver ci-joint les résultats de vos analyses. Les valeurs sont normales."
             : "please find enclosed the results of your blood test. All values are within the "
               "normal range.";
    body2 = de   ? "Bitte vereinbaren Sie einen Kontrolltermin in der Praxis in sechs Monaten."
            : fr ? "Merci de prendre rendez-vous au cabinet pour une consultation de contrôle dans "
                   "six mois."
                 : "Please book a follow-up appointment with the clinic in six months.";
  } else if (kind == "tax") {
    // A tax letter is about the year before its own date, so the subject names a year that differs
    // from the expected date's.
    subject = de   ? "Bescheid für " + std::to_string(day.y - 1) + " über Einkommensteuer"
              : fr ? "Avis d'impôt sur le revenu " + std::to_string(day.y - 1)
                   : "Tax year " + std::to_string(day.y - 1) + " to " + std::to_string(day.y) +
                         ": your tax calculation";
    body1 = de ? "Steuernummer 143/123/45678. Die Einkommensteuer wird festgesetzt auf " +
                     money.printed(Between(rng, 200000, 900000)) + "."
            : fr ? "Numéro fiscal 12 34 567 890 123. Votre impôt sur le revenu s'élève à " +
                       money.printed(Between(rng, 100000, 500000)) + "."
                 : "Unique Taxpayer Reference 12345 67890. Your income tax for the year is " +
                       money.printed(Between(rng, 200000, 900000)) + ".";
    body2 = de ? "Bitte prüfen Sie den Bescheid. Ein Einspruch ist innerhalb eines Monats möglich."
            : fr ? "Consultez votre espace particulier sur impots.gouv.fr pour le détail de votre "
                   "déclaration de revenus."
                 : "Please check this tax calculation against your self assessment return.";
  } else {
    subject = de   ? "Sanierung des Treppenhauses"
              : fr ? "Travaux dans les parties communes"
                   : "Renovation of the stairwell";
    body1 =
        de ? "wir möchten Sie darüber informieren, dass ab dem kommenden Monat das Treppenhaus "
             "renoviert wird."
        : fr
            ? "nous vous informons que des travaux de rénovation auront lieu dans l'escalier à "
              "partir du mois prochain."
            : "we would like to let you know that the stairwell will be renovated from next month.";
    body2 = de   ? "Für Rückfragen stehen wir Ihnen gerne zur Verfügung."
            : fr ? "Nous restons à votre disposition pour toute question."
                 : "Please do not hesitate to contact us with any questions.";
  }
  page.Add((de ? "Betreff: " : fr ? "Objet : " : "Subject: ") + subject, 10, true);
  page.Space(8);
  page.Add(t.dear);
  page.Space(4);
  page.Add(body1);
  page.Add(body2);
  page.Space(8);
  page.Add(t.regards);
  // The sender signs with the full vendor name, which makes it appear in the head, here and in the
  // footer.
  page.Add(paper.vendor);
}

// Cairo calls this repeatedly with pieces of the PDF, in order. `closure` is the string in
// WritePdf, which has to outlive the surface because finishing it still writes.
cairo_status_t AppendTo(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Draws in points and in whatever colour is set, so the caller sets the scale and the source
// first.
void DrawPage(cairo_t* cr, const std::vector<PaperLine>& lines, bool receipt) {
  double y = 60;
  if (receipt) y = 30;
  for (const PaperLine& line : lines) {
    if (!line.text.empty()) {
      cairo_select_font_face(cr, receipt ? "DejaVu Sans Mono" : "DejaVu Sans",
                             CAIRO_FONT_SLANT_NORMAL,
                             line.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, line.size);
      // Cairo places text by its baseline, so a 10 point line whose top is at y = 60 is drawn at
      // 70.
      cairo_move_to(cr, line.x, y + line.size);
      cairo_show_text(cr, line.text.c_str());
    }
    // Runs for empty lines too, which is how Layout::Space takes effect.
    y += line.size * line.gap;
  }
}

// A page drawn at `dpi` as gray or RGB pixels (cairo's RGB24).
cairo_surface_t* DrawImage(const Paper& paper, size_t page, double dpi, double paperTone) {
  // Pages are laid out in points, 72 to the inch. A receipt 226 points wide becomes 627 pixels at
  // 200 dpi, the fraction cut off.
  const double scale = dpi / 72;
  const int width = static_cast<int>(paper.pageWidth * scale),
            height = static_cast<int>(paper.pageHeight * scale);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, paperTone, paperTone * 0.98, paperTone * 0.94);
  cairo_paint(cr);
  cairo_scale(cr, scale, scale);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.12);
  DrawPage(cr, paper.pages[page], paper.kind == "receipt");
  cairo_destroy(cr);
  // Cairo requires a flush before the pixels are read directly, as ToVips does. The caller owns
  // the surface returned and destroys it.
  cairo_surface_flush(surface);
  return surface;
}

// The pixels of a cairo RGB24 surface as a libvips image of 3 bands.
vips::VImage ToVips(cairo_surface_t* surface) {
  const int width = cairo_image_surface_get_width(surface),
            height = cairo_image_surface_get_height(surface);
  // Rows may be padded, so they are found by the stride and not by width * 4.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      // An RGB24 pixel is one 32-bit word in the machine's own byte order, so shifting gives the
      // right bands on any machine: 0x00FF8000 becomes 255, 128, 0.
      p[0] = (row[x] >> 16) & 0xff, p[1] = (row[x] >> 8) & 0xff, p[2] = row[x] & 0xff;
    }
  }
  // A copy, which the image owns: the vector goes with this call.
  return vips::VImage(
      vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR));
}

// The seed of the grain on page `page` of `paper`: drawn from its name, so
// that the same paper has the same grain in every run (libvips draws a new
// seed for each image otherwise, and a reading of the paper would then
// differ from run to run).
int GrainSeed(const Paper& paper, size_t page) {
  // The page number is part of the hashed text, so that the pages of one scan do not all share a
  // seed.
  return static_cast<int>(std::hash<std::string>{}(paper.name + "/" + std::to_string(page)));
}

// Blur and noise as a camera or scanner gives them, the noise from `seed`.
vips::VImage Degrade(vips::VImage image, double blur, double noise, int seed) {
  // Blurring comes before the noise, which would otherwise be smoothed away with the text.
  if (blur > 0) image = image.gaussblur(blur);
  vips::VImage grain = vips::VImage::gaussnoise(
      image.width(), image.height(),
      vips::VImage::option()->set("sigma", noise)->set("mean", 0.0)->set("seed", seed));
  // The noise has a single band, which libvips adds to every band alike, so it changes brightness
  // and not hue. The cast limits the sum to 0 to 255: 250 plus 9 becomes 255 and does not wrap
  // round.
  return (image + grain).cast(VIPS_FORMAT_UCHAR);
}

Status WritePdf(const Paper& paper, const std::string& path) {
  // The PDF is built in memory and the file is opened only after cairo reports success, so a
  // failed drawing leaves no partial file behind.
  std::string bytes;
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(AppendTo, &bytes, paper.pageWidth, paper.pageHeight);
  cairo_t* cr = cairo_create(surface);
  for (size_t i = 0; i < paper.pages.size(); ++i) {
    if (paper.form == PaperForm::kTextPdf) {
      // This form keeps its letters as text in the PDF. The scan below holds nothing but a picture
      // of them.
      cairo_set_source_rgb(cr, 0, 0, 0);
      DrawPage(cr, paper.pages[i], paper.kind == "receipt");
    } else {
      // A scan: the page as a JPEG image at 200 dpi, nothing else.
      constexpr double kDpi = 200;
      cairo_surface_t* drawn = DrawImage(paper, i, kDpi, 0.97);
      vips::VImage scan =
          Degrade(ToVips(drawn), 0.5, 6, GrainSeed(paper, i)).colourspace(VIPS_INTERPRETATION_B_W);
      // The surface can go before the scan is encoded, because ToVips copied its pixels.
      cairo_surface_destroy(drawn);
      void* jpeg = nullptr;
      size_t jpegSize = 0;
      scan.write_to_buffer(".jpg", &jpeg, &jpegSize, vips::VImage::option()->set("Q", 80));
      cairo_surface_t* image =
          cairo_image_surface_create(CAIRO_FORMAT_RGB24, scan.width(), scan.height());
      // The image surface itself stays blank. Cairo puts the attached JPEG into the PDF as it is,
      // without encoding it again, so the surface must have the JPEG's width and height. The
      // buffer now belongs to cairo, which releases it with g_free, the counterpart of libvips's
      // allocation.
      cairo_surface_set_mime_data(image, CAIRO_MIME_TYPE_JPEG, static_cast<unsigned char*>(jpeg),
                                  jpegSize, g_free, jpeg);
      cairo_save(cr);
      // One pixel is 72 / 200 = 0.36 points, which brings the picture back to page size. Saving
      // and restoring around it keeps the scale from multiplying on the next page.
      cairo_scale(cr, 72 / kDpi, 72 / kDpi);
      cairo_set_source_surface(cr, image, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(image);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing sends the end of the PDF through AppendTo, so neither the status nor `bytes` is
  // complete before it.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS)
    return Fail(std::string("cairo: ") + cairo_status_to_string(status));
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return Fail("cannot write " + path);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  return {};
}

Status WritePhoto(const Paper& paper, const std::string& path) {
  // A generator of its own, seeded by the name, gives the paper the same tilt each time it is
  // written and leaves the seed of MakePaper out of it.
  Rng rng(std::hash<std::string>{}(paper.name));
  // Only the first page is photographed, which is why MakePaper gives photos no long table.
  cairo_surface_t* drawn = DrawImage(paper, 0, 200, 0.93);
  vips::VImage photo = ToVips(drawn);
  cairo_surface_destroy(drawn);
  const double tilt = std::uniform_real_distribution<double>(-2.0, 2.0)(rng);
  // Turning by a fraction of a degree enlarges the picture. The corners that appear are filled
  // with a dark tone, one value per band, like a table under the sheet.
  photo = photo.rotate(tilt,
                       vips::VImage::option()->set("background", std::vector<double>{90, 85, 80}));
  photo = Degrade(photo, 0.9, 9, GrainSeed(paper, 0));
  // Turns the pixels themselves and sets no orientation field, so only the content shows that the
  // photo is upside down.
  if (paper.upsideDown) photo = photo.rot180();
  try {
    if (paper.form == PaperForm::kPhotoJpeg) {
      photo.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 78));
    } else {
      photo.pngsave(path.c_str());
    }
  } catch (const vips::VError& e) {
    return Fail("cannot write " + path + ": " + e.what());
  }
  return {};
}

}  // namespace

std::string FormName(PaperForm form) {
  // Without a default case the compiler can warn when a form is added and not named here. The
  // empty string is reached only by a value outside the enum.
  switch (form) {
    case PaperForm::kTextPdf:
      return "text PDF";
    case PaperForm::kScanPdf:
      return "scan PDF";
    case PaperForm::kPhotoJpeg:
      return "photo JPEG";
    case PaperForm::kPhotoPng:
      return "photo PNG";
  }
  return "";
}

std::vector<std::string> PaperKinds() {
  // These strings are compared by spelling in Vendors, Bill, Letter and MakePaper. One added here
  // without branches there comes out as a plain letter with its own name as category. PaperSet
  // numbers its seeds in this order, so reordering changes its papers.
  return {"letter",    "invoice",      "receipt",        "utility bill", "bank statement",
          "insurance", "medical bill", "medical letter", "tax"};
}

Paper MakePaper(const std::string& kind, const std::string& language, PaperForm form,
                unsigned seed) {
  Rng rng(seed);
  Paper paper;
  paper.kind = kind;
  paper.language = language;
  paper.form = form;
  paper.vendor = Pick(rng, Vendors(kind, language));
  // English papers are in dollars one time in three and otherwise in pounds. Only English takes a
  // draw here.
  const Money money{language, language == "en" ? (Between(rng, 0, 2) == 0 ? "USD" : "GBP") : "EUR"};
  Layout page;
  // Besides the page's look this affects the draws: an invoice takes one for the long table only
  // when it is not a photo, so the same seed can give an invoice other contents as a photo than as
  // a PDF.
  const bool photo = form == PaperForm::kPhotoJpeg || form == PaperForm::kPhotoPng;
  if (kind == "invoice" || kind == "utility bill" || kind == "medical bill") {
    // The category is the expected answer and not always the kind: a utility bill counts as
    // "bill", and medical bills and letters both as "medical".
    paper.category = kind == "invoice" ? "invoice" : kind == "utility bill" ? "bill" : "medical";
    paper.isExpense = true;
    // Some invoices run to a second page, with the total on it; photos are of one page.
    Bill(paper, page, rng, money, kind == "invoice" && !photo && Between(rng, 0, 2) == 0);
  } else if (kind == "receipt") {
    paper.category = "receipt";
    paper.isExpense = true;
    Receipt(paper, page, rng, money);
  } else if (kind == "bank statement") {
    paper.category = "bank";
    Statement(paper, page, rng, money);
  } else {
    paper.category = kind == "letter"           ? "correspondence"
                     : kind == "medical letter" ? "medical"
                                                : kind;
    Letter(paper, page, rng, money);
  }
  if (kind != "receipt") {
    page.Space(20);
    // Added before pagination, so the footer follows the text once, on the last page, and is not
    // repeated at the foot of each.
    page.Add(Footer(paper.vendor, language), 6.5, false, 56);
  }
  size_t totalPage = 0;
  paper.pages = Paginate(page.lines, paper.pageHeight, paper.kind == "receipt" ? 30 : 60, totalPage,
                         paper.isExpense ? "" : "");
  if (paper.isExpense) {
    for (size_t p = 0; p < paper.pages.size(); ++p) {
      for (const PaperLine& line : paper.pages[p]) {
        // On a bill the title, the table head and the total come in that order as the bold lines
        // below the letterhead, so one past the first page is the total.
        if (line.bold && p > 0) paper.totalOnLaterPage = true;
      }
    }
  }
  // Fits the page to the text now that the lines are known: 30 points above, 30 below and the sum
  // of the line advances. Seven items advance 185.4 points and give a height of 245.4.
  if (kind == "receipt") {
    double height = 60;
    for (const PaperLine& line : paper.pages[0]) height += line.size * line.gap;
    paper.pageHeight = height;
  }
  // One photo in four. This is the last draw, so skipping it for PDFs changes nothing else.
  paper.upsideDown = photo && Between(rng, 0, 3) == 0;
  // Indexed by the form's numeric value, so the entries must keep the order and number of
  // PaperForm's.
  static const char* const kExtensions[] = {".pdf", ".pdf", ".jpg", ".png"};
  std::string slug = kind;
  for (char& c : slug) c = c == ' ' ? '-' : c;
  // A utility bill in German with form value 1 and seed 7 is named "utility-bill-de-1-7.pdf".
  // Grain and tilt are seeded from this name, so a change to its format changes every scan and
  // photo.
  paper.name = slug + "-" + language + "-" + std::to_string(static_cast<int>(form)) + "-" +
               std::to_string(seed) + kExtensions[static_cast<int>(form)];
  return paper;
}

std::vector<Paper> PaperSet(int variants, unsigned seed) {
  std::vector<Paper> set;
  unsigned n = seed;
  for (int v = 0; v < variants; ++v) {
    for (const std::string& kind : PaperKinds()) {
      for (const char* language : {"en", "de", "fr"}) {
        for (PaperForm form : {PaperForm::kTextPdf, PaperForm::kScanPdf, PaperForm::kPhotoJpeg,
                               PaperForm::kPhotoPng}) {
          // The counter goes up before use, so the first paper has seed + 1. One variant is 9
          // kinds x 3 languages x 4 forms = 108 papers, and the order of the loops decides which
          // seed each one gets.
          set.push_back(MakePaper(kind, language, form, ++n));
        }
      }
    }
  }
  return set;
}

// Works on its own copy. paper.vendor must not be empty, since an empty name would be found
// everywhere. The file name is kept, so grain and tilt are the same as before the change.
Paper FromVendor(Paper paper, const std::string& vendor) {
  for (auto& page : paper.pages) {
    for (PaperLine& line : page) {
      // The search goes on after the inserted name. Without that, a new name containing the old
      // one, such as "A Ltd" for "A", would be found and replaced forever.
      for (size_t at = line.text.find(paper.vendor); at != std::string::npos;
           at = line.text.find(paper.vendor, at + vendor.size())) {
        line.text.replace(at, paper.vendor.size(), vendor);
      }
    }
  }
  paper.vendor = vendor;
  return paper;
}

Status WritePaper(const Paper& paper, const std::string& path) {
  if (Status started = render::Start(); !started) return started;
  // One paper at a time: cairo's PDF writer reads the time zone through
  // glibc's tzset, whose own lock ThreadSanitizer does not see.
  static std::mutex drawing;
  std::lock_guard lock(drawing);
  // WritePdf does not catch libvips errors and WritePhoto catches only those from saving, so the
  // rest end up here and become a failed Status that names the paper.
  try {
    if (paper.form == PaperForm::kTextPdf || paper.form == PaperForm::kScanPdf)
      return WritePdf(paper, path);
    return WritePhoto(paper, path);
  } catch (const vips::VError& e) {
    return Fail("cannot draw " + paper.name + ": " + e.what());
  }
}

}  // namespace tessaly::testing

// Cairo's fonts come from fontconfig, which keeps what it loaded for the
// process's life, and x265, the HEVC encoder behind the HEIC pictures the
// tests write (the service only reads HEIC), keeps blocks of its own encoder
// set-up: not leaks of the tests' making.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its exact C name, so it needs C linkage and a single
  // definition per program. Each line of the string is one suppression.
  return "leak:libfontconfig.so\nleak:libx265.so\n";
}
