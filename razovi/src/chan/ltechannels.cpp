// Channel models: named test channels, TDL models, explicit paths and MIMO
// correlation (TS 36.101 Annex B, TS 38.101-4 Annex B, TR 38.901 7.7.2).

#include "razovi/ltechannels.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "libcutils/alloc.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{

// One tap-delay table: n delays with the power of each tap in dB at the same index. The arrays are
// static tables that are pointed at, not owned. expand_fixed reads the delays as nanoseconds,
// expand_scaled multiplies them by the requested delay spread first, so a table only makes sense
// with the expander its model is routed to.
struct Profile {
    int n;
    const float *delay; // ns (fixed) or normalised (scaled)
    const float *db;
};

constexpr float kEpaD[] = {0, 30, 70, 90, 110, 190, 410};
constexpr float kEpaP[] = {0, -1, -2, -3, -8, -17.2f, -20.8f};
constexpr float kEvaD[] = {0, 30, 150, 310, 370, 710, 1090, 1730, 2510};
constexpr float kEvaP[] = {0, -1.5f, -1.4f, -3.6f, -0.6f, -9.1f, -7, -12, -16.9f};
constexpr float kEtuD[] = {0, 50, 120, 200, 230, 500, 1600, 2300, 5000};
constexpr float kEtuP[] = {-1, -1, -1, 0, 0, 0, -3, -5, -7};
constexpr float kMbsfnD[] = {0,     30,    150,   310,   370,   1090,  12490, 12520, 12640,
                             12800, 12860, 13580, 27490, 27520, 27640, 27800, 27860, 28580};
constexpr float kMbsfnP[] = {0,      -1.5f,  -1.4f, -3.6f, -0.6f,  -7,     -10,    -11.5f, -11.4f,
                             -13.6f, -10.6f, -17,   -20,   -21.5f, -21.4f, -23.6f, -20.6f, -27};
constexpr float kTdla30D[] = {0, 10, 15, 20, 25, 50, 65, 75, 105, 135, 150, 290};
constexpr float kTdla30P[] = {-15.5f, 0,      -5.1f, -5.1f,  -9.6f,  -8.2f,
                              -13.1f, -11.5f, -11,   -16.2f, -16.6f, -26.2f};
constexpr float kTdlb100D[] = {0, 10, 20, 30, 35, 45, 55, 120, 170, 245, 330, 480};
constexpr float kTdlb100P[] = {0,     -2.2f, -0.6f, -0.6f, -0.3f, -1.2f,
                               -5.9f, -2.2f, -0.8f, -6.3f, -7.5f, -7.1f};
constexpr float kTdlc300D[] = {0, 65, 70, 190, 195, 200, 240, 325, 520, 1045, 1510, 2595};
constexpr float kTdlc300P[] = {-6.9f, 0,     -7.7f, -2.5f, -2.4f,  -9.9f,
                               -8,    -6.6f, -7.1f, -13,   -14.2f, -16};

// From here on the delays are normalised: a delay of 0.3819 with a delay spread of 100 ns is a tap
// at 38.19 ns. The tables are not all in rising order (0.5868 comes before 0.461 here), which is
// why expand_scaled sorts its entries before merging them.
constexpr float kTdlaD[] = {0,       0.3819f, 0.4025f, 0.5868f, 0.461f,  0.5375f, 0.6708f, 0.575f,
                            0.7618f, 1.5375f, 1.8978f, 2.2242f, 2.1718f, 2.4942f, 2.5119f, 3.0582f,
                            4.081f,  4.4579f, 4.5695f, 4.7966f, 5.0066f, 5.3043f, 9.6586f};
constexpr float kTdlaP[] = {-13.4f, 0,      -2.2f,  -4,     -6,     -8.2f,  -9.9f,  -10.5f,
                            -7.5f,  -15.9f, -6.6f,  -16.7f, -12.4f, -15.2f, -10.8f, -11.3f,
                            -12.7f, -16.2f, -18.3f, -18.9f, -16.6f, -19.9f, -29.7f};
constexpr float kTdlbD[] = {0,       0.1072f, 0.2155f, 0.2095f, 0.287f,  0.2986f, 0.3752f, 0.5055f,
                            0.3681f, 0.3697f, 0.57f,   0.5283f, 1.1021f, 1.2756f, 1.5474f, 1.7842f,
                            2.0169f, 2.8294f, 3.0219f, 3.6187f, 4.1067f, 4.279f,  4.7834f};
constexpr float kTdlbP[] = {0,     -2.2f,  -4,    -3.2f,  -9.8f,  -1.2f, -3.4f, -5.2f,
                            -7.6f, -3,     -8.9f, -9,     -4.8f,  -5.7f, -7.5f, -1.9f,
                            -7.6f, -12.2f, -9.8f, -11.4f, -14.9f, -9.2f, -11.3f};
constexpr float kTdlcD[] = {0,       0.2099f, 0.2219f, 0.2329f, 0.2176f, 0.6366f, 0.6448f, 0.656f,
                            0.6584f, 0.7935f, 0.8213f, 0.9336f, 1.2285f, 1.3083f, 2.1704f, 2.7105f,
                            4.2589f, 4.6003f, 5.4902f, 5.6077f, 6.3065f, 6.6374f, 7.0427f, 8.6523f};
constexpr float kTdlcP[] = {-4.4f,  -1.2f,  -3.5f,  -5.2f,  -2.5f, 0,      -2.2f,  -3.9f,
                            -7.4f,  -7.1f,  -10.7f, -11.1f, -5.1f, -6.8f,  -8.7f,  -13.2f,
                            -13.9f, -13.9f, -15.8f, -17.1f, -16,   -15.7f, -21.6f, -22.8f};
// In this table and the next the first entry is the line-of-sight tap. expand_scaled takes its
// power from db[0] and leaves it out of the Rayleigh taps, so it must stay at index 0.
constexpr float kTdldD[] = {0,      0,      0.035f, 0.612f, 1.363f, 1.405f, 1.804f,
                            2.596f, 1.775f, 4.042f, 7.937f, 9.424f, 9.708f, 12.525f};
