/*
 * Parses a command line into variables that the caller owns. Registration stores a name and a
 * pointer to either a string or a bool, and which of the two is set later tells text flags from
 * switches. Parse writes the targets as it goes, so an error leaves the earlier flags applied.
 */
#include "cmd/vantrel/flags.h"

#include "internal/base/parse.h"
#include "internal/base/text.h"

namespace vantrel::cli {

void FlagSet::String(const std::string& name, std::string* target, const std::string& help) {
  flags_.push_back(flag{name, help, target, nullptr});
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& help) {
  flags_.push_back(flag{name, help, nullptr, target});
}

// With a name registered twice, the first registration wins.
const FlagSet::flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--"
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Cut at the first equals sign: config=x=y gives config and x=y, and config= gives an empty
    // value.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const flag* f = find(name);
    if (f == nullptr) return Error("flag provided but not defined: -" + name);
    if (f->on != nullptr) {
      if (!hasValue) {
        *f->on = true;
        continue;
      }
      Result<bool> b = ParseBool(value);
      if (!b) return Error("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      *f->on = *b;
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return Error("flag needs an argument: -" + name);
      // Taken unseen, even when it looks like a flag: -config -h sets the text to -h.
      value = args[i++];
    }
    *f->text = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace vantrel::cli
