// The conversion methods the run dispatches to, one family per file. Each
// takes the run as duviCConvert set it up and ends through the run's exits.
#pragma once

#include "codepage/conv_run.h"

int duvi_method_tab(duviRun& r);       // tab, l_tab
int duvi_method_1b_to_1b(duviRun& r);  // 12: one flat table
int duvi_method_u16(duviRun& r);       // 27-40: 16-bit get-table and brute methods
int duvi_method_unicode(duviRun& r);   // 13-26, 48, 49: UTF forms, swaps, 7-bit ASCII
int duvi_method_mbconv(duviRun& r);    // mbconv_tab, l_mbconv_tab, mbconv_2022tab
int duvi_method_mbget(duviRun& r);     // mbget_tab, l_mbget_tab
int duvi_method_mbtunnel(duviRun& r);  // tab_mbtunnel, tab_mbcopy
int duvi_method_2022(duviRun& r);      // 2022_tab