constexpr float kTdldP[] = {-0.2f,  -13.5f, -18.8f, -21,    -22.8f, -17.9f, -20.1f,
                            -21.9f, -22.9f, -27.8f, -23.6f, -24.8f, -30,    -27.7f};
constexpr float kTdleD[] = {0,       0,       0.5133f, 0.544f,  0.563f,  0.544f,   0.7112f, 1.9092f,
                            1.9293f, 1.9589f, 2.6426f, 3.7136f, 5.4524f, 12.0034f, 20.6519f};
constexpr float kTdleP[] = {-0.03f, -22.03f, -15.8f, -18.1f, -19.8f, -22.9f, -22.4f, -18.6f,
                            -20.8f, -22.6f,  -22.3f, -25.6f, -20.2f, -29.8f, -29.2f};

// The length comes from sizeof on the delay array, so the arguments must be the arrays themselves;
// a pointer would give a wrong count.
#define PROFILE(d, p)                         \
    Profile                                   \
    {                                         \
        (int)(sizeof(d) / sizeof(d[0])), d, p \
    }
// PROFILE counts the delays only. A power table of another length would pair taps wrongly or be
// read past its end, so a new profile needs its own line here.
static_assert(sizeof(kEpaD) == sizeof(kEpaP) && sizeof(kEvaD) == sizeof(kEvaP) &&
              sizeof(kEtuD) == sizeof(kEtuP) && sizeof(kMbsfnD) == sizeof(kMbsfnP) &&
              sizeof(kTdla30D) == sizeof(kTdla30P) && sizeof(kTdlb100D) == sizeof(kTdlb100P) &&
              sizeof(kTdlc300D) == sizeof(kTdlc300P) && sizeof(kTdlaD) == sizeof(kTdlaP) &&
              sizeof(kTdlbD) == sizeof(kTdlbP) && sizeof(kTdlcD) == sizeof(kTdlcP) &&
              sizeof(kTdldD) == sizeof(kTdldP) && sizeof(kTdleD) == sizeof(kTdleP));

// Indexed by the model number, so the order must follow the CHAN_MODEL_* values and the numbers
// given to the type names in chan_paths_parse_checked. The first and last entries, AWGN and
// static, have no taps: they are built directly as one constant path.
const Profile kProfiles[CHAN_MODEL_COUNT] = {
        Profile{0, nullptr, nullptr},  PROFILE(kEpaD, kEpaP),         PROFILE(kEvaD, kEvaP),
        PROFILE(kEtuD, kEtuP),         PROFILE(kMbsfnD, kMbsfnP),     PROFILE(kTdla30D, kTdla30P),
        PROFILE(kTdlb100D, kTdlb100P), PROFILE(kTdlc300D, kTdlc300P), PROFILE(kTdlaD, kTdlaP),
        PROFILE(kTdlbD, kTdlbP),       PROFILE(kTdlcD, kTdlcP),       PROFILE(kTdldD, kTdldP),
        PROFILE(kTdleD, kTdleP),       Profile{0, nullptr, nullptr},
};

// Static matrices: sign rows as strings of '+' and '-'.
const char *const kStatic2[4][8] = {
        {"+", "+"},
        {"++", "+-"},
        {"++++", "++--"},
        {"++++++++", "++++----"},
};
// The first index selects 1, 2, 4 or 8 transmit antennas, the second is the receive antenna, and
// the character position is the transmit antenna. The signs carry no phase: static_matrix makes
// the second half of the columns imaginary.
const char *const kStatic4[4][8] = {
        {"+", "+", "+", "+"},
        {"++", "+-", "++", "+-"},
        {"++++", "++--", "+-+-", "+--+"},
        {"++++++++", "++++----", "++--++--", "++----++"},
};
const char *const kStatic8[4][8] = {
        {"+", "+", "+", "+", "+", "+", "+", "+"},
        {"++", "+-", "++", "+-", "-+", "--", "-+", "--"},
        {"++++", "++--", "+++-", "++-+", "+-++", "+---", "+-+-", "+--+"},
        {"++++++++", "++++----", "++--++--", "++----++", "+-+-+-+-", "+-+--+-+", "+--++--+",
         "+--+-++-"},
};

// The elements start at zero, and callers rely on it: gen_mimo_correlation_matrix fills in only
// the real parts, and the AWGN matrix only its ones.
CFloat *
cf_alloc(size_t n)
{
    return (CFloat *)tvk_mallocz(n * sizeof(CFloat));
}

// Exponential correlation matrix E(n, a) of TS 36.101 B.2.3.
void
exp_corr(double *e, int n, double a)
{
    // Each element is a raised to a power that grows with the antenna distance d, from 0 on the
    // diagonal to 1 between the outermost antennas. For n = 4 the exponents are 1/9, 4/9 and 1,
    // the squares of d / 3; other sizes above 2 use d / (n - 1). With n = 1 only d = 0 occurs, so
    // that division is never reached with a zero divisor.
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            int d = i > j ? i - j : j - i;
            double ex;
            if (d == 0)
                ex = 0;
            else if (n == 2)
                ex = 1;
            else if (n == 4)
                ex = d == 1 ? 1.0 / 9 : d == 2 ? 4.0 / 9 : 1;
            else
                ex = (double)d / (n - 1);
            e[i * n + j] = pow(a, ex);
        }
    }
}

// c (na*nb square) = a (na square) (x) b (nb square).
void
kron(double *c, const double *a, int na, const double *b, int nb)
{
    int n = na * nb;
    // Index i * nb + k puts a in the outer position and b in the inner one. With a for transmit
    // and b for receive, link (tx, rx) is therefore row tx * n_rx + rx, the order the permutation
    // in corr_matrix also produces.
    for (int i = 0; i < na; i++)
        for (int j = 0; j < na; j++)
            for (int k = 0; k < nb; k++)
                for (int l = 0; l < nb; l++)
                    c[(i * nb + k) * n + j * nb + l] = a[i * na + j] * b[k * nb + l];
}

double
round4(double x)
{
    return round(x * 1e4) / 1e4;
}

