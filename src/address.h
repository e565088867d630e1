// RFC 5322 addresses: parsing one address (addr-spec, name-addr, a group of one
// mailbox), the bare address for the envelope, and the forms written into the
// From and To headers and into MAIL FROM / RCPT TO.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace postwick {

struct ParsedAddress {
  std::string Name;       // display name, RFC 2047 words decoded; may be empty
  std::string LocalPart;  // unquoted content of the local part
  std::string Domain;     // as written

  // The bare address: local part, "@", domain.
  std::string bare() const { return LocalPart + "@" + Domain; }
};

// Parses exactly one address; failures carry the "mail: ..." messages.
Result<ParsedAddress> parseAddress(std::string_view text);

// The header form: optional display name (quoted or encoded words), then
// "<local@domain>" with the local part quoted where it must be.
std::string formatAddress(const ParsedAddress& address);

// Re-formats each comma-separated address of a From or To value.
std::string formatAddressList(std::string_view headerValue);

// The path written in MAIL FROM and RCPT TO: the bare address, with a local
// part that is not a dot-atom written as a quoted string.
std::string envelopeAddress(const ParsedAddress& address);

}  // namespace postwick
