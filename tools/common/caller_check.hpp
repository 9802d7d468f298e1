// The caller check of the tools that serve only the host app.
//
// A build accepts exactly the host installed beside it: the parent must run under this
// process's real user, and run the file named app.orlim.quorla in this tool's own directory;
// the tool, the host and that directory must be owned by root or by the real user and writable
// by nobody else. No path is stored in the program; nothing is cached and no reason is given.
#pragma once

#include "process_identity.hpp"

namespace tools {

// The name of the host's executable, beside the tool.
inline constexpr const char* kHostName = "app.orlim.quorla";

// The rule over facts already read: true when the caller is the trusted host.
bool callerRule(const platform::CallerFacts& facts);

// Reads the facts of this process now and applies the rule.
bool trustedQuorlaCaller();

}  // namespace tools
