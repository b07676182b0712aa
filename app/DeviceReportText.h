// The plain-text summary of a duplicator that "Copy device info to
// clipboard" puts on the clipboard: 26 lines, each ending in CR LF.
#pragma once

#include <string>

#include "link/Records.h"

namespace nerivo {

// The version text of one module in the report: "%d.%d.%c", the same with
// " UPDATE" for a module in error, "ERROR" for a module in error without a
// version, "Repeater" for a healthy module without one.
std::string ReportVersionText(const ModuleInfo& module);

// The whole report from `sys` as it stands; all 21 module lines are written,
// whether or not a module is present.
std::string DeviceReportText(const SystemState& sys);

}  // namespace nerivo