// Real correlation matrix of a kind, not rounded, not regularised; *a_out
// the regularisation of steps 2-3. Null for an undefined antenna set.
double *
corr_matrix(int n_tx, int n_rx, int kind, double *a_out)
{
    int n = n_tx * n_rx;
    *a_out = 0;
    // The limit of 16 antennas per side also protects the fixed work arrays below: et and er hold
    // 16 x 16 values, tmp holds (2 * 16) squared = 1024.
    if (n < 1 || n_tx > 16 || n_rx > 16)
        return nullptr;
    double *r = (double *)tvk_mallocz(sizeof(double) * n * n);
    if (kind == MIMO_CORR_LOW) {
        for (int i = 0; i < n; i++)
            r[i * n + i] = 1;
        return r;
    }
    if (kind == MIMO_CORR_MEDIUM || kind == MIMO_CORR_HIGH) {
        double et[256], er[256];
        exp_corr(et, n_tx, kind == MIMO_CORR_MEDIUM ? 0.3 : 0.9);
        exp_corr(er, n_rx, 0.9);
        kron(r, et, n_tx, er, n_rx);
        // These three cases get a small diagonal load, which is only reported through a_out.
        // gen_mimo_correlation_cross_pol applies it before factoring; gen_mimo_correlation_matrix
        // ignores it.
        if (kind == MIMO_CORR_MEDIUM && n_tx == 4 && n_rx == 4)
            *a_out = 0.00012;
        if (kind == MIMO_CORR_HIGH && n_tx == 4 && n_rx == 2)
            *a_out = 0.0001;
        if (kind == MIMO_CORR_HIGH && n_tx == 4 && n_rx == 4)
            *a_out = 0.00012;
        return r;
    }
    if (kind != MIMO_CORR_CROSS_POL_MEDIUM && kind != MIMO_CORR_CROSS_POL_HIGH) {
        tvk_free(r);
        return nullptr;
    }
    double alpha = kind == MIMO_CORR_CROSS_POL_MEDIUM ? 0.3 : 0.9;
    double beta = kind == MIMO_CORR_CROSS_POL_MEDIUM ? 0.6 : 0.9;
    double gamma = kind == MIMO_CORR_CROSS_POL_MEDIUM ? 0.2 : 0.3;
    // The cross-polarised construction works on antenna pairs, so the receive count must be even
    // and the transmit count even or one. The null result becomes the error message in
    // mimo_correlation_parse_checked.
    if ((n_rx & 1) || (n_tx != 1 && (n_tx & 1))) {
        tvk_free(r);
        return nullptr;
    }
    double eb[64], ea[64], g[16], tmp[1024];
    exp_corr(eb, n_rx / 2, beta);
    if (n_tx == 1) {
        double g2[4] = {1, -gamma, -gamma, 1};
        kron(r, g2, 2, eb, n_rx / 2);
        return r; // the permutation is the identity for one transmit antenna
    }
    float gf[16];
    gen_polarization_correlation_matrix((float)gamma, n_tx, n_rx, gf);
    for (int i = 0; i < 16; i++)
        g[i] = gf[i];
    // gamma was read as a float: take the exact value back
    for (int i = 0; i < 16; i++)
        if (g[i] != 0 && g[i] != 1)
            g[i] = g[i] < 0 ? -gamma : gamma;
    // The full matrix is built as transmit correlation (x) polarisation (x) receive correlation.
    // Its side is (n_tx / 2) * 4 * (n_rx / 2) = n_tx * n_rx, so it has the size of the result but
    // its transmit antennas are in another order, which the permutation below undoes.
    exp_corr(ea, n_tx / 2, alpha);
    kron(tmp, ea, n_tx / 2, g, 4);
    double *full = (double *)tvk_mallocz(sizeof(double) * n * n);
    kron(full, tmp, 2 * n_tx, eb, n_rx / 2);
    // Permutation: link (k, r) of the result is row p = r + n_rx * k'.
    int h = (n_tx + 1) / 2;
    int perm[256];
    // Transmit antennas of the first half take the even blocks and those of the second half the
    // odd ones. With n_tx = 4, h is 2 and k = 0, 1, 2, 3 reads blocks 0, 2, 1, 3; the receive
    // index stays in place within its block.
    for (int k = 0; k < n_tx; k++)
        for (int rr = 0; rr < n_rx; rr++)
            perm[rr + n_rx * k] = rr + n_rx * (k < h ? 2 * k : 2 * (k - h) + 1);
    for (int x = 0; x < n; x++)
        for (int y = 0; y < n; y++)
            r[x * n + y] = full[perm[x] * n + perm[y]];
    tvk_free(full);
    return r;
}

// Factors R = L * L^H column by column, with L lower triangular. Only the diagonal and the
// elements below it are read, and the imaginary part of the diagonal is ignored; im may be null
// for a real matrix. Returns 0, or -1 when R is not positive definite, in which case l is left
// unwritten.
int
cholesky_d(CFloat *l, const double *re, const double *im, int n)
{
    // Double accumulation; result in single precision.
    double *lr = (double *)tvk_mallocz(sizeof(double) * n * n);
    double *li = (double *)tvk_mallocz(sizeof(double) * n * n);
    int ret = 0;
    for (int j = 0; j < n && ret == 0; j++) {
        double p = re[j * n + j];
        for (int k = 0; k < j; k++)
            p -= lr[j * n + k] * lr[j * n + k] + li[j * n + k] * li[j * n + k];
        // Written as a negated comparison so that a NaN pivot fails too, as well as a zero or
        // negative one; otherwise the square root and the divisions by s would spread NaN or
        // infinity through the factor.
        if (!(p > 0)) {
            ret = -1;
            break;
        }
        double s = sqrt(p);
        lr[j * n + j] = s;
        for (int i = j + 1; i < n; i++) {
            double ar = re[i * n + j], ai = im ? im[i * n + j] : 0;
            for (int k = 0; k < j; k++) {
                // L[i][k] * conj(L[j][k])
                ar -= lr[i * n + k] * lr[j * n + k] + li[i * n + k] * li[j * n + k];
                ai -= li[i * n + k] * lr[j * n + k] - lr[i * n + k] * li[j * n + k];
            }
            lr[i * n + j] = ar / s;
            li[i * n + j] = ai / s;
        }
    }
    if (ret == 0) {
        // The whole square is copied. The elements above the diagonal were never assigned and
        // carry the zeros of the allocation.
        for (int i = 0; i < n * n; i++) {
            l[i].re = (float)lr[i];
            l[i].im = (float)li[i];
        }
    }
    tvk_free(lr);
    tvk_free(li);
    return ret;
}

