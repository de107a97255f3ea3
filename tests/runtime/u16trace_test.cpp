// Unicode-interface trace: frame limits, level rules, dumps against od, the
// reporters, and the bounded byte formatters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/icuload.h"
#include "runtime/rfbprintf.h"
#include "runtime/u16trace.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

using vuntest::TraceCapture;

// The first frame of a process carries the command-line line; burn it so the
// frames under test have the plain header.
void burnFirstFrame() {
    TraceCapture cap(U16_TRACE_LOW);
    u16_traceMsg("", "x.cpp", 1, 0);
}

// The header ends at the first newline, so the body starts one position after the returned offset.
size_t headerEnd(const std::string& frame) { return frame.find('\n'); }

TEST(TraceFrame, PathShownWholeUpTo60Bytes) {
    burnFirstFrame();
    struct Case {
        size_t len;
        bool whole;
    } cases[] = {{1, true}, {60, true}, {61, false}, {200, false}};
    for (const auto& c : cases) {
        std::string path;
        // A repeating alphabet makes the position visible: the tail of the 61-byte path starts at
        // index 4, with an 'e', so showing the wrong part of the path would not match.
        for (size_t i = 0; i < c.len; ++i) path += static_cast<char>('a' + i % 26);
        TraceCapture cap(U16_TRACE_LOW);
        u16_traceMsg("m", path.c_str(), 7, 0);
        // A longer path becomes three dots and its last 57 bytes, again 60 in total; from 61 bytes
        // the first 4 are dropped.
        std::string shown = c.whole ? path : "..." + path.substr(c.len - 57);
        std::string want = "--- Unicode interface [" + shown + " line 7] pid = " + std::to_string(getpid());
        // One message must reach the trace callback as one call, header and body together.
        ASSERT_EQ(cap.calls().size(), 1u);
        EXPECT_EQ(cap.calls()[0].rfind(want, 0), 0u) << c.len << ": " << cap.calls()[0];
    }
}

TEST(TraceFrame, MessageRoomWithAndWithoutEndLine) {
    burnFirstFrame();
    const std::string end = "\n--- Unicode interface ------ End of message ------";
    for (int withEnd : {0, 1}) {
        TraceCapture cap(U16_TRACE_LOW);
        // An empty message measures the header first. Its length varies with the digits of the
        // pid, so the room for text can't be a constant.
        u16_traceMsg("", "room.cpp", 1, 0);
        size_t p = headerEnd(cap.calls()[0]);
        // With p as the offset of the header's newline, a full frame without the end line is p + 1
        // + (1020 - p) = 1021 bytes. With the end line it is 969 bytes plus the 51 of that line,
        // 1020 in total.
        size_t room = (withEnd ? 968 : 1020) - p;
        // 0 fills the room exactly; 1 and 50 are too long and must be cut to the same body.
        for (size_t extra : {0, 1, 50}) {
            cap.clear();
            std::string msg(room + extra, 'x');
            u16_traceMsg(msg.c_str(), "room.cpp", 1, withEnd);
            std::string frame = cap.calls()[0];
            // The room was computed from the probe's header, so this frame must have a header of
            // the same length.
            ASSERT_EQ(headerEnd(frame), p);
            std::string body = frame.substr(p + 1);
            if (withEnd) {
                ASSERT_GE(body.size(), end.size());
                EXPECT_EQ(body.substr(body.size() - end.size()), end);
                body.resize(body.size() - end.size());
            }
            EXPECT_EQ(body, std::string(room, 'x')) << "end " << withEnd << " extra " << extra;
            EXPECT_LE(frame.size(), 1023u);
        }
    }
}

