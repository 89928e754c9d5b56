// One TTI of time samples of the transmit stream against numpy.
#include "stream_test_util.h"

namespace
{

/* ---- One TTI of time samples against numpy ---- */

// The OFDM baseband signal computed from its definition (TS 36.211 5.6 with
// the half sub-carrier shift of the uplink, TS 38.211 5.3.1), plus an
// optional long symbol of a secondary stream (its own sub-carrier spacing
// fs / Ns, a prefix of cp samples, starting at sample s0), all under the
// stream's own continuous frequency shift e^(j 2 pi f t).
const char numpy_script[] = R"PY(
import sys
try:
    import numpy as np
except ImportError:
    sys.exit(3)
# One case a line: name dir fs mu offset shift n_sc cp,cp,... [Ns,s0,cp,first,n]
for line in open(sys.argv[1]):
    a = line.split()
    name, d, fs, mu, off, fsh, nsc = a[0], a[1], float(a[2]), int(a[3]), float(a[4]), float(a[5]), int(a[6])
    cps = [int(v) for v in a[7].split(',')]
    X = np.fromfile(d + '/x.bin', dtype=np.complex64).astype(np.complex128).reshape(len(cps), nsc)
    out = np.fromfile(d + '/out.bin', dtype=np.complex64).astype(np.complex128)
    df = 15e3 * 2 ** mu
    N = int(round(fs / df))
    Ts = 1.0 / fs
    k = np.arange(nsc) - nsc // 2
    ref = []
    for l, cp in enumerate(cps):
        t = np.arange(N + cp) * Ts
        ref.append(np.exp(2j * np.pi * np.outer(t - cp * Ts, (k + off) * df)) @ X[l])
    ref = np.concatenate(ref)
    if len(a) > 8:
        Ns, s0, scp, first, n2 = [int(v) for v in a[8].split(',')]
        Xs = np.fromfile(d + '/xs.bin', dtype=np.complex64).astype(np.complex128)
        n = np.arange(s0, s0 + scp + Ns)
        ks = first + np.arange(n2)
        ref[n] += np.exp(2j * np.pi * np.outer(n - s0 - scp, ks) / Ns) @ Xs
    ref = ref * np.exp(2j * np.pi * fsh * np.arange(len(ref)) * Ts)
    if len(out) < len(ref):
        print(name, 'short', len(out), len(ref))
        continue
    err = np.max(np.abs(out[:len(ref)] - ref)) / np.sqrt(np.mean(np.abs(ref) ** 2))
    print(name, '%.9g' % err)
)PY";

struct NumpyCase {
    const char *name;
    int rate_mult, mu;
    bool ext;
    float offset;
    double shift_hz;
    int n_sc;
    int n_tti;
    int sec_mult; // secondary stream of sec_mult x fft_len (0: none)
    int sec_start, sec_cp;
    bool sec_two_users; // two modulators share the long symbol's sub-carriers
};

// Runs one case through a transmit stream and leaves its symbols and output
// in @p d. @return its line of the reference script's case list
std::string
numpy_case(const NumpyCase &c, const std::string &d)
{
    int fs = c.rate_mult * 1920000;
    Sink sink;
    LteOutputConfig oc = out_config(c.rate_mult, c.mu, fs, 1, &sink, nullptr);
    LteOutput *out = lte_output_create_async(&oc);
    EXPECT_NE(out, nullptr);
    if (!out)
        return "";
    TestMod mod, mod2;
    mod.n_sc = c.n_sc;
    mod2.n_sc = 0;
    LteOutputModDesc md{&mod, nullptr, TestMod::put, nullptr, c.offset};
    LteOutputModDesc md2{&mod2, nullptr, TestMod::put, nullptr, c.offset};
    LteOutputMod *reg = lte_output_add_mod(out, &md);
    LteOutputMod *reg2 = c.sec_two_users ? lte_output_add_mod(out, &md2) : nullptr;
    int fft_len = (c.rate_mult >> c.mu) * 128, Ns = c.sec_mult * fft_len;
    // Off the main grid on purpose: first sub-carrier -37 of the long symbol.
    const int sec_first = -37, n_sec = 139;
    if (c.sec_mult) {
        for (TestMod *m : {&mod, &mod2}) {
            m->sec_fft = Ns;
            m->sec_first = sec_first;
        }
        mod.sec_hi = c.sec_two_users ? 70 : n_sec;
        mod2.sec_lo = 70;
        mod2.sec_hi = n_sec;
        mod.sec_stream = lte_output_add_stream(reg, LTE_OST_PRACH, Ns, 1, 0);
        lte_output_add_symbol(reg, mod.sec_stream, c.sec_start, c.sec_cp, 777, 0, 0);
        if (reg2) {
            mod2.sec_stream = lte_output_add_stream(reg2, LTE_OST_PRACH, Ns, 1, 0);
            EXPECT_EQ(mod2.sec_stream, mod.sec_stream);
            lte_output_add_symbol(reg2, mod.sec_stream, c.sec_start, c.sec_cp, 777, 0, 0);
        }
    }
    std::vector<LteOutputSlot> sls;
    int64_t ts = 0;
    for (int t = 0; t < c.n_tti; t++) {
        LteOutputSlot sl = layout(c.rate_mult, c.mu, c.ext, t);
        sl.freq_shift_step = (float)(2 * M_PI * c.shift_hz / fs);
        lte_output_mod_set_subframe(reg, &sl);
        if (reg2)
            lte_output_mod_set_subframe(reg2, &sl);
        mod.tti = 3 + t;
        lte_output_set_timestamp(out, ts);
        lte_output_subframe(out);
        for (int l = 0; l < sl.n_symb; l++)
            ts += fft_len + sl.cp_len[l];
        sls.push_back(sl);
    }
    if (c.sec_mult) {
        // Built once, by each of its users, though it spans several TTIs.
        EXPECT_EQ(mod.sec_calls.load(), 1);
        EXPECT_EQ(mod2.sec_calls.load(), c.sec_two_users ? 1 : 0);
    }
    lte_output_remove_mod(reg);
    if (reg2)
        lte_output_remove_mod(reg2);
    lte_output_end(out);

    {
        std::ofstream fx(d + "/x.bin", std::ios::binary);
        for (int t = 0; t < c.n_tti; t++)
            for (int l = 0; l < sls[t].n_symb; l++)
                for (int k = 0; k < c.n_sc; k++) {
                    Cx x = qpsk(3 + t, l, 0, -c.n_sc / 2 + k);
                    fx.write(reinterpret_cast<const char *>(&x), sizeof(x));
                }
        std::ofstream fs2(d + "/xs.bin", std::ios::binary);
        for (int k = 0; k < n_sec; k++) {
            Cx x = sec_value(777, 0, k);
            fs2.write(reinterpret_cast<const char *>(&x), sizeof(x));
        }
        std::ofstream fo(d + "/out.bin", std::ios::binary);
        fo.write(reinterpret_cast<const char *>(sink.samples[0].data()),
                 (std::streamsize)(sink.samples[0].size() * sizeof(Cx)));
    }
    std::string cps;
    for (const LteOutputSlot &sl : sls)
        for (int l = 0; l < sl.n_symb; l++) {
            if (!cps.empty())
                cps.push_back(',');
            cps.append(std::to_string(sl.cp_len[l]));
        }
    std::string sec;
    if (c.sec_mult)
        sec = " " + std::to_string(Ns) + "," + std::to_string(c.sec_start) + "," +
              std::to_string(c.sec_cp) + "," + std::to_string(sec_first) + "," +
              std::to_string(n_sec);
    char head[256];
    snprintf(head, sizeof(head), "%s %s %d %d %.9g %.17g %d ", c.name, d.c_str(), fs, c.mu,
             (double)c.offset, c.shift_hz, c.n_sc);
    return head + cps + sec + "\n";
}

