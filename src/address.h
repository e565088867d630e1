// RFC 5322 addresses: parsing one address (addr-spec, name-addr, a group of one
// mailbox; RFC 2047 words in display names), the bare address, and the forms
// written into the From and To headers and into MAIL FROM / RCPT TO (RFC 5321).
// No domain literals, no obsolete routes; pure functions over bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace postwick {

struct ParsedAddress {
  std::string Name;       // display name, RFC 2047 words decoded; may be empty
  std::string LocalPart;  // unquoted content of the local part
  std::string Domain;     // as written

  // The bare address: local part, "@", domain.
  std::string bare() const { return LocalPart + "@" + Domain; }
};

// Parses exactly one address: an addr-spec optionally followed by a comment that
// serves as the display name, a display name and "<addr-spec>", or a group
// holding exactly one mailbox; spaces, TABs and comments may follow. Failures
// carry the "mail: ..." messages, e.g. "mail: missing '@' or angle-addr" or
// "mail: expected single address, got \", b@example.com\"".
//
// A text that parses holds no control character other than TAB (atoms, quoted
// strings and comments all refuse them), so neither a parsed address nor any
// piece of its text can carry CR or LF into a header or the envelope.
Result<ParsedAddress> parseAddress(std::string_view text);

// The header form: "<local@domain>", preceded by the display name and a space
// when there is one. The local part is quoted unless it is a dot-atom; the name
// is a quoted string when it is all printable ASCII, space and TAB, otherwise
// "utf-8" encoded words (B when it holds RFC 5322 specials, else Q).
std::string formatAddress(const ParsedAddress& address);

// Re-formats a From or To value: splits it at the commas that stand outside
// quoted strings, comments and angle brackets, writes each piece that parses in
// its header form, leaves every other piece unchanged, joins them with ", ".
std::string formatAddressList(std::string_view headerValue);
// The pieces that formatAddressList joins, in order.
std::vector<std::string> formatAddressPieces(std::string_view headerValue);

// The path written in MAIL FROM and RCPT TO: the bare address, with a local
// part that is not a dot-atom written as an RFC 5321 quoted string
// ("john doe"@example.com), quoted exactly as formatAddress quotes it.
std::string envelopeAddress(const ParsedAddress& address);

}  // namespace postwick
