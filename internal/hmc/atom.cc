// The Atom feed helpers: elements match by local name among direct children
// only, so a prefixed and a default namespace read alike.
#include "internal/hmc/atom.h"

#include <cstring>

#include "internal/base/text.h"

namespace vantrel::hmc {

namespace {

// Escapes and CDATA are needed for the text; line-end normalisation keeps
// texts as an XML reader gives them. Attribute white-space conversion is not
// needed, and whitespace-only text never reaches a record after trimming.
// pugixml never resolves external entities.
constexpr unsigned kFeedParseOptions =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_embed_pcdata;

std::string_view localPart(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

}  // namespace

bool xmlNameIs(pugi::xml_node node, std::string_view localName) {
  return node.type() == pugi::node_element && localPart(node.name()) == localName;
}

pugi::xml_node xmlChild(pugi::xml_node parent, std::string_view localName) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (xmlNameIs(c, localName)) return c;
  }
  return {};
}

std::string xmlText(pugi::xml_node node) {
  if (!node) return {};
  // With embedded PCDATA the first piece of text is the element's value; the
  // pieces after a comment, CDATA or child element are nodes of their own.
  std::string joined = node.value();
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) joined += c.value();
  }
  std::string_view t = TrimSpace(joined);
  if (t.size() == joined.size()) return joined;
  return std::string(t);
}

namespace {

Status checkFeed(pugi::xml_document& doc, const pugi::xml_parse_result& r, std::string_view what) {
  const std::string context = "parsing the " + std::string(what) + " Atom feed";
  if (!r) {
    return Error::Wrap(context, Error(LibraryMessage(r.description()) + " at offset " +
                                      std::to_string(r.offset)));
  }
  pugi::xml_node root = doc.document_element();
  if (!xmlNameIs(root, "feed")) {
    return Error::Wrap(context, Error("expected element feed, found " +
                                      (root ? std::string(root.name()) : std::string("none"))));
  }
  return Ok();
}

}  // namespace

Status parseAtomFeed(pugi::xml_document& doc, std::string_view data, std::string_view what) {
  return checkFeed(doc, doc.load_buffer(data.data(), data.size(), kFeedParseOptions, pugi::encoding_utf8),
                   what);
}

Status parseAtomFeedInPlace(pugi::xml_document& doc, std::string& data, std::string_view what) {
  return checkFeed(doc, doc.load_buffer_inplace(data.data(), data.size(), kFeedParseOptions, pugi::encoding_utf8),
                   what);
}

Error tooManyEntries(std::string_view what) {
  return Error("parsing the " + std::string(what) + " Atom feed: more than " +
               std::to_string(maxFeedEntries) + " entries");
}

}  // namespace vantrel::hmc