TEST(TraceFrame, CommandLineOnlyInTheFirstFrameOfTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no frame written yet
    // Eight threads write 20 frames each and race for the first one. Of the 160 calls exactly one
    // may carry the command line, placed between the header and the message. The child reports
    // through its exit code, because the parent does not see assertions made there.
    EXPECT_EXIT(
        {
            u16_set_cmdline("prog -x");
            TraceCapture cap(U16_TRACE_LOW);
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([] {
                    for (int k = 0; k < 20; ++k) u16_traceMsg("hello", "t.cpp", k, 1);
                });
            for (auto& t : threads) t.join();
            auto calls = cap.calls();
            int withCmd = cap.count("Cmdline : prog -x\n\nhello");
            _exit(calls.size() == 160 && withCmd == 1 && cap.count("Cmdline") == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A host program's arguments as the first frame shows them: joined by blanks,
// 7-bit, cut at 256 bytes.
TEST(TraceFrame, CommandLineStoredFromArguments) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // each case a fresh process: its first frame
    const std::u16string a255(255, u'a'), a256(256, u'a'), a257(257, u'a');
    // The limit of 256 counts the joining blanks: 200 + 1 + 55 fits exactly, and with 56 the last
    // 'b' is lost. After 255 bytes the blank still fits, but nothing of the next argument does.
    // Hashes are per UTF-16 unit, so a surrogate pair gives two. A null argument keeps its
    // separators, hence the two blanks in "a  b".
    struct Case {
        const char* name;
        std::vector<std::u16string> args;
        std::string shown;
        int nullAt = -1;  // this argument is passed as a null pointer
    } cases[] = {
        {"non-ASCII units as hashes", {u"prog", u"-x", u"\u00e4b"}, "prog -x #b"},
        {"surrogate pair two hashes", {u"p", u"\U0001F600."}, "p ##."},
        {"no arguments", {}, ""},
        {"one argument of 256", {a256}, std::string(256, 'a')},
        {"one argument of 257", {a257}, std::string(256, 'a')},
        {"two arguments ending at 256",
         {std::u16string(200, u'a'), std::u16string(55, u'b')},
         std::string(200, 'a') + " " + std::string(55, 'b')},
        {"two arguments one past 256",
         {std::u16string(200, u'a'), std::u16string(56, u'b')},
         std::string(200, 'a') + " " + std::string(55, 'b')},
        {"blank is the 256th byte", {a255, u"b", u"c"}, std::string(255, 'a') + " "},
        {"full after the first", {a256, u"b"}, std::string(256, 'a')},
        {"null argument counts as empty", {u"a", u"", u"b"}, "a  b", 1},
        {"null first argument", {u"", u"b"}, " b", 0},
    };
    for (const Case& c : cases) {
        // The arguments have to be stored before the frame is written, as only the first frame
        // shows them. The child prints a mismatching frame to stderr; the empty pattern accepts
        // any such output, so the exit code alone decides.
        EXPECT_EXIT(
            {
                std::vector<const VUN_UTF16*> argv;
                for (const auto& a : c.args) argv.push_back(a.c_str());
                if (c.nullAt >= 0) argv[static_cast<size_t>(c.nullAt)] = nullptr;
                nlsui_store_cmdline(static_cast<int>(argv.size()), argv.data());
                TraceCapture cap(U16_TRACE_LOW);
                u16_traceMsg("m", "t.cpp", 1, 0);
                std::string frame = cap.calls().empty() ? "" : cap.calls()[0];
                bool ok = frame.find("Cmdline : " + c.shown + "\n\nm") != std::string::npos;
                if (!ok) fprintf(stderr, "%s\n", frame.c_str());
                _exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.name;
    }
}

TEST(TraceFrame, CommandLineArgumentCopy) {
    struct Case {
        const char* name;
        std::u16string src;
        // Does not count the terminator, so the destination needs max + 1 bytes: with room for 2,
        // "abc" gives "ab" and a NUL in the third byte.
        int max;
        std::string copied;
    } cases[] = {
        {"whole", u"abc", 3, "abc"},
        {"room for two", u"abc", 2, "ab"},
        {"no room", u"abc", 0, ""},
        {"shorter than room", u"ab", 10, "ab"},
        {"0x7F kept, 0x80 a hash", u"\u007f\u0080\u00ff\uffff", 10, "\x7f###"},
    };
    for (const Case& c : cases) {
        char dst[16];
        // The filler makes a stray write visible: the byte after the terminator must still be 'z'.
        memset(dst, 'z', sizeof dst);
        int n = nlsui_cpy_cmdline_par(dst, c.src.c_str(), c.max);
        EXPECT_EQ(n, static_cast<int>(c.copied.size())) << c.name;
        EXPECT_STREQ(dst, c.copied.c_str()) << c.name;
        EXPECT_EQ(dst[n + 1], 'z') << c.name;  // nothing after the terminator
    }
    // A null source must still write the terminator, and the filler shows that it did.
    char dst[4] = "zzz";
    EXPECT_EQ(nlsui_cpy_cmdline_par(dst, nullptr, 3), 0);
    EXPECT_STREQ(dst, "");
}

TEST(TraceLevel, ChangeMessages) {
    // Switching off is announced when coming from 16 or -1, but not from 1 or 4. A level between
    // the named ones, such as 2, is announced with an empty name.
    struct Case {
        int from, to;
        const char* want;  // nullptr: nothing written
    } cases[] = {
        {4, 0, nullptr},
        {1, 0, nullptr},
        {16, 0, "U16 trace level set to none"},
        {-1, 0, "U16 trace level set to none"},
        {4, 2, "U16 trace level set to \n"},
        {0, 1, "U16 trace level set to low\n"},
        {0, 4, "U16 trace level set to medium\n"},
        {4, 16, "U16 trace level set to high\n"},
    };
    for (const auto& c : cases) {
        TraceCapture cap(c.from);
        // The null callback keeps the capture installed, so the announcement of the new level
        // lands in it.
        u16_set_trace(nullptr, c.to);
        EXPECT_EQ(u16_trace_level.load(), c.to);
        if (!c.want) {
            EXPECT_TRUE(cap.calls().empty()) << c.from << "->" << c.to;
        } else {
            ASSERT_EQ(cap.calls().size(), 1u) << c.from << "->" << c.to;
            EXPECT_NE(cap.calls()[0].find(c.want), std::string::npos) << cap.calls()[0];
        }
    }
}

TEST(TraceLevel, ComparedUnsignedSoMinusOneIsHigh) {
    // As an unsigned number -1 is the largest level there is; a signed comparison would put it
    // below all the others and silence the report.
    TraceCapture cap(-1);
    EXPECT_TRUE(u16_trace_at(U16_TRACE_HIGH));
    u16_unknownFormatStr(u"%q", 'q', "f.cpp", 3);
    EXPECT_EQ(cap.count("Error in format string at or near 'q':\n%q"), 1);
}

TEST(TraceLevel, ReportersRespectTheirLevels) {
    // The numbers are how often each report must appear. Array and internal errors need level 1,
    // format errors level 4. Level 3 has no name of its own and behaves like 1 here.
    struct Case {
        int level;
        int formatErrors, shortArrays, internal;
    } cases[] = {{0, 0, 0, 0}, {1, 0, 1, 1}, {3, 0, 1, 1}, {4, 1, 1, 1}, {16, 1, 1, 1}};
    for (const auto& c : cases) {
        TraceCapture cap(c.level);
        u16_unknownFormatStr(u"%y", 'y', "f.cpp", 1);
        // The argument order differs from the message: the name of the length comes first here,
        // but last in the text.
        u16_array_short("MAX_PATH_LN", "fopenU16", "cpath", "f.cpp", 2);
        u16_internalErrorMsg("f.cpp", 3);
        EXPECT_EQ(cap.count("Error in format string"), c.formatErrors) << c.level;
        EXPECT_EQ(cap.count("Function fopenU16 :\nArray cpath length MAX_PATH_LN is too small."),
                  c.shortArrays);
        EXPECT_EQ(cap.count("Internal error"), c.internal);
    }
}

TEST(TraceReporters, MallocErrorSetsEnomemAtEveryLevel) {
    for (int level : {0, 1, 16}) {
        TraceCapture cap(level);
        testing::internal::CaptureStderr();
        // Starts from 0 so that the ENOMEM found afterwards can only come from the reporter,
        // including at level 0 where it writes nothing.
        errno = 0;
        u16_malloc_error("readlinkU16", "m.cpp", 9);
        // Read before the captured stderr is fetched, since that does file work which may change
        // errno.
        int e = errno;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e, ENOMEM);
        if (level == 0) {
            EXPECT_TRUE(cap.calls().empty());
            EXPECT_EQ(err, "");
        } else {
            // From level 1 on the text goes out twice, to the trace callback inside a frame and to
            // stderr as a bare line.
            EXPECT_EQ(cap.count("readlinkU16 : malloc : Out of memory."), 1);
            EXPECT_EQ(err, "readlinkU16 : malloc : Out of memory.\n");
        }
    }
}

TEST(TraceReporters, FormatErrorCutAt127Bytes) {
    // Without this the frame could carry the command line between header and message, and the
    // length measured below would include it.
    burnFirstFrame();
    TraceCapture cap(U16_TRACE_MEDIUM);
    std::u16string fmt(300, u'z');
    u16_unknownFormatStr(fmt.c_str(), 'z', "f.cpp", 1);
    std::string frame = cap.calls()[0];
    std::string body = frame.substr(frame.find('\n') + 1);
    // Drops the end line, leaving the message alone. It holds the 39 bytes up to and including the
    // newline after 'z': and then 88 of the 300 z's, 127 in all.
    body.resize(body.find("\n--- Unicode interface ------ End"));
    EXPECT_EQ(body.size(), 127u);
    EXPECT_EQ(body.rfind("Error in format string at or near 'z':\nzzz", 0), 0u);
}

TEST(TraceReporters, FopenTextTakesTheLast80Bytes) {
    TraceCapture cap(U16_TRACE_LOW);
    std::string longName = std::string(20, 'A') + std::string(80, 'b');
    // Three cuts meet here: the function name is shown with 10 characters, the file name with its
    // last 80 bytes, and the whole text stops at 111 bytes. 10 + 2 + 3 + 80 for the names, blank,
    // quote and dots make 95, then the closing quote, blank and "(fileno " reach 105, leaving room
    // for 0x7fff.
    u16_traceFopen(longName.c_str(), 0x7fffffff, "fopenU16_long", "f.cpp", 1);
    u16_traceFopen("short", 3, "openU16", "f.cpp", 1);
    std::string text = cap.text();
    std::string cut = "fopenU16_l \"..." + std::string(80, 'b') + "\" (fileno 0x7fff";  // cut at 111 bytes
    EXPECT_NE(text.find(cut + "\n--- Unicode"), std::string::npos) << text;
    EXPECT_NE(text.find("openU16 \"short\" (fileno 0x3)"), std::string::npos);
    // A name of 80 bytes is shown whole; one of 81 loses its first byte.
    cap.clear();
    const std::string eighty = "c" + std::string(79, 'd');
    // The distinct first letters show which byte goes: 'c' has to stay in both calls, while the
    // 'e' in front of it must give way to the dots.
    u16_traceFopen(eighty.c_str(), 1, "f", "f.cpp", 1);
    u16_traceFopen(("e" + eighty).c_str(), 1, "f", "f.cpp", 1);
    EXPECT_EQ(cap.count("f \"" + eighty + "\" (fileno 0x1)"), 1) << cap.text();
    EXPECT_EQ(cap.count("f \"..." + eighty + "\" (fileno 0x1)"), 1) << cap.text();
}

// Dumps the bytes with the system's od, as an independent reference for the raw dump. The check
// inside is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value.
std::string odHex(const std::vector<unsigned char>& bytes) {
    vuntest::TempFile file("vun_od_");
    EXPECT_EQ(write(file.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closed before od opens the file by its path.
    file.Close();
    // -An drops the offset column, whose digits would mix with the data, and -v stops od from
    // folding repeated lines into an asterisk.
    std::string cmd = "od -An -tx1 -v " + file.path();
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// Removes blanks and line breaks, so two dumps with different layouts can be compared by their
// digits.
std::string hexDigitsOnly(const std::string& s) {
    std::string r;
    for (char c : s)
        if (isxdigit(static_cast<unsigned char>(c))) r += c;
    return r;
}

TEST(TraceDumps, RawDumpMatchesOdAndHasFixedWidth) {
    std::vector<unsigned char> bytes;
    // 37 bytes make two full lines of 16 and one of 5, which exercises the padding.
    for (int i = 0; i < 37; ++i) bytes.push_back(static_cast<unsigned char>(i * 29 + 0x1A));
    bytes[3] = 0x20;
    bytes[4] = 0x7F;
    bytes[5] = 'A';
    TraceCapture cap(U16_TRACE_LOW);
    u16_rawDump(bytes.data(), static_cast<int>(bytes.size()));
    auto calls = cap.calls();
    ASSERT_EQ(calls.size(), 3u);
    std::string hex;
    for (const auto& l : calls) {
        // 16 bytes at 3 columns each are 48, then " |", 16 characters and the closing bar: 67,
        // also for a partly filled line.
        EXPECT_EQ(l.size(), 67u) << l;
        hex += l.substr(0, 48);
        EXPECT_EQ(l.substr(48, 2), " |");
        EXPECT_EQ(l.back(), '|');
    }
    EXPECT_EQ(hexDigitsOnly(hex), hexDigitsOnly(odHex(bytes)));
    // The text part starts at column 50, so byte 3 is at column 53.
    EXPECT_EQ(calls[0][53], '.');  // 0x20
    EXPECT_EQ(calls[0][54], '.');  // 0x7F
    EXPECT_EQ(calls[0][55], 'A');
    // The 5 bytes fill columns 0 to 14; 11 missing bytes at 3 columns each leave 33 blanks. In the
    // text part the blanks start at 50 + 5 = 55.
    EXPECT_EQ(calls[2].substr(15, 33), std::string(33, ' '));  // 5 bytes, 11 missing
    EXPECT_EQ(calls[2].substr(55), std::string(11, ' ') + "|");

    cap.clear();
    // One byte more than a full line: the second line holds 3 columns of hex and 45 blanks.
    u16_rawDump(bytes.data(), 17);
    ASSERT_EQ(cap.calls().size(), 2u);
    EXPECT_EQ(cap.calls()[1].size(), 67u);
    EXPECT_EQ(cap.calls()[1].substr(3, 45), std::string(45, ' '));
    // A string dump takes at most its first 80 bytes: five whole lines.
    cap.clear();
    const std::string text(100, 'q');
    u16_rawStrDump(text.c_str());
    EXPECT_EQ(cap.calls().size(), 5u);
    cap.clear();
    u16_rawStrDump("short");
    EXPECT_EQ(cap.calls().size(), 1u);
    cap.clear();
    // A length of zero writes no line at all, not even a padded empty one.
    u16_rawDump(bytes.data(), 0);
    EXPECT_TRUE(cap.calls().empty());
}

TEST(TraceDumps, UnitDumpShowsBlankAndDelAsThemselves) {
    // Nine units, one more than the eight of a full line. Blank and DEL are the two that the raw
    // dump shows as dots, while 0x1F, 0x80 and units outside ASCII are dots here too.
    const VUN_UTF16 units[] = {0x20, 0x7F, 0x41, 0x1F, 0x20AC, 0x80, 0x61, 0x62, 0xD800};
    TraceCapture cap(U16_TRACE_LOW);
    u16_charDump(units, 9);
    auto calls = cap.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The expected text is split after \x7f because a hex escape takes in every hex digit that
    // follows, including the A.
    EXPECT_EQ(calls[0],
              " 0020 007f 0041 001f 20ac 0080 0061 0062  | \x7f"
              "A...ab|");
    // 8 units at 5 columns are 40, then two blanks, a bar, 8 characters and a bar: 52. The 7
    // missing units leave 35 blanks on the left and 7 on the right.
    EXPECT_EQ(calls[1], " d800" + std::string(35, ' ') + "  |." + std::string(7, ' ') + "|");
    EXPECT_EQ(calls[1].size(), 52u);
}

// The combined dump shows the last 80 units read, in ten lines.
TEST(TraceDumps, CombinedDumpShowsTheLast80Units) {
    std::vector<VUN_UTF16> units(100);
    // Each unit carries its own index above 0x100, so the dump shows which ones were picked: unit
    // 20 is 0x0114 and the last, unit 99, is 0x0163.
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<VUN_UTF16>(0x100 + i);
    const unsigned char record[5] = {1, 0xFF, 0, 0, 0};
    TraceCapture cap(U16_TRACE_HIGH);
    // The last argument points one past the last unit read, and the dump counts its 80 units back
    // from there.
    u16_rawAndCharDump(record, units.data(), units.data() + units.size());
    auto calls = cap.calls();
    ASSERT_EQ(calls.size(), 12u);  // the record, the caption, ten unit lines
    EXPECT_EQ(calls[1], "Characters previously read:");
    EXPECT_EQ(calls[2].substr(0, 5), " 0114");  // unit 20 of 100
    // The final line begins with unit 92, and its eighth column group, at offset 35, is unit 99.
    EXPECT_EQ(calls[11].substr(35, 5), " 0163");
}

TEST(TraceReporters, ConversionErrorAtLevelHighShowsEverything) {
    TraceCapture cap(U16_TRACE_HIGH);
    VUN_UTF16 dst[16];
    // C3 opens a two-byte sequence and '(' can't continue it. The reporter converts the text again
    // into dst to find the spot, so the two units before it end up there and are listed as
    // previously read.
    u16_utf8conv_error(dst, "ab\xC3(z", 16, "c.cpp", 5, "getenvU16");
    auto calls = cap.calls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_NE(calls[0].find("getenvU16 encountered invalid UTF-8"), std::string::npos);
    // This addition stands for a walk that met no invalid sequence; here one was found.
    EXPECT_EQ(calls[0].find("(but where?)"), std::string::npos);
    EXPECT_EQ(calls[1].substr(0, 6), " c3 28");
    EXPECT_EQ(calls[2], "Characters previously read:");
    EXPECT_EQ(calls[3].substr(0, 10), " 0061 0062");
    EXPECT_EQ(calls[4], "All bytes to process");
    EXPECT_EQ(calls.back(), "--- Unicode interface ------ End of message ------");
    EXPECT_EQ(dst[0], u'a');
    EXPECT_EQ(dst[1], u'b');

    // A NUL ends the walk: what follows it is not looked at.
    cap.clear();
    const char afterNul[] = "ab\0\xC3(";
    u16_utf8conv_error(dst, afterNul, 16, "c.cpp", 5, "getenvU16");
    EXPECT_EQ(cap.count("getenvU16 encountered invalid UTF-8 (but where?)"), 1) << cap.text();

    cap.clear();
    u16_utf8conv_error(dst, "clean", 16, "c.cpp", 5, "getenvU16");
    calls = cap.calls();
    EXPECT_NE(calls[0].find("getenvU16 encountered invalid UTF-8 (but where?)"), std::string::npos);
    EXPECT_EQ(calls[1], "Characters previously read:");  // no raw line for an empty record
}

// The record holds the lead byte and the bytes read after it: one for a
// two-byte lead, two for a three-byte lead unless the first ends the text,
// none for any other lead.
TEST(TraceReporters, ConversionErrorRecordsTheBytesReadAfterTheLead) {
    struct Case {
        const char* src;
        // The trailing blanks are part of the check: they prove that the record ends there, as a
        // further byte would print its digits in their place. In " c3 00" the zero is the text's
        // own terminator, read as the byte after the lead.
        const char* raw;  // the start of the record's raw line
    } cases[] = {
        {"a\xC3(z", " c3 28    "},        {"a\xC3", " c3 00    "}, {"a\xE2(AB", " e2 28 41    "},
        {"a\xE2\x82(", " e2 82 28    "},  {"a\xE2", " e2 00    "}, {"a\xE2\x82", " e2 82 00    "},
        {"a\xF0\x90\x80\x80", " f0    "}, {"a\x80", " 80    "},    {"a\xFF", " ff    "},
    };
    for (const auto& c : cases) {
        TraceCapture cap(U16_TRACE_HIGH);
        VUN_UTF16 dst[8];
        u16_utf8conv_error(dst, c.src, 8, "c.cpp", 5, "f");
        auto calls = cap.calls();
        ASSERT_GE(calls.size(), 2u) << c.src;
        EXPECT_EQ(calls[1].substr(0, strlen(c.raw)), c.raw) << c.src;
        // The valid byte before the fault must be converted in every row.
        EXPECT_EQ(dst[0], u'a');
    }
}

TEST(TraceReporters, ConversionErrorBelowHighShowsOnlyOffsetAndBadBytes) {
    TraceCapture cap(U16_TRACE_MEDIUM);
    // The destination is null with no room, so the reporter must find the fault without storing a
    // unit. The six letters before C3 put it at offset 6, counting from 0.
    u16_utf8conv_error(nullptr, "secret\xC3(", 0, "c.cpp", 5, "getenvU16");
    std::string text = cap.text();
    EXPECT_NE(text.find(" c3 28"), std::string::npos);
    EXPECT_NE(text.find("offset 6"), std::string::npos);
    // The text around the fault must not appear below level high in any form: not as characters,
    // not as the hex bytes of "sec", not as the 16-bit unit for 's'.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("73 65 63"), std::string::npos);
    EXPECT_EQ(text.find("0073"), std::string::npos);
}

TEST(TraceMisc, WideningAndParameters) {
    VUN_UTF16 dst[10];
    // The filler turns untouched units into 0x5555, which shows that nothing is written after the
    // terminator.
    memset(dst, 0x55, sizeof dst);
    // Copying stops at the NUL, and the count returned leaves the terminator out.
    EXPECT_EQ(ascii7bitToU16(dst, "ab\0zz", 10), 2);
    EXPECT_EQ(dst[0], u'a');
    EXPECT_EQ(dst[2], 0);
    EXPECT_EQ(dst[3], 0x5555);
    EXPECT_EQ(ascii7bitToU16(dst, "\xE4x", 2), 2);
    // The byte is widened without its sign; extending the sign would give 0xFFE4.
    EXPECT_EQ(dst[0], 0xE4);

    // Both settings are shared by the process, so they are saved here and restored at the end of
    // the test.
    int oldMax = no_fgetcU_errors_max, oldInterval = fgetcU_errors_interval;
    // A negative argument leaves its setting alone, while the other one is still stored.
    u16_set_fgetcU_error_parameters(-1, 60);
    EXPECT_EQ(no_fgetcU_errors_max.load(), oldMax);
    EXPECT_EQ(fgetcU_errors_interval.load(), 60);
    u16_set_fgetcU_error_parameters(0, -1);  // 0 is a value, not "leave it"
    EXPECT_EQ(no_fgetcU_errors_max.load(), 0);
    EXPECT_EQ(fgetcU_errors_interval.load(), 60);
    u16_set_fgetcU_error_parameters(oldMax, oldInterval);
}

TEST(TraceMisc, AlignmentCheckReportsOddPointersAtAnyLevel) {
    // The array is aligned to 4, so text + 1 is sure to be odd. The leading 'x' is only there to
    // push "hello" to that address, and the inner NUL checks that "world" stays out of the report.
    alignas(4) static const char text[] = "xhello\0world";
    TraceCapture cap(U16_TRACE_NONE);
    // The pointer comes back unchanged in both the aligned and the unaligned case.
    EXPECT_EQ(dbgAlignCheckStringU16(text), text);
    EXPECT_TRUE(cap.calls().empty());
    EXPECT_EQ(dbgAlignCheckStringU16(text + 1), text + 1);
    EXPECT_EQ(cap.count("dbgAlignCheckStringU16(): ERROR: The following string is unaligned:\nhello\n"), 1);
    // The check is given no source position, so the frame shows this placeholder.
    EXPECT_NE(cap.calls()[0].find("[<unknown> line 0]"), std::string::npos);
    // At most the first 40 bytes are shown.
    alignas(4) static const char longText[] = "x0123456789012345678901234567890123456789ZZZZ";
    cap.clear();
    // After the 'x' come 40 digits and then the Z's, which must not be shown.
    dbgAlignCheckStringU16(longText + 1);
    EXPECT_EQ(cap.count("unaligned:\n0123456789012345678901234567890123456789\n"), 1) << cap.text();
}

TEST(RfbPrintf, BoundedRules) {
    // "abc123" needs 7 bytes with its terminator. Below that the text is cut to size - 1
    // characters, and the two functions differ in the result: sprintf_sRFB gives -1, snprintf_sRFB
    // gives the size. With size 0 the buffer is not touched.
    struct Case {
        size_t size;
        int sRc, snRc;
        const char* text;  // the buffer afterwards
    } cases[] = {
        {0, -1, 0, "#######"}, {1, -1, 1, ""}, {5, -1, 5, "abc1"}, {6, -1, 6, "abc12"}, {7, 6, 6, "abc123"},
    };
    for (const auto& c : cases) {
        char a[8], b[8];
        memset(a, '#', sizeof a);
        memset(b, '#', sizeof b);
        // Terminates the filler so that the comparison as a string stays inside the buffer even
        // when nothing was written.
        a[7] = b[7] = 0;
        EXPECT_EQ(sprintf_sRFB(a, c.size, "%s%d", "abc", 123), c.sRc) << c.size;
        EXPECT_EQ(snprintf_sRFB(b, c.size, "%s%d", "abc", 123), c.snRc) << c.size;
        EXPECT_STREQ(a, c.text);
        EXPECT_STREQ(b, c.text);
    }
    // The system's formatter fails (a wide text no locale can encode): the
    // last byte is the terminator, and the results are -1 and the size.
    const wchar_t bad[] = {L'a', 0xD800, 0};
    char a[8], b[8];
    memset(a, '#', sizeof a);
    memset(b, '#', sizeof b);
    // With size 6 the terminator belongs at index 5.
    EXPECT_EQ(sprintf_sRFB(a, 6, "xy%ls", bad), -1);
    EXPECT_EQ(snprintf_sRFB(b, 6, "xy%ls", bad), 6);
    EXPECT_EQ(a[5], 0);
    EXPECT_EQ(b[5], 0);
    // Index 6 is the first byte after the given size and must keep its filler, even when
    // formatting fails.
    EXPECT_EQ(a[6], '#');
    EXPECT_EQ(b[6], '#');
}

}  // namespace
