// Until the host-list reader moves into the client layer beside files.h; nothing else uses it.
#pragma once

#include "files.h"

namespace korvel::cli {
using client::kMaxInputFile;
using client::readWhole;
} // namespace korvel::cli
