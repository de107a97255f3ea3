// The syslog writer of the error record: each entry not yet logged goes to
// the syslog hooks once.
#include "codepage/cp_error.h"
#include "codepage/cp_hooks.h"
#include "codepage/cp_internal.h"
#include "process/dptrc.h"
#include "runtime/u16printf.h"

// The level is tested before anything else, so below level 2 the trace handle is not even loaded.
// The precision in the format bounds the text to len units, which lets a caller pass a slice with
// no terminator.
void duvi_trace_line(const VUN_UTF16* text, int len) {
    if (ct_level.load(std::memory_order_relaxed) < 2) return;
    DpTrcAtLevel(tf.load(), 2, u"%.*s", len, text);
}

void rscpep3_err_print3(duvi_error_info* info) {
    if (!info) return;
    int n = duvi_newest_slot(info);
    // The newest slot is inclusive, and a negative slot number means the loop does not run at all.
    for (int i = 0; i <= n; ++i) {
        duvi_error_entry& e = info->entries[i];
        if (e.logged) continue;
        switch (e.source) {
            case u'C':
            case u'E':
            case u'I':
            case u'O':
            case u'P': {
                // The message variable is a fixed block of 64 units with no terminator: 0-52 hold
                // par1 directly followed by par2, 53-60 the module, 61-63 the location. With a
                // par1 of 20 units, at most 33 units of par2 fit; the rest is cut.
                VUN_UTF16 text[64];
                int k = 0;
                for (int j = 0; j < e.par1_len && k < 53; ++j) text[k++] = e.par1[j];
                for (int j = 0; j < e.par2_len && k < 53; ++j) text[k++] = e.par2[j];
                while (k < 53) text[k++] = u' ';
                for (int j = 0; j < 8; ++j) text[53 + j] = e.module[j];
                VUN_UTF16 loc[16];
                snprintfU16(loc, 16, u"%*d", 3, e.location);
                // A terminator inside the three units becomes a blank, so no null unit enters the
                // block from here.
                for (int j = 0; j < 3; ++j) text[61 + j] = loc[j] ? loc[j] : u' ';
                duviHook_rslgwri2()(107, e.msg_id, text);
                break;
            }
            case u'F':
                if (info->file_text[0] != u' ')
                    duviHook_rslgw1param()(info->file_text, duvi_strflen(info->file_text, 72));
                break;
            case u'T':
                if (!(info->db_key[0] == u' ' && info->db_key[1] == u' ' && info->db_key[2] == u' ')) {
                    duviSyslogParam p{duvi_strflen(info->db_key, 30), info->db_key};
                    duviHook_rslgwparams()(1, &p);
                }
                break;
            default:
                break;
        }
        // Set for every source, also when the text was blank or the source unknown, so a later
        // call passes over the entry.
        e.logged = 1;
    }
}
