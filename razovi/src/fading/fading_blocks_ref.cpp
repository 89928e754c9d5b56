// Scalar reference of the CIC interpolator stage (tests): the integer
// recursions one part and one output at a time, compiled without
// auto-vectorisation.
#include "fading_int.h"

#include <math.h>

int
cic_interp_run_ref(CicInterp *c, CFloat *const out[], int n_out, const CFloat *const in[], int n_in,
                   int *in_used)
{
    const int N = c->order, P = c->parts, l = c->shift;
    int produced = 0, used = 0;
    while (produced < n_out) {
        if (c->countdown == 0) {
            if (used == n_in)
                break;
            for (int p = 0; p < P; p++) {
                const CFloat &v = in[p >> 1][used];
                int64_t x = llrintf((p & 1) ? v.im : v.re);
                for (int j = 0; j < N; j++) {
                    int64_t y = x - c->comb[(size_t)j * P + p];
                    c->comb[(size_t)j * P + p] = x;
                    x = y;
                }
                c->integ[p] += x;
            }
            used++;
            c->countdown = c->factor;
        }
        for (int p = 0; p < P; p++) {
            for (int j = 1; j < N; j++)
                c->integ[(size_t)j * P + p] += c->integ[(size_t)(j - 1) * P + p];
            float v = (float)(c->integ[(size_t)(N - 1) * P + p] >> l) * c->scale;
            if (p & 1)
                out[p >> 1][produced].im = v;
            else
                out[p >> 1][produced].re = v;
        }
        c->countdown--;
        produced++;
    }
    *in_used = used;
    return produced;
}
