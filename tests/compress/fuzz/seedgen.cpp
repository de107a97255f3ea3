// Writes the fuzzers' seed corpora: the specified examples and small streams
// of ours, each behind two selector bytes.
#include <cstdio>
#include <string>
#include <vector>

#include "compress/compress.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds a stream in two stages: one call without input writes the 8-byte header, then further
// calls append the body behind it. An error ends the loop too, and the bytes written so far are
// returned.
Bytes Encode(const std::string& text, int options) {
    int h;
    CsRGetHandle(&h);
    // Room for text that does not shrink: one byte of text gets 1102 bytes, 8 of them for the
    // header.
    Bytes out(text.size() * 2 + 1100);
    int rd, wr;
    CsRCompress(h, static_cast<int>(text.size()), nullptr, 0, out.data(), 8, options | CS_INIT, &rd, &wr);
    size_t pos = 8;
    int rc;
    do {
        // Options are 0 here because CS_INIT would start the stream again.
        rc = CsRCompress(h, static_cast<int>(text.size()),
                         reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                         out.data() + pos, static_cast<int>(out.size() - pos), 0, &rd, &wr);
        pos += static_cast<size_t>(wr);
    } while (rc != CS_END_OF_STREAM && rc >= 0);
    CsRCloseHandle(h);
    out.resize(pos);
    return out;
}

// The selector goes out low byte first, so 0x1101 is stored as 01 11. The directory must already
// exist, since fopen creates none; otherwise the seed is silently skipped.
void Write(const std::string& dir, int n, unsigned sel, const Bytes& body) {
    std::string path = dir + "/seed" + std::to_string(n);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    unsigned char s[2] = {static_cast<unsigned char>(sel), static_cast<unsigned char>(sel >> 8)};
    std::fwrite(s, 1, 2, f);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string root = argv[1];
    std::vector<std::string> texts = {"A", "TOBEORNOTTOBEORTOBEORNOT#", std::string(300, 'a'),
                                      "the stream handle of the window block and the record value\n"};
    std::string longer;
    // The changing number keeps the repeated sentence from being one unbroken match.
    for (int i = 0; i < 200; i++) longer += texts[3] + std::to_string(i * 7919);
    texts.push_back(longer);
    int n = 0;
    for (const auto& t : texts) {
        n++;
        Write(root + "/lzh", n, 0x0101, Encode(t, 0x22));
        Write(root + "/lzc", n, 0x0101, Encode(t, 0x00));
        Write(root + "/block", n, 0x1101, Encode(t, 0x2A));
        // Numbered from 101, so these do not overwrite seed1 to seed5 from the line above.
        Write(root + "/block", 100 + n, 0x0101, Encode(t, 0x08));
        // These last two take the plain text, not a stream; the selector varies with n, here 0x31
        // to 0x35.
        Write(root + "/roundtrip", n, 0x0030 + n, Bytes(t.begin(), t.end()));
        Write(root + "/zlib", n, 0x0016 + n, Bytes(t.begin(), t.end()));
    }
    return 0;
}
