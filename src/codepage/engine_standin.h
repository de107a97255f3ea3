// STAND-IN for what the code-page tables need of the conversion engine, until
// the engine lands: the Shift-JIS to JIS pair conversion of the ISO-2022 rules.
#pragma once

// Converts one Shift-JIS double-byte character in place into its JIS X 0208
// pair; no range check (the built-in maps hold valid pairs only).
void nls_sjis_jis(unsigned char* first, unsigned char* second);