// fast_log2 chord table.
struct Log2Table {
    float a[16], b[16];
    Log2Table()
    {
        // Each of the 16 equal pieces of [1, 2) gets the straight line a * x + b through log2 at
        // its two ends. The result is exact, up to rounding, at multiples of 1/16 and slightly low
        // in between. For k = 0 the intercept is the negated slope, so log2(1) comes out as 0.
        for (int k = 0; k < 16; k++) {
            double x0 = 1 + k / 16.0, x1 = 1 + (k + 1) / 16.0;
            double av = 16 * (log2(x1) - log2(x0));
            a[k] = (float)av;
            b[k] = (float)(log2(x0) - av * x0);
        }
    }
};

// Rounds a linear power to a tenth of a dB and returns it as linear power: 0.5 is -3.0103 dB,
// becomes -3.0 dB and returns 0.5012. It goes through fast_log2, so the chord error can tip a
// value near a rounding boundary into the neighbouring tenth.
double
db_round1(double p)
{
    double db = 3.0103 * fast_log2((float)p);
    db = round(db * 10) / 10;
    return pow(10, db / 10);
}

// Indexed by the type of a path in dump_paths, so the order must match the values of
// CHAN_PATH_CONSTANT, CHAN_PATH_RAYLEIGH and CHAN_PATH_RAYLEIGH_GAUSS.
const char *const kPathTypeNames[] = {"constant", "rayleigh", "rayleigh_gauss"};

// Realised maximum Doppler (Hz) of a time-domain classical path: its
// generator runs a filter at 0.2 of its own rate and interpolates by an
// integer factor.
double
realised_doppler(const ChanPath *p, int rate, int frequency_domain)
{
    double f = (double)p->doppler * rate;
    if (frequency_domain || p->type != CHAN_PATH_RAYLEIGH)
        return f;
    // Outside this range no interpolation factor is derived and the requested value is reported.
    // The lower bound also keeps a zero Doppler out of the division below.
    if (p->doppler > 0.2f || p->doppler < 2e-10f)
        return f;
    long long m = llround(0.2 / (double)p->doppler);
    if (m < 1)
        m = 1;
    // Factors above 2 are rounded down to an even number, which can raise the Doppler visibly. At
    // a rate of 1 MHz a request of 40 kHz gives 0.2 / 0.04 = 5, then m = 4, and 50 kHz is
    // reported.
    if (m > 2)
        m = 2 * (m / 2);
    return 0.2 * rate / (double)m;
}

void
dump_paths(const ChanPath *paths, int n, int rate, int frequency_domain)
{
    printf("           (ns)   (dB)                   (Hz)\n");
    printf("%4s %10s %6s %15s %6s\n", "PATH", "DELAY", "POWER", "TYPE", "FREQ");
    for (int i = 0; i < n; i++) {
        const ChanPath *p = &paths[i];
        // The gain is an amplitude, hence 20 * log10, formed as 20 * 0.30103 * log2. A zero gain
        // has no logarithm and is printed as -999.9.
        double db = p->gain > 0 ? 20 * 0.30103 * fast_log2(p->gain) : -999.9;
        printf("%4d %10.1f %6.1f", i, (double)p->delay / rate * 1e9, db);
        double f = p->type == CHAN_PATH_CONSTANT ? (double)p->freq_shift * rate
                                                 : realised_doppler(p, rate, frequency_domain);
        printf(" %15s %6.0f\n", kPathTypeNames[p->type], f);
    }
}

// Duplicates an n x n matrix. Each fading path must own its correlation, because chan_paths_free
// releases one per path and the parser frees the common original at the end.
CFloat *
corr_copy(const CFloat *c, int n)
{
    CFloat *r = cf_alloc((size_t)n * n);
    memcpy(r, c, sizeof(CFloat) * n * n);
    return r;
}

struct Entry {
    double delay; // ns
    double p;
};

// Orders the entries by rising delay. Equal delays keep their relative order, which decides which
// of two equally weak entries expand_scaled picks first.
void
sort_entries(Entry *e, int n)
{
    for (int i = 1; i < n; i++) { // stable insertion sort
        Entry x = e[i];
        int j = i - 1;
        while (j >= 0 && e[j].delay > x.delay) {
            e[j + 1] = e[j];
            j--;
        }
        e[j + 1] = x;
    }
}

// Merge of step 4: taps (quantised delay, power) from sorted entries.
int
merge_quantised(const Entry *e, int n, double q, Entry *taps)
{
    int nt = 0;
    for (int i = 0; i < n; i++) {
        double qd = round(e[i].delay / q) * q;
        // Comparing with the last tap alone is enough because the entries are sorted. Exact
        // equality of doubles is sound here, as both sides are a whole number times the same q.
        // With q = 5, delays of 9 and 11 ns both become 10 ns and their powers add.
        if (nt > 0 && taps[nt - 1].delay == qd) {
            taps[nt - 1].p += e[i].p;
        } else {
            taps[nt].delay = qd;
            taps[nt].p = e[i].p;
            nt++;
        }
    }
    return nt;
}