const NumpyCase numpy_cases[] = {
        {"lte_dl_5mhz", 4, 0, false, 0, 0, 300, 1, 0, 0, 0, false},
        {"lte_ul_7k5_mixed", 4, 0, false, 0.5f, 1.0e6, 300, 1, 0, 0, 0, false},
        {"lte_ext_cp", 8, 0, true, 0, -250e3, 600, 1, 0, 0, 0, false},
        {"nr_30khz_mixed", 8, 1, false, 0, 2.5e6, 264, 1, 0, 0, 0, false},
        {"nr_60khz_ext", 16, 2, true, 0, 0, 300, 1, 0, 0, 0, false},
        // A long symbol starting inside a symbol, shared by two modulators.
        {"lte5_sec_two_users", 4, 0, false, 0, 0, 300, 1, 12, 1000, 500, true},
        // A long symbol that spans two subframes, under the frequency shift.
        {"lte1_4_sec_two_subframes", 1, 0, false, 0, 300e3, 72, 2, 24, 400, 200, false},
        {"nr_30khz_sec_mixed", 8, 1, false, 0, 2.5e6, 264, 1, 12, 100, 400, false},
        // With the 7.5 kHz main carrier beside it.
        {"lte_ul_7k5_sec", 4, 0, false, 0.5f, 0, 300, 2, 12, 3000, 900, true},
};

// Every case through the stream, then one run of the reference script.
TEST(StreamNumpy, TimeSamplesMatchTheDefinition)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 not present");
    char dir[] = "/tmp/stream_numpyXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string root = dir, list;
    std::vector<std::string> dirs;
    for (const NumpyCase &c : numpy_cases) {
        std::string d = root + "/" + c.name;
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        dirs.push_back(d);
        list += numpy_case(c, d);
    }
    {
        std::ofstream fp(root + "/ref.py");
        fp << numpy_script;
        std::ofstream fl(root + "/cases.txt");
        fl << list;
    }
    std::string cmd = "/usr/bin/python3 " + root + "/ref.py " + root + "/cases.txt 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {0};
    std::string text;
    std::map<std::string, std::string> result;
    while (fgets(line, sizeof(line), f)) {
        text += line;
        char name[64], val[64];
        if (sscanf(line, "%63s %63s", name, val) == 2)
            result[name] = val;
    }
    int rc = pclose(f);
    for (const std::string &d : dirs) {
        for (const char *n : {"/x.bin", "/xs.bin", "/out.bin"})
            std::remove((d + n).c_str());
        rmdir(d.c_str());
    }
    std::remove((root + "/ref.py").c_str());
    std::remove((root + "/cases.txt").c_str());
    rmdir(dir);
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 3)
        NORVEX_SKIP("numpy not present");
    ASSERT_EQ(rc, 0) << text;
    for (const NumpyCase &c : numpy_cases) {
        auto it = result.find(c.name);
        ASSERT_NE(it, result.end()) << c.name << "\n" << text;
        // Single-precision transforms and a single-precision phase rotator
        // (never renormalised within a symbol); a wrong prefix, offset or
        // phase gives O(1).
        EXPECT_LT(atof(it->second.c_str()), 5e-3) << c.name << " " << it->second;
    }
}

} // namespace
