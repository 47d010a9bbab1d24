// A command-line flag parser with the conventions operators know from Go
// tools: one or two dashes, "-name=value" or "-name value" for text, a bare
// "-name" for a switch (which takes a boolean only after "="), parsing stops
// at the first argument that is not a flag, and "--" ends the flags.
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace vantrel::cli {

class FlagSet {
 public:
  // `help` is kept with the flag; nothing prints it (the usage text is fixed).
  void String(const std::string& name, std::string* target, const std::string& help);
  void Bool(const std::string& name, bool* target, const std::string& help);

  // Sets the registered targets from `args` (the arguments after the program
  // name). The error reads like "flag provided but not defined: -nope".
  Status Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct flag {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    bool* on = nullptr;
  };
  const flag* find(const std::string& name) const;

  std::vector<flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace vantrel::cli
