// A document's issuer: the company in its letterhead, or a vendor the
// archive already knows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "processor/builtin/text_lines.h"

namespace tessaly::processor::builtin {

// A vendor the archive knows, with its folded name to find it by.
struct KnownVendor {
  std::string name;
  std::string folded;
};

// The issuer of the document whose lines are `lines`:
// - a known vendor named in the letterhead (the first lines), as the archive
//   spells it;
// - else a name with a legal form (GmbH, AG, SARL, SAS, Ltd, Inc, LLC, ...)
//   in the letterhead, up to and with the form, without the address that
//   follows it on the line; else one in the footer (the last lines);
// - else a known vendor named anywhere;
// - else the first line that reads as a name (letters, no amount, date or
//   address), or nothing.
// When several known vendors are named, the longest name wins.
std::string ReadIssuer(const std::vector<TextLine>& lines, const std::vector<KnownVendor>& known);

// The name in a line that ends with a legal form, empty when the line holds
// none ("Stadtwerke München GmbH · Emmy-Noether-Str. 2" gives "Stadtwerke
// München GmbH").
std::string CompanyNameIn(std::string_view line);

}  // namespace tessaly::processor::builtin
