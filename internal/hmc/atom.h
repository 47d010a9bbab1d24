// The Atom feed helpers every inventory reader shares: a feed parsed with
// its root checked, and elements matched by local name among direct children.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "internal/base/result.h"

namespace vantrel::hmc {

// The most entries a feed may hold. A system runs at most about a thousand
// partitions and an HMC manages a few dozen systems; more means a hostile
// answer, whose tiny entries would each become a record of hundreds of bytes.
inline constexpr size_t maxFeedEntries = 10000;

// The error of a feed with more than maxFeedEntries entries.
Error tooManyEntries(std::string_view what);

// Parses an Atom body whose root element must be "feed" (in any namespace).
// `what` names the failure: "parsing the <what> Atom feed: <reader's error>".
Status parseAtomFeed(pugi::xml_document& doc, std::string_view data, std::string_view what);
// The same without a copy of `data`: the document is built in its bytes,
// which it changes and points into, so `data` must outlive `doc`. For the
// large feeds, where the copy would be as large as the answer.
Status parseAtomFeedInPlace(pugi::xml_document& doc, std::string& data, std::string_view what);

// The first direct child element of `parent` with this local name.
pugi::xml_node xmlChild(pugi::xml_node parent, std::string_view localName);

// True when the element's name without its namespace prefix is `localName`.
bool xmlNameIs(pugi::xml_node node, std::string_view localName);

// All of the element's own character data (text and CDATA pieces) joined,
// without leading and trailing white space.
std::string xmlText(pugi::xml_node node);

}  // namespace vantrel::hmc
