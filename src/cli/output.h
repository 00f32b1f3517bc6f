// What korvelctl prints on stdout, in its parts: registers as rows (rows.h), a formatter per
// output format (formatter.h), the writer that puts it on stdout (stdout_writer.h) and the exit
// code (exit_code.h).
#pragma once

#include "exit_code.h"
#include "fleet.h"
#include "formatter.h"
#include "kinds.h"
#include "rows.h"
#include "stdout_writer.h"

namespace korvel::cli {

using client::exitCode;
using client::info;
using client::kExitOutputFailed;
using client::kExitRefused;
using client::kExitSuccess;
using client::Kind;
using client::KindInfo;
using client::kinds;

} // namespace korvel::cli
