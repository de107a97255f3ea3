// Compression streams: the LZC and LZH codecs behind integer handles, the
// optional CRC block framing, and the file functions built on them.
//
// A stream is an 8-byte header followed by codec output. Every stream call
// sets *read and *written and returns 1 (end of stream), 2 (output area
// full), 3 (input consumed), 0 (block mode: call again with the rest of the
// input) or a negative CS_E_* code.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/u16types.h"

// Results.
enum : int {
    CS_BLOCK_DONE = 0,
    CS_END_OF_STREAM = 1,
    CS_END_OUTBUFFER = 2,
    CS_END_INBUFFER = 3,

    CS_E_OUT_EXPECTED = -2,
    CS_E_IN_EXPECTED = -3,
    CS_E_OUT_BUFFER_LEN = -10,
    CS_E_IN_BUFFER_LEN = -11,
    CS_E_STREAM_LEN = -13,
    CS_E_IN_EQU_OUT = -14,
    CS_E_NO_BUFFER = -15,
    CS_E_BOTH_ZERO = -20,
    CS_E_UNKNOWN_ALG = -21,
    CS_E_STORED_BLOCK = -22,
    CS_E_FILENOTCOMPRESSED = -50,
    CS_E_MAXBITS_TOO_BIG = -51,
    CS_E_BAD_HUF_TREE = -52,
    CS_E_NO_STACKMEM = -53,
    CS_E_INVALIDCODE = -54,
    CS_E_TOO_MANY_CODES = -55,
    CS_E_CRC_MISMATCH = -56,
    CS_E_LENGTH_MISMATCH = -57,
    CS_E_LZC_BAD_CODE = -60,
    CS_E_NO_BLOCK_STATE = -71,
    CS_E_INVALID_HANDLE = -81,
    CS_E_NO_MEMORY = -82,
    CS_E_LOCK = -83,
    CS_E_UNLOCK = -84,
    CS_E_NO_FREE_HANDLE = -85,

    CS_E_FILE_OPEN_SRC = -100,
    CS_E_FILE_OPEN_DST = -101,
    CS_E_FILE_HEADER = -102,
    CS_E_FILE_WRITE = -103,
    CS_E_FILE_EMPTY = -104,
    CS_E_FILE_NO_HANDLE = -105,
    CS_E_FILES_DIFFER = -106,
};

// Options word of a stream call.
enum : int {
    CS_INIT = 0x01,  // this call starts a stream
    CS_ALGORITHM_LZC = 0x00,
    CS_ALGORITHM_LZH = 0x02,
    CS_CRC_BLOCKS = 0x08,  // compression start: frame the output in CRC blocks
    CS_LEVEL_SHIFT = 4,    // compression start, LZH: level = options >> 4
};

constexpr int CS_HEAD_SIZE = 8;
constexpr int CS_HANDLE_BASE = 300;
constexpr int CS_HANDLE_SLOTS = 1000;

// Stream header.
int CsRSetHead(unsigned char* head, int length, int byte4, int byte7);
int CsRGetLen(const unsigned char* head);
int CsRGetAlgorithm(const unsigned char* head);
int CsRGetVersion(const unsigned char* head);
void CsWriteLen(unsigned char* p, int value);
int CsReadLen(const unsigned char* p);

// Handle table.
int CsRGetHandle(int* handle);
int CsSearchNewHandle();
void CsRCloseHandle(int handle);
void CsFreeHandle(int slot);
void CsRCloseAllHandles();
int CsTestValidHandle(int handle);
int CsOpenHandle(int handle);
int ResetCounter();

// Stream calls.
int CsRCompress(int handle, int streamLen, const unsigned char* in, int inLen, unsigned char* out, int outLen,
                int options, int* read, int* written);
int CsRDecompress(int handle, const unsigned char* in, int inLen, unsigned char* out, int outLen, int options,
                  int* read, int* written);
int CsRInitCompress(int handle, unsigned char* head, int streamLen, int options);
int CsRInitDecompress(int handle, const unsigned char* head);
// Bytes of working memory a caller must supply for a stream: always 0, since
// each handle's context holds its codec state. Any thread; no lock.
int CsRGetStorageSize();

// File functions: 1 when the file went through, else a negative code.
struct CS_FILE_INFO {
    int options;       // compression start options; negative: LZH level 2
    int inBufSize;     // bytes per read, used above 50, else 8,096
    int outBufSize;    // output buffer, used above 50, else 8,096
    int bytesWritten;  // out
    int bytesRead;     // out
    int64_t time;      // out: processor time of the last stream call, ms
};
int CsFileCompress(const VUN_UTF16* source, const VUN_UTF16* destination, CS_FILE_INFO* info);
int CsFileDecompress(const VUN_UTF16* source, const VUN_UTF16* destination, CS_FILE_INFO* info);
int CsVerifyFiles(const VUN_UTF16* path1, const VUN_UTF16* path2);

// Trace: a host sets the mask (1 lines, 2 cross-check each compression call,
// 4 dumps) and the function that receives the lines.
using CsTrcFunc = int (*)(const VUN_UTF16* format, ...);
extern std::atomic<int> g_cs_debug;
extern std::atomic<CsTrcFunc> pCsTrc;
int CsTPrintf(const VUN_UTF16* format, ...);
void TshowBuf(const unsigned char* data, int n, int end);

// CRC-32 handles. The register is the complement of the standard CRC-32.
struct CRC32_HANDLE {
    uint32_t reg;
    uint32_t pos;
    uint32_t segLen;
    uint32_t total;
};
CRC32_HANDLE* CRC32NewHandle(int segLen);
unsigned CRC32HBuffer(CRC32_HANDLE* h, const unsigned char* p, unsigned len, int bounded);
uint32_t CRC32Buf(uint32_t reg, const unsigned char* p, size_t len);
uint32_t CRC32FreeHandle(CRC32_HANDLE* h);
