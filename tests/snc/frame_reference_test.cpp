// Frames against an independent writer and reader in Python
// (tests/peers/snc_frame.py, written from the wire tables): each of its rows
// is written here and compared byte for byte, its frames are read here, and
// frames written here are read there.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "snc/snc_internal.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Empty input gives "-" and not an empty string, so a blank field still takes up its place in a
// row split on whitespace. With n of 0 the pointer is never read, so an absent part with a null
// value can be passed as it is.
std::string Hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return n == 0 ? "-" : s;
}

// Turns the text form of Hex back into bytes, two digits at a time: "4e43" gives 0x4E, 0x43. A
// last digit without a partner is dropped.
Bytes Unhex(const std::string& s) {
    Bytes out;
    if (s == "-") return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Script() { return std::string(VUN_SOURCE_DIR) + "/tests/peers/snc_frame.py"; }

// A command that cannot be started and one that prints nothing both give an empty list, and the
// exit status is not kept, so callers have to check the number of lines. A line has to fit into
// the buffer with its newline, or it comes back as several entries.
std::vector<std::string> Lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return lines;
    char buf[8192];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    pclose(p);
    return lines;
}

struct Row {
    std::string name;
    Bytes frame;
    int type = 0;
    int mech = 0;
    int flags = 0;
    Bytes token, data;
    std::vector<std::pair<int, Bytes>> items;
};

// Seven fixed fields come first, then any number of items as index:hex. For "0:3031" stoi stops at
// the colon and gives 0, and the text after the colon gives the bytes 0x30, 0x31.
std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const std::string& line : Lines("python3 " + Script() + " rows")) {
        std::istringstream in(line);
        Row r;
        std::string frame, token, data, item;
        in >> r.name >> frame >> r.type >> r.mech >> r.flags >> token >> data;
        r.frame = Unhex(frame);
        r.token = Unhex(token);
        r.data = Unhex(data);
        while (in >> item) r.items.emplace_back(std::stoi(item), Unhex(item.substr(item.find(':') + 1)));
        rows.push_back(r);
    }
    return rows;
}

