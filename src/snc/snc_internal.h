// Internal records and tables of the SNC layer.
#pragma once

struct SNC_ERR_ROW {
    int code;
    const char* name;
    const char* description;
};

// 50 rows; see error_codes.cpp for the search rule.
extern const SNC_ERR_ROW sncerr_list[];