// Builds the paths of a delay-spread model: scales and sorts the taps, joins them until few enough
// distinct delays remain, then writes the paths with a total squared gain of one. For TDLD and
// TDLE a constant line-of-sight path comes first and is not counted in the tap limit, so at most
// 13 paths are written. Returns the number of paths.
int
expand_scaled(ChanPath *paths, int model, int n_tx, int n_rx, int rate, double offset,
              int max_paths, double fd, double ds, const CFloat *corr)
{
    const Profile &pr = kProfiles[model];
    // The delay grid in ns is one sample, but never finer than 5 ns: about 32.55 ns at 30.72 MHz,
    // and 5 ns rather than 4.07 ns at 245.76 MHz.
    double q = 1e9 / rate;
    if (q < 5)
        q = 5;
    // The limit is forced into 2 to 12 whatever the caller asks for. The lower bound of 2 also
    // means a reduction round always starts with at least three entries, so the weakest one has a
    // neighbour to join.
    int m = max_paths < 2 ? 2 : max_paths > 12 ? 12 : max_paths;
    int first = 0, np = 0;
    int los = model == CHAN_MODEL_TDLD || model == CHAN_MODEL_TDLE;
    double k_db = 0;
    if (los) {
        k_db = pr.db[0];
        first = 1;
    }
    Entry e[32], taps[32];
    int n = 0;
    for (int i = first; i < pr.n; i++) {
        e[n].delay = (double)pr.delay[i] * ds + offset;
        e[n].p = pow(10, pr.db[i] / 10.0);
        n++;
    }
    sort_entries(e, n);
    int nt;
    // Each round counts the taps left after quantising and, if there are too many, merges the
    // weakest entry into a neighbour. Powers are added, so the total is kept. The merging works on
    // the entries, not on the quantised taps, which are recomputed from scratch every time.
    for (;;) {
        nt = merge_quantised(e, n, q, taps);
        if (nt <= m || n <= 1)
            break;
        int w = 0;
        for (int i = 1; i < n; i++)
            if (e[i].p < e[w].p)
                w = i;
        int u, del;
        // When the weakest entry is the first or the last, it absorbs its neighbour instead of
        // vanishing. Together with the check on u below, this keeps the first and last delays
        // fixed, so the spread of the profile does not shrink.
        if (w == 0) {
            e[0].p += e[1].p;
            del = 1;
        } else if (w == n - 1) {
            e[n - 1].p += e[n - 2].p;
            e[n - 2] = e[n - 1];
            del = n - 1;
        } else {
            double before = e[w].delay - e[w - 1].delay;
            double after = e[w + 1].delay - e[w].delay;
            // The nearer neighbour takes the power; at equal distance it is the later one.
            u = after > before ? w - 1 : w + 1;
            e[u].p += e[w].p;
            if (u != 0 && u != n - 1) {
                double mid = (e[w].delay + e[u].delay) / 2 / q;
                // The surviving entry moves to the midpoint, rounded on the grid towards the
                // neighbour that took the power. With q = 5, a weak entry at 12 ns joining one at
                // 25 ns gives 18.5 / 5 = 3.7, rounded up to 4, so 20 ns.
                e[u].delay = (u > w ? ceil(mid) : floor(mid)) * q;
            }
            del = w;
        }
        for (int i = del; i < n - 1; i++)
            e[i] = e[i + 1];
        n--;
        // Rounding the midpoint can carry an entry past its neighbour, and merge_quantised needs
        // sorted input.
        sort_entries(e, n);
    }
    if (los) {
        ChanPath *p = &paths[np++];
        p->type = CHAN_PATH_CONSTANT;
        p->delay = 0;
        // The matrix has n_tx entries of unit magnitude per receive antenna; dividing by
        // sqrt(n_tx) gives each receive row the power of the tap itself.
        p->gain = (float)(pow(10, k_db / 20) / sqrt((double)n_tx));
        p->freq_shift = (float)(0.7 * fd / rate);
        p->matrix = cf_alloc((size_t)n_tx * n_rx);
        los_channel_matrix(p->matrix, n_rx, n_tx);
    }
    for (int i = 0; i < nt; i++) {
        ChanPath *p = &paths[np++];
        p->type = CHAN_PATH_RAYLEIGH;
        p->delay = (int32_t)llround(rate * taps[i].delay / 1e9);
        p->gain = (float)sqrt(db_round1(taps[i].p));
        p->doppler = (float)(fd / rate);
        p->correlation = corr_copy(corr, n_tx * n_rx);
    }
    // Rounding the powers to tenths of a dB and the antenna factor leave the total away from one,
    // so the amplitudes are rescaled last, over all paths including the line of sight.
    double s = 0;
    for (int i = 0; i < np; i++)
        s += (double)paths[i].gain * paths[i].gain;
    for (int i = 0; i < np; i++)
        paths[i].gain = (float)(paths[i].gain / sqrt(s));
    return np;
}

// Builds the paths of a model with delays in ns. Delays are rounded to samples straight away, and
// taps that land on the same sample add their powers. EVA at 1.92 MHz, one sample being 520.8 ns,
// shrinks from nine taps to five, at samples 0, 1, 2, 3 and 5. Returns the number of paths.
int
expand_fixed(ChanPath *paths, int model, int n_tx, int n_rx, int rate, double offset, int max_paths,
             double fd, const CFloat *corr)
{
    const Profile &pr = kProfiles[model];
    int64_t d[32];
    double p[32];
    int n = 0;
    for (int i = 0; i < pr.n; i++) {
        int64_t di = llround((offset + pr.delay[i]) * 1e-9 * rate);
        double pi = pow(10, pr.db[i] / 10.0);
        int j;
        for (j = 0; j < n; j++)
            if (d[j] == di)
                break;
        if (j < n) {
            p[j] += pi;
        } else {
            d[n] = di;
            p[n] = pi;
            n++;
        }
    }
    // The weakest tap is dropped with its power, unlike in expand_scaled, where it is merged into
    // a neighbour. The sum below is taken afterwards, so the remaining taps still share a total
    // power of one.
    while (n > max_paths) {
        int w = 0;
        for (int i = 1; i < n; i++)
            if (p[i] < p[w])
                w = i;
        for (int i = w; i < n - 1; i++) {
            d[i] = d[i + 1];
            p[i] = p[i + 1];
        }
        n--;
    }
    double s = 0;
    for (int i = 0; i < n; i++)
        s += p[i];
    for (int i = 0; i < n; i++) {
        ChanPath *c = &paths[i];
        c->type = CHAN_PATH_RAYLEIGH;
        c->delay = (int32_t)d[i];
        c->gain = (float)sqrt(p[i] / s);
        c->doppler = (float)(fd / rate);
        c->correlation = corr_copy(corr, n_tx * n_rx);
    }
    return n;
}

