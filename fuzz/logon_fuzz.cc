// Fuzzes the logon documents: any LogonResponse body gives a token or an
// error, never a crash; any user and password either fail to marshal or
// give a request that reads back as XML with the same texts.
#include <pugixml.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/hmc/logon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)vantrel::hmc::parseLogonResponse(input);

  // The first line is the user, the rest the password.
  const size_t nl = input.find('\n');
  const std::string user = input.substr(0, nl);
  const std::string password = nl == std::string::npos ? "" : input.substr(nl + 1);
  auto body = vantrel::hmc::marshalLogonRequest(user, password);
  if (!body.ok()) return 0;
  pugi::xml_document doc;
  if (!doc.load_buffer(body->data(), body->size(), pugi::parse_default | pugi::parse_ws_pcdata)) abort();
  const pugi::xml_node root = doc.child("LogonRequest");
  if (std::string_view(root.child("UserID").text().get()) != user) abort();
  if (std::string_view(root.child("Password").text().get()) != password) abort();
  return 0;
}
