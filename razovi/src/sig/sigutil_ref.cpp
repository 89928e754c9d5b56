// Scalar references of the signal-helper kernels (tests): the same lanes and
// the same operation order, one float at a time, compiled without
// auto-vectorisation.
#include "kernels_ref.h"
#include "sig/phasor.h"

namespace
{

inline CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline float
lanes_sum(const float *l)
{
    return (l[0] + l[2]) + (l[1] + l[3]);
}

} // namespace

void
freq_shift_multi_ref(CFloat *const dst[], const CFloat *const src[], int32_t n, int32_t n_vectors,
                     float phase_step, float phase0)
{
    if (n <= 0 || n_vectors <= 0)
        return;
    rzv_sig::Phasors st = rzv_sig::phasors_start(phase_step, phase0);
    CFloat adv{st.adv_c, st.adv_s};
    for (int32_t v = 0; v < n_vectors; v++) {
        CFloat ph[4];
        for (int k = 0; k < 4; k++)
            ph[k] = CFloat{st.ph[2 * k], st.ph[2 * k + 1]};
        for (int32_t k = 0; k < n; k += 4) {
            for (int j = 0; j < 4 && k + j < n; j++)
                dst[v][k + j] = cmul(src[v][k + j], ph[j]);
            for (int j = 0; j < 4; j++)
                ph[j] = cmul(ph[j], adv);
        }
    }
}

float
vec_energy_ref(const CFloat *x, int32_t n)
{
    float l[4] = {0, 0, 0, 0};
    for (int32_t i = 0; i < n; i++) {
        int o = (i & 1) * 2;
        l[o] = l[o] + x[i].re * x[i].re;
        l[o + 1] = l[o + 1] + x[i].im * x[i].im;
    }
    return lanes_sum(l);
}

CFloat
vec_cdot_ref(const CFloat *a, const CFloat *b, int32_t n)
{
    float r[4] = {0, 0, 0, 0}, im[4] = {0, 0, 0, 0};
    for (int32_t i = 0; i < n; i += 4) {
        for (int l = 0; l < 4; l++) {
            CFloat x = i + l < n ? a[i + l] : CFloat{0, 0};
            CFloat y = i + l < n ? b[i + l] : CFloat{0, 0};
            r[l] = r[l] + (x.re * y.re + x.im * y.im);
            im[l] = im[l] + (x.im * y.re - x.re * y.im);
        }
    }
    return CFloat{lanes_sum(r), lanes_sum(im)};
}

void
vec_acc_power_ref(float *acc, const CFloat *x, int32_t n)
{
    for (int32_t i = 0; i < n; i++)
        acc[i] = (x[i].re * x[i].re + x[i].im * x[i].im) + acc[i];
}

void
vec_power_stats_ref(PowerStats *stats, const CFloat *x, int32_t n)
{
    float sum[4] = {0, 0, 0, 0}, mx[4] = {0, 0, 0, 0}, amp[4] = {0, 0, 0, 0};
    int64_t cnt = 0;
    for (int32_t i = 0; i < n; i += 4) {
        for (int l = 0; l < 4; l++) {
            CFloat v = i + l < n ? x[i + l] : CFloat{0, 0};
            float p = v.re * v.re + v.im * v.im;
            sum[l] = sum[l] + p;
            mx[l] = p > mx[l] ? p : mx[l];
            float ar = v.re < 0 ? -v.re : v.re, ai = v.im < 0 ? -v.im : v.im;
            amp[l] = ar > amp[l] ? ar : amp[l];
            amp[l] = ai > amp[l] ? ai : amp[l];
            cnt += (ar > 1.0f) + (ai > 1.0f);
        }
    }
    float bm = mx[0], ba = amp[0];
    for (int l = 1; l < 4; l++) {
        bm = mx[l] > bm ? mx[l] : bm;
        ba = amp[l] > ba ? amp[l] : ba;
    }
    stats->power_sum += (double)lanes_sum(sum);
    stats->max_power = bm > stats->max_power ? bm : stats->max_power;
    stats->max_amplitude = ba > stats->max_amplitude ? ba : stats->max_amplitude;
    stats->sat_count += cnt;
    stats->n_samples += n;
}
