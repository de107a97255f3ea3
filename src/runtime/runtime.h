// Portable UTF-16 runtime: the interface every other subsystem includes.
#pragma once

#include "runtime/a7e8conv.h"
#include "runtime/contloct.h"
#include "runtime/osutf8.h"
#include "runtime/rfbprintf.h"
#include "runtime/u16ctab.h"
#include "runtime/u16ctype.h"
#include "runtime/u16env.h"
#include "runtime/u16file.h"
#include "runtime/u16os.h"
#include "runtime/u16printf.h"
#include "runtime/u16scanf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"
#include "runtime/u16trace.h"
#include "runtime/u16types.h"
#include "runtime/vunfield.h"

#include "runtime/utfconv.h"
#include "runtime/utfwrap.h"
#include "runtime/vunparam.h"
#include "runtime/vunversion.h"
