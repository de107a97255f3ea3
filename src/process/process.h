// Process services: the interface every layer above the runtime includes.
#pragma once

#include "process/assertion.h"
#include "process/dlux.h"
#include "process/dphex.h"
#include "process/dptrc.h"
#include "process/errinfo.h"
#include "process/index_tables.h"
#include "process/search_index.h"
#include "process/terminal_name.h"
#include "process/thr.h"
