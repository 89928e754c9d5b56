// The 8-port codebook of TS 36.213 7.2.4. Every entry is a 32nd root of
// unity: with v_m = [1, e^(j2pi m/32), e^(j4pi m/32), e^(j6pi m/32)]^T, a
// column is [v_m; e^(j2pi d/32) v_m], so it is described by (m, d).
#include "libcutils/assert.h"
#include "libltephy/lte_dl_common.h"
#include "libltephy/lte_pdsch.h"

#include <math.h>

namespace
{
struct Phasors {
    CFloat p[32];
};

const Phasors &
phasors()
{
    // Function-local static: built once, before any caller reads it.
    static const Phasors table = [] {
        Phasors t{};
        for (int k = 0; k < 32; k++) {
            double a = 2.0 * M_PI * k / 32.0;
            t.p[k] = CFloat{static_cast<float>(cos(a)), static_cast<float>(sin(a))};
        }
        // Exact values on the axes.
        for (int k = 0; k < 32; k += 8) {
            t.p[k].re = (k == 0) ? 1.0f : (k == 16 ? -1.0f : 0.0f);
            t.p[k].im = (k == 8) ? 1.0f : (k == 24 ? -1.0f : 0.0f);
        }
        return t;
    }();
    return table;
}

struct Col {
    int m; // beam index of v_m
    int d; // phase of the lower half, 32nds of a turn (0 = +1, 16 = -1, 8n = phi_n)
};

// phi_n of TS 36.213 7.2.4: e^(j pi n / 2) = 8n 32nds.
constexpr int PHI = 8;
constexpr int NEG = 16;
} // namespace

void
lte_gen_precode_8(CFloat *out, int stride, int n, int i1, int i2)
{
    TVK_ASSERT(i1 >= 0 && i2 >= 0);
    Col c[8];
    if (n == 1) {
        // Table 7.2.4-1: W_{2 i1 + floor(i2 / 4), i2 mod 4}.
        TVK_ASSERT(i1 < 16);
        TVK_ASSERT(i2 < 16);
        c[0] = {2 * i1 + i2 / 4, PHI * (i2 % 4)};
    } else if (n == 2) {
        // Table 7.2.4-2: W_{m, m', n}, columns [v_m; phi_n v_m] and
        // [v_m'; -phi_n v_m'].
        TVK_ASSERT(i1 < 16);
        TVK_ASSERT(i2 < 16);
        static const int pair[4][2] = {{0, 1}, {1, 2}, {0, 3}, {1, 3}};
        int m, mp;
        if (i2 < 8) {
            m = mp = 2 * i1 + i2 / 2;
        } else {
            m = 2 * i1 + pair[(i2 - 8) / 2][0];
            mp = 2 * i1 + pair[(i2 - 8) / 2][1];
        }
        int ph = PHI * (i2 % 2);
        c[0] = {m, ph};
        c[1] = {mp, ph + NEG};
    } else if (n == 3) {
        // Table 7.2.4-3: W_{m, m', m''} = [v_m v_m' v_m''; v_m -v_m' -v_m''],
        // W~_{m, m', m''} = [v_m v_m' v_m''; v_m v_m' -v_m''].
        TVK_ASSERT(i1 < 4);
        TVK_ASSERT(i2 < 16);
        int a = 8 * i1 + 2 * (i2 / 4), b = a + 8;
        switch (i2 % 4) {
        case 0:
            c[0] = {a, 0}, c[1] = {a, NEG}, c[2] = {b, NEG};
            break;
        case 1:
            c[0] = {b, 0}, c[1] = {a, NEG}, c[2] = {b, NEG};
            break;
        case 2:
            c[0] = {a, 0}, c[1] = {b, 0}, c[2] = {b, NEG};
            break;
        default:
            c[0] = {b, 0}, c[1] = {a, 0}, c[2] = {a, NEG};
            break;
        }
    } else if (n == 4) {
        // Table 7.2.4-4: W_{m, m', n} = [v_m v_m' v_m v_m';
        // phi_n v_m phi_n v_m' -phi_n v_m -phi_n v_m'].
        TVK_ASSERT(i1 < 4);
        TVK_ASSERT(i2 < 8);
        int a = 8 * i1 + 2 * (i2 / 2), b = a + 8, ph = PHI * (i2 % 2);
        c[0] = {a, ph}, c[1] = {b, ph}, c[2] = {a, ph + NEG}, c[3] = {b, ph + NEG};
    } else {
        // Tables 7.2.4-5 to 7.2.4-8: the first n columns of
        // [v_a v_a v_a+8 v_a+8 v_a+16 v_a+16 v_a+24 v_a+24;
        //  v_a -v_a v_a+8 -v_a+8 v_a+16 -v_a+16 v_a+24 -v_a+24], a = 2 i1.
        TVK_ASSERT(n >= 5 && n <= 8);
        TVK_ASSERT(i1 < 4);
        if (n == 8)
            TVK_ASSERT(i1 == 0);
        for (int k = 0; k < n; k++)
            c[k] = {2 * i1 + 8 * (k / 2), (k % 2) ? NEG : 0};
    }
    const CFloat *p = phasors().p;
    for (int l = 0; l < n; l++)
        for (int r = 0; r < 8; r++) {
            int idx = c[l].m * (r % 4) + (r >= 4 ? c[l].d : 0);
            out[r * stride + l] = p[((idx % 32) + 32) % 32];
        }
    cmat_scale(out, stride, 8, n, 1.0f / sqrtf(static_cast<float>(n)));
}
