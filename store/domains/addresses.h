// addresses.h - the parts of a mail address: the local part before the
// first "@" and the domain part after it.
//
// Addresses reach the store in every form a header or an SMTP command
// holds them ("John <john@example.com>", "<john@example.com>", a bare
// "john@example.com" or a bare alias); each helper first reduces the text
// to the address between its angle brackets (base::NormalizeAddress).
//
//   std::string alias, domain;
//   store::SplitAddress("John <john@example.com>", alias, domain);  // "john", "example.com"
//   store::AddressDomainPart("<ann@example.org>");                  // "example.org"
//   store::AddressLocalPart("postmaster");                          // "postmaster"
//
// Policies for the whole file:
// - Texts are byte strings (UTF-8); letter case is kept as given.
// - The normalised form is at most 255 bytes (base::NormalizeAddress cuts it
//   without splitting a UTF-8 sequence), so are the results.
// - Nothing fails or throws; all functions are thread-safe. SplitAddress
//   reads the domain table (a consistent snapshot).
#pragma once

#include <string>
#include <string_view>

namespace store {

// Splits `address`, reduced to the text between its angle brackets, at its
// first "@": `alias` gets the text before it and `domain` the text after it.
// Without "@" `alias` is the whole reduced text and `domain` the name of the
// first domain of the table ("" when the table is empty). Both outputs are
// always overwritten.
void SplitAddress(std::string_view address, std::string& alias, std::string& domain);

// The text after the first "@" of the reduced `address`; "" when it has no
// "@".
std::string AddressDomainPart(std::string_view address);

// The text before the first "@" of the reduced `address`; the whole reduced
// text when it has no "@".
std::string AddressLocalPart(std::string_view address);

}  // namespace store