TEST(SncFrameReference, PythonRowsWrittenAndReadHere) {
    std::vector<Row> rows = Rows();
    // Also catches a script that did not run, which would leave no rows and let the loop below
    // pass without checking anything.
    ASSERT_EQ(rows.size(), 8u) << "python3 " << Script();
    snc_max_wrap_overhead = 100;
    std::string written;
    for (Row& r : rows) {
        SNC_HDL_DESC desc{};
        desc.magic = SNC_HDL_MAGIC;
        desc.mech_id = uint32_t(r.mech);
        // The level bits of INIT_REQ, INIT and ACCEPT come from the session.
        uint16_t flags = uint16_t(r.flags);
        if (r.type == SNC_FRAME_INIT_REQ || r.type == SNC_FRAME_INIT || r.type == SNC_FRAME_ACCEPT) {
            // Two bits for each level, from bit 1 up: flags 0x5A give min 1, max 3 and use 2.
            desc.qop_min = (flags >> 1) & 3;
            desc.qop_max = (flags >> 3) & 3;
            desc.qop_use = (flags >> 5) & 3;
            // 0x7E covers bits 1 to 6, the three levels just moved into desc, so they reach the
            // writer by one way only.
            flags &= uint16_t(~0x7E);
        }
        SNC_FRAME_ITEM token{r.token.size(), r.token.data()}, data{r.data.size(), r.data.data()};
        SNC_FRAME_ITEM items[8] = {};
        // A null value means an absent item, and data() of an empty vector may be null. An empty
        // item therefore borrows the vector's own address, with length 0.
        for (auto& [i, v] : r.items)
            items[i] = SNC_FRAME_ITEM{v.size(), v.empty() ? static_cast<void*>(&v) : v.data()};
        SNC_BUFFER out{};
        int rc = SncPMakeFrame(&desc, r.token.empty() ? nullptr : &token, r.data.empty() ? nullptr : &data,
                               r.type, flags, r.items.empty() ? nullptr : items, &out);
        if (r.type > SNC_FRAME_ERROR) {
            EXPECT_EQ(rc, SNCERR_INTERNAL) << r.name;  // never written
        } else {
            ASSERT_EQ(rc, 0) << r.name;
            EXPECT_EQ(Hex(out.data, out.length), Hex(r.frame.data(), r.frame.size())) << r.name;
            // One frame per line in row order, which the comparison with the parsed lines relies
            // on.
            written += Hex(out.data, out.length) + "\n";
        }
        SncPFreeBuffer(&out);

        // Reads the row's own bytes, not the ones just written, so the reader is also checked on
        // the type the writer refuses.
        SNC_BUFFER in{r.frame.data(), r.frame.size(), 0, r.frame.size()};
        SNC_FRAME_INFO info{};
        ASSERT_EQ(SncPUnFrame(&desc, &in, &info), 0) << r.name;
        EXPECT_EQ(int(info.type), r.type) << r.name;
        EXPECT_EQ(int(info.mech_id), r.mech) << r.name;
        EXPECT_EQ(int(info.flags), r.flags) << r.name;
        EXPECT_EQ(info.used, r.frame.size()) << r.name;
        const SNC_FRAME_ITEM& t = info.item[SNC_FRAME_TOKEN];
        const SNC_FRAME_ITEM& d = info.item[SNC_FRAME_DATA];
        EXPECT_EQ(Hex(static_cast<unsigned char*>(t.value), t.length), Hex(r.token.data(), r.token.size()));
        EXPECT_EQ(Hex(static_cast<unsigned char*>(d.value), d.length), Hex(r.data.data(), r.data.size()));
        for (auto& [i, v] : r.items) {
            // Hex shows absent and empty alike as "-", so presence needs its own check.
            ASSERT_NE(info.item[i].value, nullptr) << r.name << " item " << i;
            EXPECT_EQ(Hex(static_cast<unsigned char*>(info.item[i].value), info.item[i].length),
                      Hex(v.data(), v.size()));
        }
    }

    // What was written here, read by the reference.
    vuntest::TempFile file("snc_frames_");
    ASSERT_GE(file.fd(), 0);
    // All 24 bytes are there, and only the length field 0017 is one too small.
    std::string bad = "534e434652414d4509060017000000000000000000020000\n";  // header length 23
    std::string all = written + bad;
    ASSERT_EQ(write(file.fd(), all.data(), all.size()), ssize_t(all.size()));
    file.Close();
    std::vector<std::string> parsed = Lines("python3 " + Script() + " parse < " + file.path());
    // Seven written frames and the bad one; the eighth row has a type that is never written.
    ASSERT_EQ(parsed.size(), 8u);
    size_t k = 0;
    for (const Row& r : rows) {
        // Skipped without moving k, since this row put no line into the file.
        if (r.type > SNC_FRAME_ERROR) continue;
        std::istringstream in(parsed[k++]);
        int type, version, mech, flags;
        size_t used;
        // Levels and ext are read only to reach the token and data after them.
        std::string levels, token, data;
        int ext;
        in >> type >> version >> mech >> flags >> used >> levels >> ext >> token >> data;
        EXPECT_EQ(type, r.type) << r.name;
        EXPECT_EQ(version, 6);
        EXPECT_EQ(mech, r.mech);
        EXPECT_EQ(flags, r.flags);
        EXPECT_EQ(used, r.frame.size());
        EXPECT_EQ(token, Hex(r.token.data(), r.token.size()));
        EXPECT_EQ(data, Hex(r.data.data(), r.data.size()));
    }
    // k has passed the written frames and stands on the line for the bad one.
    EXPECT_EQ(parsed[k], "invalid");
    // The reader here has to refuse the same bytes as the reference.
    Bytes frame = Unhex(bad.substr(0, bad.size() - 1));
    SNC_BUFFER in{frame.data(), frame.size(), 0, frame.size()};
    SNC_FRAME_INFO info{};
    SNC_HDL_DESC desc{};
    EXPECT_EQ(SncPUnFrame(&desc, &in, &info), SNCERR_INVALID_FRAME);
}

}  // namespace