// Fills m row by row, one row per receive antenna. Antenna counts without a sign table, a single
// receive antenna among them, fall back to los_channel_matrix. The first half of the columns is
// real, the second imaginary: 2 x 2 gives the rows (1, i) and (1, -i).
void
static_matrix(CFloat *m, int n_rx, int n_tx)
{
    int ri = n_rx == 2 ? 0 : n_rx == 4 ? 1 : n_rx == 8 ? 2 : -1;
    int ti = n_tx == 1 ? 0 : n_tx == 2 ? 1 : n_tx == 4 ? 2 : n_tx == 8 ? 3 : -1;
    if (ri < 0 || ti < 0) {
        los_channel_matrix(m, n_rx, n_tx);
        return;
    }
    const char *const *rows = ri == 0 ? kStatic2[ti] : ri == 1 ? kStatic4[ti] : kStatic8[ti];
    int h = (n_tx + 1) / 2;
    for (int i = 0; i < n_rx; i++) {
        for (int j = 0; j < n_tx; j++) {
            float s = rows[i][j] == '-' ? -1.0f : 1.0f;
            m[i * n_tx + j] = j < h ? CFloat{s, 0} : CFloat{0, s};
        }
    }
}

// Reads one explicit path; -1 on error (recorded).
int
parse_path(ChanPath *p, const JSONValue *o, int n_tx, int n_rx, int rate, int frequency_domain,
           const CFloat *top_corr)
{
    int type;
    if (json_get_enum(o, &type, "type", "constant", CHAN_PATH_CONSTANT, "rayleigh",
                      CHAN_PATH_RAYLEIGH, "rayleigh_gauss", CHAN_PATH_RAYLEIGH_GAUSS, NULL) < 0)
        return -1;
    double delay, gain;
    if (json_get_double(o, "delay", &delay) < 0 || json_get_double(o, "gain", &gain) < 0)
        return -1;
    double d = round(delay * 1e-9 * rate);
    // A negative delay is accepted in the frequency domain only.
    if (!frequency_domain && d < 0) {
        json_error(json_object_get(o, "delay"), "invalid delay");
        return -1;
    }
    // The negated comparison rejects NaN as well as values too large for the 32-bit delay.
    if (!(fabs(d) < 2147483647.0)) {
        json_error(json_object_get(o, "delay"), "invalid delay");
        return -1;
    }
    p->delay = (int32_t)d;
    // The gain is given in dB and stored as an amplitude: -20 dB becomes 0.1. Gains of explicit
    // paths are not normalised to a total of one.
    p->gain = (float)pow(10, gain / 20);
    if (type == CHAN_PATH_CONSTANT) {
        JSONValue *mv = json_get_field(o, "channel_matrix");
        if (!mv)
            return -1;
        double fs;
        if (json_get_double_opt(o, "freq_shift", 0, &fs) < 0)
            return -1;
        // Room for 16 x 16 antennas, the limit the caller has already checked. Parsing into a
        // local array means a malformed matrix leaves nothing allocated in the path.
        JSONComplex tmp[256];
        if (json_get_complex_matrix(mv, tmp, n_tx, n_rx, n_tx) < 0)
            return -1;
        p->matrix = cf_alloc((size_t)n_tx * n_rx);
        for (int i = 0; i < n_tx * n_rx; i++)
            p->matrix[i] = CFloat{tmp[i].re, tmp[i].im};
        p->freq_shift = (float)(fs / rate);
        p->type = type; // set last: chan_paths_free reads the type
        return 0;
    }
    if (type == CHAN_PATH_RAYLEIGH_GAUSS && frequency_domain) {
        json_error(json_object_get(o, "type"),
                   "rayleigh_gauss path is not supported in the frequency based channel simulator");
        return -1;
    }
    double fd;
    if (json_get_double(o, "freq_doppler", &fd) < 0)
        return -1;
    JSONValue *cv = json_object_get(o, "mimo_correlation");
    // The path's own correlation takes precedence over the one given for the whole channel. Either
    // way c is a new matrix owned by the path, holding the Cholesky factor rather than the
    // correlation itself.
    CFloat *c =
            cv ? mimo_correlation_parse_checked(cv, n_tx, n_rx) : corr_copy(top_corr, n_tx * n_rx);
    if (!c)
        return -1;
    p->doppler = (float)(fd / rate);
    p->correlation = c;
    p->type = type;
    return 0;
}

} // namespace

