// The desktop tools' tests wait the way the server's do: for the thing itself, with a limit that
// holds on a heavily loaded machine, naming what they waited for when it does not come.
#pragma once

#include "../../support/wait.hpp"

namespace desktop_test {

using testsupport::eventually;
using testsupport::kWaitLimit;

}  // namespace desktop_test
