// The error boundary that the update feed and the URL cache maintenance
// share: database and cipher errors give their result without an entry, a
// COM error writes its text alone.
#pragma once

#include "manager/hook_support.h"

namespace Qub::Manager {

inline const HookErrors kFeedErrors{{}, {}, {u""}, {}};

}  // namespace Qub::Manager
