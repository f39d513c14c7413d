#pragma once
// What the bridge knows of the desktop tool's command line when it asks the
// tool for something that an older tool may not offer.
#include <string_view>

namespace vardeko::learning {

// Recognises the desktop tool's answer to a command or argument it does not
// offer: "invalid choice", "unknown command", "unrecognized arguments" or
// "invalid command", in any letter case, anywhere in the text.
class MissingVerbPattern {
 public:
  // True when one of the phrases occurs anywhere in `text`.
  bool search(std::string_view text) const;
};

const MissingVerbPattern& MISSING_VERB();

}  // namespace vardeko::learning
