// Channel coding of uplink control information (TS 38.212 5.3.3 and 6.3.1):
// the repetition and simplex codes of one and two bits, the Reed-Muller
// (32, A) code of 3 to 11 bits and the polar code with CRC, segmentation and
// rate matching of 12 to 1706 bits. The uplink decoders use it to rebuild
// code words.
#include "libcutils/assert.h"
#include "libltephy/crc.h"
#include "libltephy/nr_enc.h"
#include "libltephy/polar.h"
#include "libltephy/rm.h"

#include <string.h>

namespace
{

// Repeats the pattern @p p of @p n bits over @p e bits.
void
repeat_pattern(uint8_t *out, int e, const uint8_t *p, int n)
{
    for (int i = 0; i < e; i++)
        out[i] = p[i % n];
}

// One segment: CRC, polar code with n_max 10, coded-bit interleaving.
void
encode_segment(uint8_t *out, int e, const uint8_t *bits, int a)
{
    uint8_t packed[(1024 + 7) / 8 + 2];
    memset(packed, 0, sizeof(packed));
    for (int i = 0; i < a; i++)
        packed[i >> 3] |= (uint8_t)(bits[i] << (7 - (i & 7)));
    int l, n_pc = 0, n_pc_wm = 0;
    uint32_t crc;
    if (a <= 19) {
        l = 6;
        crc = lte_crc6(packed, a);
        n_pc = 3;
        n_pc_wm = (e - a - 3 > 192) ? 1 : 0;
    } else {
        l = 11;
        crc = lte_crc11(packed, a);
    }
    for (int i = 0; i < l; i++) {
        int pos = a + i;
        if ((crc >> (l - 1 - i)) & 1)
            packed[pos >> 3] |= (uint8_t)(1 << (7 - (pos & 7)));
    }
    polar_rate_matching_enc(out, e, packed, a + l, 10, 0, n_pc, n_pc_wm, 1);
}

} // namespace

void
nr_encode_uci_polar(uint8_t *out, int e, const uint8_t *in, int a, int qm)
{
    if (e <= 0)
        return;
    if (a == 1) {
        uint8_t p[8];
        int n = qm < 1 ? 1 : qm;
        p[0] = in[0];
        for (int i = 1; i < n; i++)
            p[i] = i == 1 ? in[0] : 1;
        repeat_pattern(out, e, p, n);
        return;
    }
    if (a == 2) {
        uint8_t c0 = in[0], c1 = in[1], c2 = (uint8_t)(c0 ^ c1);
        uint8_t p[24];
        int n = 0;
        if (qm <= 1) {
            p[n++] = c0;
            p[n++] = c1;
            p[n++] = c2;
        } else if (qm == 2) {
            const uint8_t q[6] = {c0, c1, c2, c0, c1, c2};
            memcpy(p, q, 6);
            n = 6;
        } else {
            const uint8_t lead[3][2] = {{c0, c1}, {c2, c0}, {c1, c2}};
            for (int g = 0; g < 3; g++) {
                p[n++] = lead[g][0];
                p[n++] = lead[g][1];
                for (int i = 2; i < qm; i++)
                    p[n++] = 1;
            }
        }
        repeat_pattern(out, e, p, n);
        return;
    }
    if (a <= 11) {
        rm_32_encode_rep(out, e, in, a);
        return;
    }
    TVK_ASSERT(a >= 12 && a <= 1706);
    bool seg = a >= 1013 || (a >= 360 && e >= 1088);
    if (!seg) {
        encode_segment(out, e, in, a);
        return;
    }
    // Two segments of A' = ceil(A / 2) bits, an odd A led by one zero bit;
    // floor(E / 2) output bits each, an odd E leaving the last bit 0.
    int a2 = (a + 1) / 2, e2 = e / 2;
    uint8_t buf[1706 + 1];
    int lead = 2 * a2 - a;
    if (lead)
        buf[0] = 0;
    memcpy(buf + lead, in, (size_t)a);
    for (int r = 0; r < 2; r++)
        encode_segment(out + r * e2, e2, buf + r * a2, a2);
    if (e & 1)
        out[e - 1] = 0;
}
