// What the program tells an operator away from the window about a run: the
// notice at its end and the progress in the window's title while it goes.
#pragma once

#include <string>

#include "app/DesktopNotifier.h"
#include "app/RunRecord.h"

namespace nerivo {

// "Run done" ("Run done, 2 cards failed") / "Run ended with an error" / ...
// with the cards that passed, failed, were stopped or not finished, the box
// and the time the run took. Urgent unless the run was done
// or stopped by the operator.
DesktopNotice RunEndNotice(const RunRecord& record);

// The window title while a run goes: "42 % – " ahead of the title.
std::string ProgressTitle(int percent, const std::string& title);

}  // namespace nerivo
