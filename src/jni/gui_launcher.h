// Starting the GUI client: a child process with an argument vector (no
// shell), whose first line of standard output is its answer.
#pragma once

#include "runtime/u16types.h"

inline constexpr int kGuiMessageUnits = 1024;

// 0 with the connect string in message (kGuiMessageUnits units), or 1 with
// the error text. A refused path or value starts no process.
int launchGui(const VUN_UTF16* option, const VUN_UTF16* rfc, const VUN_UTF16* systemId, int flag,
              VUN_UTF16* message);

// 2 with VUNGUI's value in path (1024 units, empty when it does not fit), or 0.
int queryGUIPath(VUN_UTF16* path);

// The answer line: 0 and the connect string after "RFC_OK" and its
// separator, or 1 with the text after "RFC_ERROR=" or nothing.
int scanGuiPipe(VUN_UTF16* message, const VUN_UTF16* line);
