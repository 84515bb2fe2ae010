// block_lists.h - DNS block lists: whether the peer of a message is listed,
// and the host name of an address.
//
// "rbl.dat" in the configuration folder holds one list entry per line
// (comments removed, trimmed, empty lines skipped):
//   [c:]zone[,1][;response text]
// A prefix "1:" marks an allow list (a listing there ends the scan with
// "not listed"); any other prefix character marks a normal list. ",1" asks
// for the TXT record of a listing (an address query follows when the TXT
// query gets no reply, or a reply without answers: a list need not publish
// texts). The response text describes a listing that has no
// TXT text of its own. The same entry (without prefix) may be given for one
// query instead of the file.
//
//   std::string why;
//   bool clean = delivery::CheckBlockLists("192.0.2.7", why, "");  // every list of rbl.dat
//   bool ok = delivery::CheckBlockLists(peer, why, "bl.example.net;listed");
//   std::string name;
//   bool answered = delivery::ReverseLookupName("192.0.2.7", name);
//
// Policies for the whole file:
// - Query names are built only from an address that parses as IPv4 or IPv6
//   (the four octets reversed, or the 32 nibbles of the IPv6 address
//   reversed, then "." and the zone); any other text is not listed and no
//   query is sent for it.
// - A listing is a reply with response code 0 and at least one answer.
//   Address answers inside 127.255.255.0/24 are the lists' error replies
//   (for instance a query through a refused resolver): a reply whose
//   address answers all lie there lists nothing.
// - All traffic goes through the resolver with the shared configuration and
//   answer cache (net/dns_resolver.h). An unreachable server, a time-out, a
//   name error, a missing "rbl.dat" or an empty address count as not
//   listed. Nothing is logged. Thread-safe; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace delivery {

// True when `address` is not listed. With a non-empty `entry` only that
// entry is asked and `response` is left alone; otherwise every entry of
// "rbl.dat" in turn: the first entry that lists the address decides (an
// allow list: not listed; else listed, with `response` set to the entry's
// line, or to its TXT or response text when there is one).
bool CheckBlockLists(std::string_view address, std::string& response, std::string_view entry);

// One entry of "rbl.dat" as it is read.
struct BlockListEntry {
  bool allow = false;    // the prefix "1:": an allow list
  std::string zone;      // the text before the first "," (the entry's start trimmed)
  bool use_txt = false;  // the second ","-separated field is "1"
  std::string text;      // the response text after the first ";", trimmed
};

// Reads one entry: with `prefixed` (a line of "rbl.dat") a second byte ":"
// makes the first byte its list kind, which is taken off. Every text is
// kept as the file has it (bytes), only cut at the separators.
BlockListEntry ParseBlockListEntry(std::string_view line, bool prefixed);

// The reversed form of an address that parses as IPv4 (four decimal
// labels, last octet first) or IPv6 (32 hexadecimal nibbles, last first),
// blanks around it ignored; nullopt for any other text (one holding a NUL
// byte included).
std::optional<std::string> ReversedAddress(std::string_view address);

// The query name of `entry` for the reversed address: `reversed` + "." +
// the zone, trimmed.
std::string BlockListQueryName(const BlockListEntry& entry, std::string_view reversed);

// True when the entry does not list the address whose reversed form is
// `reversed`. `text` receives the entry's response text (after its first
// ";", trimmed) and, for a TXT listing, the first TXT text.
bool QueryBlockList(std::string_view entry, std::string_view reversed, std::string& text);

// The host name of `address` from its PTR record in `name` ("" when there
// is none or no reply came). False only for a definite DNS error: a reply
// whose response code is neither 0 nor 2 (server failure), such as a name
// error. An empty or unparsable address gives true and "" without a query.
bool ReverseLookupName(std::string_view address, std::string& name);

}  // namespace delivery
