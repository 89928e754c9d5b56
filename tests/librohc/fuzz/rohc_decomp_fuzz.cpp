// libFuzzer target for the ROHC decompressor (not part of the CTest run).
// Build and run from the source tree, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//       -Ilibrohc/include -Ilibrohc/src -Ilibcutils/include \
//       tests/librohc/fuzz/rohc_decomp_fuzz.cpp librohc/src/rohc/*.cpp \
//       libcutils/src/alloc/alloc.cpp libcutils/src/assert.cpp -lnuma -o rohc_fuzz
//   ./rohc_fuzz -max_total_time=60
// The first input octet picks small or large CIDs (bit 0) and the target
// (bit 1): 0 feeds the packets to a decompressor, 1 feeds them as IP packets
// to a compressor and its decompressor, which must give them back unchanged.
// The rest is a sequence of packets, each preceded by its length octet, so
// that contexts built by earlier packets are exercised too.
#include "librohc/rohc.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    RohcDecompConfig dc = {};
    dc.large_cid = data[0] & 1;
    dc.max_cid = dc.large_cid ? 300 : 15;
    RohcDecomp *d = rohc_decomp_new(&dc);
    RohcComp *c = nullptr;
    if (data[0] & 2) {
        RohcCompConfig cc = {};
        cc.max_cid = dc.max_cid;
        cc.large_cid = dc.large_cid;
        cc.enable_rtp = cc.enable_udp = cc.enable_ip = 1;
        cc.ir_period = 20;
        c = rohc_comp_new(&cc);
    }
    size_t pos = 1;
    while (pos < size) {
        size_t n = data[pos++];
        if (n > size - pos)
            n = size - pos;
        // Exact-size copies: the sanitizer sees any read past the packet.
        uint8_t *in = static_cast<uint8_t *>(malloc(n ? n : 1));
        for (size_t i = 0; i < n; i++)
            in[i] = data[pos + i];
        int cap = (int)(n * 2 + 60);
        uint8_t *out = static_cast<uint8_t *>(malloc((size_t)cap));
        if (c && n > 0) {
            uint8_t *back = static_cast<uint8_t *>(malloc(n));
            int m = rohc_compress(c, out, cap, in, (int)n, nullptr);
            if (m < 0)
                abort();
            int r = rohc_decompress(d, back, (int)n, out, m, nullptr);
            if (r != (int)n || memcmp(back, in, n) != 0)
                abort();
            free(back);
        } else if (!c) {
            int r = rohc_decompress(d, out, cap, in, (int)n, nullptr);
            if (r > cap || r < -1)
                abort();
        }
        free(out);
        free(in);
        pos += n;
    }
    rohc_comp_free(c);
    rohc_decomp_free(d);
    return 0;
}
