// What a run prints at its very end where the console was made for this
// run alone (an archive dropped on the executable): a summary and a wait
// for Enter, so that the window does not close before it is read.
#pragma once

#include <cstdio>
#include <string>

#include "modes/extract.h"

namespace pelorin {

// Whether the console is this run's alone, by the count of processes
// attached to it (platform/console.h): only this one. None is no console
// at all; more, a command prompt that stays open after the run.
bool console_made_for_this_run(unsigned attached_processes);

// Where the files went (`into`, absolute, shown as messages show paths)
// and, unless all went well, what happened, in words: "2 problems, see
// above; the rest was extracted", or that the run stopped; then the
// prompt.
std::string drop_summary(const run_totals& totals, const std::string& into, int status);
// The prompt alone, for a run that extracted nothing.
const char* press_enter_prompt();
// For a console opened with no archive at all (the program double-clicked):
// how it is used, in words, before the prompt.
const char* how_to_use_by_drop();

// Reads `in` up to the end of a line or of the input.
void wait_for_enter(std::FILE* in);

}  // namespace pelorin