extern "C" {

// Approximate log2 from the bits of the float: the exponent plus a chord over the mantissa. For x
// = 12 the exponent is 3, the mantissa 1.5 and its top four bits select k = 8, giving 3 + 0.585.
// The sign bit is ignored, and zero returns -127 instead of minus infinity, so callers that care
// must test for it first.
float
fast_log2(float x)
{
    static const Log2Table t;
    uint32_t u;
    memcpy(&u, &x, 4);
    int e = (int)((u >> 23) & 0xff) - 127;
    int k = (int)((u >> 19) & 15);
    uint32_t mu = (u & 0x7fffff) | 0x3f800000;
    float m;
    memcpy(&m, &mu, 4);
    return (float)e + (m * t.a[k] + t.b[k]);
}

// Fills m with entries of unit magnitude. The first half of the columns has real signs from the
// parity of the bits shared by i / 2 and j. The second half repeats them, times i, negated on odd
// receive antennas. For 4 transmit antennas, row 3 is 1, -1, -i, i.
void
los_channel_matrix(CFloat *m, int n_rx, int n_tx)
{
    int h = (n_tx + 1) / 2;
    for (int i = 0; i < n_rx; i++) {
        for (int j = 0; j < n_tx; j++) {
            if (j < h) {
                int p = __builtin_popcount((unsigned)((i >> 1) & j));
                m[i * n_tx + j] = CFloat{(p & 1) ? -1.0f : 1.0f, 0};
            } else {
                // Reads back a column of the first half, so the columns of a row must be filled
                // from left to right.
                float v = m[i * n_tx + j - h].re;
                float w = (i & 1) ? -1.0f : 1.0f;
                m[i * n_tx + j] = CFloat{0, v * w};
            }
        }
    }
}

// Writes a 4 x 4 matrix with ones on the diagonal and gamma coupling the indices in two pairs,
// once negative and once positive. With fewer transmit than receive antennas the pairs are (0, 1)
// and (2, 3), otherwise (0, 2) and (1, 3).
void
gen_polarization_correlation_matrix(float gamma, int n_tx, int n_rx, float out[16])
{
    memset(out, 0, sizeof(float) * 16);
    for (int i = 0; i < 4; i++)
        out[i * 4 + i] = 1;
    if (n_tx < n_rx) {
        out[0 * 4 + 1] = out[1 * 4 + 0] = -gamma;
        out[2 * 4 + 3] = out[3 * 4 + 2] = gamma;
    } else {
        out[0 * 4 + 2] = out[2 * 4 + 0] = -gamma;
        out[1 * 4 + 3] = out[3 * 4 + 1] = gamma;
    }
}

// Single-precision entry to cholesky_d: the input is widened to double so that the accumulation
// loses less on nearly singular matrices. Returns -1 with l unwritten if r is not positive
// definite.
int
chan_cholesky(CFloat *l, const CFloat *r, int n)
{
    double *re = (double *)tvk_malloc(sizeof(double) * n * n);
    double *im = (double *)tvk_malloc(sizeof(double) * n * n);
    for (int i = 0; i < n * n; i++) {
        re[i] = r[i].re;
        im[i] = r[i].im;
    }
    int ret = cholesky_d(l, re, im, n);
    tvk_free(re);
    tvk_free(im);
    return ret;
}

// Returns the correlation matrix itself, neither factored, rounded nor diagonally loaded; null for
// an undefined antenna set. The caller frees it.
CFloat *
gen_mimo_correlation_matrix(int n_tx, int n_rx, int kind)
{
    double a;
    double *r = corr_matrix(n_tx, n_rx, kind, &a);
    if (!r)
        return nullptr;
    int n = n_tx * n_rx;
    CFloat *c = cf_alloc((size_t)n * n);
    for (int i = 0; i < n * n; i++)
        c[i].re = (float)r[i];
    tvk_free(r);
    return c;
}

// Returns the Cholesky factor, not the matrix, and does so for every kind, the uniform ones
// included. Null for an undefined antenna set; the caller frees the result.
CFloat *
gen_mimo_correlation_cross_pol(int n_tx, int n_rx, int kind)
{
    double a;
    double *r0 = corr_matrix(n_tx, n_rx, kind, &a);
    if (!r0)
        return nullptr;
    int n = n_tx * n_rx;
    CFloat *l = cf_alloc((size_t)n * n);
    double *r = (double *)tvk_malloc(sizeof(double) * n * n);
    double b = a;
    // The first attempt uses the load set by corr_matrix and rounds to four decimals. Rounding can
    // cost positive definiteness, so later attempts work unrounded from r0 with a load of 0.0001,
    // 0.0002 and so on until the factorisation succeeds. Dividing by 1 + b brings the diagonal
    // back to one.
    for (int attempt = 0;; attempt++) {
        for (int i = 0; i < n * n; i++)
            r[i] = r0[i];
        if (b != 0)
            for (int i = 0; i < n; i++)
                r[i * n + i] += b;
        for (int i = 0; i < n * n; i++)
            r[i] = attempt == 0 ? round4(r[i] / (1 + b)) : r[i] / (1 + b);
        if (cholesky_d(l, r, nullptr, n) == 0)
            break;
        b = 0.0001 * (attempt + 1);
    }
    tvk_free(r);
    tvk_free(r0);
    return l;
}

// Accepts nothing, a matrix or a kind name, and returns a newly allocated Cholesky factor that the
// caller frees. A null v means low correlation, whose factor is the identity. Null is returned on
// any error.
CFloat *
mimo_correlation_parse_checked(const JSONValue *v, int n_tx, int n_rx)
{
    int n = n_tx * n_rx;
    if (n < 1 || n_tx > 16 || n_rx > 16) {
        json_error(v, "unsupported antenna count");
        return nullptr;
    }
    if (!v)
        return gen_mimo_correlation_cross_pol(n_tx, n_rx, MIMO_CORR_LOW);
    if (json_get_type(v) == JSON_TYPE_ARRAY) {
        JSONComplex *m = (JSONComplex *)tvk_malloc(sizeof(JSONComplex) * n * n);
        if (json_get_complex_matrix(v, m, n, n, n) < 0) {
            tvk_free(m);
            return nullptr;
        }
        double *re = (double *)tvk_malloc(sizeof(double) * n * n);
        double *im = (double *)tvk_malloc(sizeof(double) * n * n);
        for (int i = 0; i < n * n; i++) {
            re[i] = m[i].re;
            im[i] = m[i].im;
        }
        tvk_free(m);
        CFloat *l = cf_alloc((size_t)n * n);
        int ret = cholesky_d(l, re, im, n);
        tvk_free(re);
        tvk_free(im);
        if (ret < 0) {
            tvk_free(l);
            json_error(v, "The correlation matrix must be Hermitian positive");
            return nullptr;
        }
        return l;
    }
    int kind;
    if (json_get_enum_value(v, &kind, "low", MIMO_CORR_LOW, "medium", MIMO_CORR_MEDIUM, "high",
                            MIMO_CORR_HIGH, "cross_pol_medium", MIMO_CORR_CROSS_POL_MEDIUM,
                            "cross_pol_high", MIMO_CORR_CROSS_POL_HIGH, NULL) < 0)
        return nullptr;
    CFloat *l = gen_mimo_correlation_cross_pol(n_tx, n_rx, kind);
    if (!l)
        json_error(v, "cross-polarised correlation needs an even number of receive antennas and "
                      "one or an even number of transmit antennas");
    return l;
}

CFloat *
mimo_correlation_parse(const JSONValue *v, int n_tx, int n_rx)
{
    CFloat *l = mimo_correlation_parse_checked(v, n_tx, n_rx);
    if (!l)
        json_fatal(v);
    return l;
}

// The type decides which matrix is released, so it must agree with the pointer that was set.
// Zeroed entries count as constant paths without a matrix, which lets a partly parsed array be
// passed with its full count.
void
chan_paths_free(ChanPath *paths, int count)
{
    if (!paths)
        return;
    for (int i = 0; i < count; i++) {
        if (paths[i].type == CHAN_PATH_CONSTANT)
            tvk_free(paths[i].matrix);
        else
            tvk_free(paths[i].correlation);
    }
    tvk_free(paths);
}

// Parses either an explicit list under "paths" or a named model, and returns the number of paths
// or -1. On success the caller owns *out and releases it with chan_paths_free; on failure *out is
// null.
int
chan_paths_parse_checked(ChanPath **out, const JSONValue *obj, int n_tx, int n_rx, int rate,
                         int default_max_paths, int frequency_domain)
{
    *out = nullptr;
    if (json_get_type(obj) != JSON_TYPE_OBJECT) {
        json_error(obj, "expecting an object");
        return -1;
    }
    if (n_tx < 1 || n_rx < 1 || n_tx > 16 || n_rx > 16 || rate < 1) {
        json_error(obj, "unsupported antenna count or rate");
        return -1;
    }
    int n_links = n_tx * n_rx;
    // Parsed before either form is chosen, so a bad correlation is an error even for models that
    // do not use it, such as AWGN.
    CFloat *corr =
            mimo_correlation_parse_checked(json_object_get(obj, "mimo_correlation"), n_tx, n_rx);
    if (!corr)
        return -1;
    int ret = -1;
    ChanPath *paths = nullptr;
    JSONValue *arr = json_object_get(obj, "paths");
    if (arr) {
        int n;
        if (json_get_array(obj, "paths", &arr) < 0 ||
            json_get_array_len_range(arr, 0, 4096, &n) < 0)
            goto done;
        // An empty list is valid: it returns 0 with an array that still has room for one element.
        paths = (ChanPath *)tvk_mallocz(sizeof(ChanPath) * (n ? n : 1));
        for (int i = 0; i < n; i++) {
            // A failed path stays a constant path without a matrix.
            if (parse_path(&paths[i], json_array_get(arr, i), n_tx, n_rx, rate, frequency_domain,
                           corr) < 0) {
                chan_paths_free(paths, n);
                paths = nullptr;
                goto done;
            }
        }
        ret = n;
    } else {
        int model;
        // These numbers index kProfiles and are compared with the CHAN_MODEL_* constants below, so
        // all three must change together.
        if (json_get_enum(obj, &model, "type", "awgn", 0, "epa", 1, "eva", 2, "etu", 3, "mbsfn", 4,
                          "tdla30", 5, "tdlb100", 6, "tdlc300", 7, "tdla", 8, "tdlb", 9, "tdlc", 10,
                          "tdld", 11, "tdle", 12, "static", 13, NULL) < 0)
            goto done;
        double offset, fd = 0, ds = 0;
        int max_paths, dump;
        if (json_get_double_opt(obj, "delay", 0, &offset) < 0 ||
            json_get_int_range_opt(obj, "max_paths", 1, 2147483647, default_max_paths, &max_paths) <
                    0 ||
            json_get_bool_opt(obj, "dump_paths", 0, &dump) < 0)
            goto done;
        if (model != CHAN_MODEL_AWGN && model != CHAN_MODEL_STATIC &&
            json_get_double(obj, "freq_doppler", &fd) < 0)
            goto done;
        if (model >= CHAN_MODEL_TDLA && model <= CHAN_MODEL_TDLE &&
            json_get_double(obj, "delay_spread", &ds) < 0)
            goto done;
        double d0 = round(offset * 1e-9 * rate);
        // The negated comparison also rejects NaN, and the bound keeps the cast of d0 to 32 bits
        // in range.
        if (!(fabs(d0) < 1e9) || (!frequency_domain && d0 < 0)) {
            json_error(json_object_get(obj, "delay"), "invalid delay");
            goto done;
        }
        // 32 entries cover every model: the longest fixed profile has 18 taps, and expand_scaled
        // writes at most 13 paths.
        paths = (ChanPath *)tvk_mallocz(sizeof(ChanPath) * 32);
        if (model == CHAN_MODEL_AWGN || model == CHAN_MODEL_STATIC) {
            paths[0].type = CHAN_PATH_CONSTANT;
            paths[0].delay = (int32_t)d0;
            paths[0].gain = 1;
            paths[0].freq_shift = 0;
            paths[0].matrix = cf_alloc((size_t)n_links);
            if (model == CHAN_MODEL_AWGN) {
                // Each receive antenna hears exactly one transmit antenna, taken in turn: with 4
                // receive and 2 transmit antennas they hear 0, 1, 0, 1.
                for (int i = 0; i < n_rx; i++)
                    paths[0].matrix[i * n_tx + i % n_tx] = CFloat{1, 0};
            } else {
                static_matrix(paths[0].matrix, n_rx, n_tx);
            }
            ret = 1;
        } else if (model <= CHAN_MODEL_TDLC300) {
            ret = expand_fixed(paths, model, n_tx, n_rx, rate, offset, max_paths, fd, corr);
        } else {
            ret = expand_scaled(paths, model, n_tx, n_rx, rate, offset, max_paths, fd, ds, corr);
        }
        if (dump)
            dump_paths(paths, ret, rate, frequency_domain);
    }
done:
    // Freed on success too, since the fading paths hold copies.
    tvk_free(corr);
    if (ret >= 0)
        *out = paths;
    return ret;
}

// Same as the checked form, except that a failure is passed to json_fatal.
int
chan_paths_parse(ChanPath **out, const JSONValue *obj, int n_tx, int n_rx, int rate,
                 int default_max_paths, int frequency_domain)
{
    int n = chan_paths_parse_checked(out, obj, n_tx, n_rx, rate, default_max_paths,
                                     frequency_domain);
    if (n < 0)
        json_fatal(obj);
    return n;
}

} // extern "C"
