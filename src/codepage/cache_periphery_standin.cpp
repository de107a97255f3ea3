// STAND-IN for the periphery of the cache until the status report lands:
// the status report writes nothing. The database code pages go to the
// process code page through the cache's query.
#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_queries.h"
#include "codepage/process_codepage.h"

int rscpcs_cache_status(duviLineWriter, int) { return 0; }
void duvi_dump_cache_status(duviLineWriter writer) { rscpcs_cache_status(writer, 0xffff); }

void duvi_db_codepages_to_process() { SetDBCodePageFromDUVI(&duviGetDBCodePages); }
