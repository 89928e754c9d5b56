// DL antenna-port lookup against the TS 38.212 tables and the TS 38.211
// DMRS port tables (shared 3GPP data), identity precoding, the UL Tx
// switching times, the LTE MBSFN subframe masks against the TS 36.331 bit
// definitions written here, and the LTE CRS RE pattern against a numpy
// model of TS 36.211 6.10.1.2.
#include "enb/nr_cell/nr_pdsch_cfg.h"

#include "test_util.h"

#include "libltephy/nr_enc.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <math.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct PortRow {
    int table, cw, value, cdm, front;
    std::vector<int> ports; // empty: reserved
};

std::vector<PortRow>
read_port_rows(const std::string &path)
{
    std::vector<PortRow> rows;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        PortRow r;
        std::string ports;
        is >> r.table >> r.cw >> r.value >> r.cdm >> r.front >> ports;
        if (ports != "-") {
            std::istringstream ps(ports);
            std::string p;
            while (std::getline(ps, p, ','))
                r.ports.push_back(std::stoi(p));
        }
        rows.push_back(r);
    }
    return rows;
}

// DMRS port -> CDM group (TS 38.211 Tables 7.4.1.1.2-1/-2).
std::map<int, int>
read_dmrs_groups(const std::string &path)
{
    std::map<int, int> g;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        int p, lambda;
        is >> p >> lambda;
        g[p - 1000] = lambda;
    }
    return g;
}

// Every row of the four tables, both codeword halves: the embedded rows
// equal the published ones, the lookup gives back the value, and reserved
// values are never returned.
TEST(NrDlAntPort, TablesMatchTs38212)
{
    const std::string path = norvex_test::data_path("3gpp/nr/nr_dl_antenna_ports.txt");
    if (path.empty())
        NORVEX_SKIP(norvex_test::data_missing("3gpp/nr/nr_dl_antenna_ports.txt"));
    const auto rows = read_port_rows(path);
    ASSERT_EQ(rows.size(), 272u);
    int checked = 0;
    for (const PortRow &r : rows) {
        const int type = (r.table - 1) / 2, max_len = (r.table - 1) % 2 + 1;
        int n = 0;
        const NrDlAntPortRow *t = nr_dl_ant_port_table(type, max_len, r.cw == 2, &n);
        SCOPED_TRACE("table " + std::to_string(r.table) + " cw " + std::to_string(r.cw) +
                     " value " + std::to_string(r.value));
        if (r.value >= n) {
            // Values past the embedded rows are reserved in the standard.
            EXPECT_TRUE(r.ports.empty());
            continue;
        }
        ASSERT_NE(t, nullptr);
        if (r.ports.empty()) {
            EXPECT_EQ(t[r.value].n_cdm_groups, 0);
            continue;
        }
        EXPECT_EQ(t[r.value].n_cdm_groups, r.cdm);
        EXPECT_EQ(t[r.value].n_front_load, r.front);
        ASSERT_EQ(t[r.value].n_ports, (int)r.ports.size());
        std::vector<uint8_t> p(r.ports.begin(), r.ports.end());
        for (size_t i = 0; i < p.size(); i++)
            EXPECT_EQ(t[r.value].ports[i], p[i]);
        EXPECT_EQ(find_dl_dci_ant_port(type, max_len, r.front, r.cdm, (int)p.size(), p.data()),
                  r.value);
        checked++;
    }
    // 12 + 31 + 4 + 24 + 2 + 58 + 6 non-reserved rows.
    EXPECT_EQ(checked, 137);
}

// The published rows themselves against TS 38.211: every port exists in
// its DMRS type and lies in a CDM group the row leaves without data.
TEST(NrDlAntPort, PortsLieInTheirCdmGroups)
{
    const std::string p = norvex_test::data_path("3gpp/nr/nr_dl_antenna_ports.txt");
    const std::string d1 = norvex_test::data_path("3gpp/nr/nr_pdsch_dmrs_type1_ports.txt");
    const std::string d2 = norvex_test::data_path("3gpp/nr/nr_pdsch_dmrs_type2_ports.txt");
    if (p.empty() || d1.empty() || d2.empty())
        NORVEX_SKIP("DL antenna-port or DMRS port tables missing in the shared 3GPP data");
    const std::map<int, int> groups[2] = {read_dmrs_groups(d1), read_dmrs_groups(d2)};
    for (int type = 0; type < 2; type++)
        for (int max_len = 1; max_len <= 2; max_len++)
            for (int cw = 0; cw < 2; cw++) {
                int n = 0;
                const NrDlAntPortRow *t = nr_dl_ant_port_table(type, max_len, cw, &n);
                for (int v = 0; v < n; v++) {
                    if (!t[v].n_cdm_groups)
                        continue;
                    for (int i = 0; i < t[v].n_ports; i++) {
                        const auto it = groups[type].find(t[v].ports[i]);
                        ASSERT_NE(it, groups[type].end()) << v;
                        EXPECT_LT(it->second, t[v].n_cdm_groups) << v;
                        // Ports of the second front-load symbol need two.
                        if (t[v].ports[i] >= (type ? 6 : 4)) {
                            EXPECT_EQ(t[v].n_front_load, 2) << v;
                        }
                    }
                }
            }
}

TEST(NrDlAntPort, CombinationsOutsideTheTables)
{
    const uint8_t p01[2] = {0, 1}, p10[2] = {1, 0}, p4[1] = {4}, p8[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Port order matters; port 4 needs two front-loaded symbols.
    EXPECT_EQ(find_dl_dci_ant_port(0, 1, 1, 1, 2, p01), 2);
    EXPECT_EQ(find_dl_dci_ant_port(0, 1, 1, 1, 2, p10), -1);
    EXPECT_EQ(find_dl_dci_ant_port(0, 1, 1, 2, 1, p4), -1);
    EXPECT_EQ(find_dl_dci_ant_port(0, 2, 2, 2, 1, p4), 16);
    // Eight layers: two codewords, type 1 with maxLength 2 only.
    EXPECT_EQ(find_dl_dci_ant_port(0, 2, 2, 2, 8, p8), 3);
    EXPECT_EQ(find_dl_dci_ant_port(0, 1, 1, 2, 8, p8), -1);
    EXPECT_EQ(find_dl_dci_ant_port(1, 2, 2, 2, 8, p8), -1);
    EXPECT_EQ(find_dl_dci_ant_port(0, 1, 1, 1, 0, p01), -1);
    EXPECT_EQ(find_dl_dci_ant_port(2, 1, 1, 1, 1, p01), -1);
}

TEST(NrPrecoding, IdentityRows)
{
    // Count 4 over 2 antennas: rows (1, 0), (0, 1), (1, 0), (0, 1); the
    // stride leaves the values between rows alone.
    std::vector<float> w(4 * 3 * 2, 7.0f);
    nr_set_identity_precoding(w.data(), 3, 4, 2);
    for (int i = 0; i < 4; i++) {
        for (int a = 0; a < 2; a++) {
            EXPECT_EQ(w[2 * (3 * i + a)], a == i % 2 ? 1.0f : 0.0f) << i << a;
            EXPECT_EQ(w[2 * (3 * i + a) + 1], 0.0f);
        }
        EXPECT_EQ(w[2 * (3 * i + 2)], 7.0f);
    }
}

TEST(NrUlTxSwitch, SwitchingTimeInSymbols)
{
    // Period (us) / symbol duration (1000 / 14 / 2^mu us), rounded up.
    const int periods[3] = {35, 140, 210};
    for (int mu = 0; mu < 4; mu++)
        for (int i = 0; i < 3; i++) {
            const double symb_us = 1000.0 / (14 << mu);
            EXPECT_EQ(nr_ul_tx_switch_symbols(mu, i), (int)ceil(periods[i] / symb_us - 1e-9))
                    << mu << " " << periods[i];
        }
    EXPECT_EQ(nr_ul_tx_switch_symbols(4, 0), -1);
    EXPECT_EQ(nr_ul_tx_switch_symbols(0, 3), -1);
}

/* ---- MBSFN subframes ---- */

// TS 36.331 MBSFN-SubframeConfig, FDD: frames with SFN mod period =
// offset; oneFrame bits (leftmost first) are subframes 1, 2, 3, 6, 7, 8;
// fourFrames: the same six subframes in each of four consecutive frames
// starting at such a frame; the v1430 extension adds 4 and 9 (two bits per
// frame).
std::set<std::pair<int, int>>
mbsfn_reference(const NrLteMbsfnConfig &m)
{
    std::set<std::pair<int, int>> out;
    const int period = 1 << m.period_exp;
    const int frames = m.four_frames ? 4 : 1;
    const int sf6[6] = {1, 2, 3, 6, 7, 8}, sf2[2] = {4, 9};
    for (int start = 0; start < 1024; start++) {
        if (start % period != m.offset)
            continue;
        for (int k = 0; k < frames; k++) {
            const int sfn = (start + k) % 1024;
            for (int b = 0; b < 6; b++)
                if ((m.alloc1 >> (6 * frames - 1 - (6 * k + b))) & 1)
                    out.insert({sfn % 32, sf6[b]});
            if (m.has_alloc2)
                for (int b = 0; b < 2; b++)
                    if ((m.alloc2 >> (2 * frames - 1 - (2 * k + b))) & 1)
                        out.insert({sfn % 32, sf2[b]});
        }
    }
    return out;
}

TEST(NrLteCrs, MbsfnMapFollowsTheBitDefinitions)
{
    const std::vector<std::vector<NrLteMbsfnConfig>> cases = {
            {{0, 0, 0, 0x20, 0, 0}},                               // every frame, subframe 1
            {{1, 1, 0, 0x21, 1, 0x1}},                             // odd frames: 1, 8 and 9
            {{3, 5, 0, 0x3f, 0, 0}},                               // SFN mod 8 = 5: all six
            {{2, 1, 1, 0x800001, 1, 0x81}},                        // four frames from SFN mod 4 = 1
            {{5, 7, 1, 0xabcdef, 1, 0x5a}, {1, 0, 0, 0x10, 0, 0}}, // two configurations
            {{0, 3, 0, 0x3f, 0, 0}},                               // offset never reached
    };
    for (size_t c = 0; c < cases.size(); c++) {
        uint16_t map[32];
        nr_lte_crs_mbsfn_map(map, cases[c].data(), (int)cases[c].size());
        std::set<std::pair<int, int>> want;
        for (const NrLteMbsfnConfig &m : cases[c]) {
            const auto r = mbsfn_reference(m);
            want.insert(r.begin(), r.end());
        }
        for (int sfn = 0; sfn < 32; sfn++)
            for (int sf = 0; sf < 10; sf++)
                EXPECT_EQ((map[sfn] >> sf) & 1, want.count({sfn, sf}) ? 1 : 0)
                        << "case " << c << " sfn " << sfn << " sf " << sf;
        EXPECT_EQ(map[0] & 0xfc00, 0);
    }
}

/* ---- CRS RE pattern against numpy ---- */

const char *crs_model = R"PY(
import sys, numpy as np
# TS 36.211 6.10.1.2, normal CP: k = 6m + (v + v_shift) mod 6, l in {0, N-3}
# of each slot for p = 0, 1 and l = 1 for p = 2, 3 (N = 7), with v from the
# port, the symbol and the slot parity. LTE subcarrier k sits at
# centre - 6 N_RB + k below the DC and one further up above it.
def crs(n_sc, centre, n_rb, ports, vshift, mbsfn, control_only):
    g = np.zeros((14, n_sc), dtype=np.uint8)
    if mbsfn and not control_only:
        return g
    for ns in (0, 1):
        for p in range(ports):
            for l in ((0, 4) if p < 2 else (1,)):
                sym = 7 * ns + l
                if mbsfn and sym > 1:
                    continue
                if p == 0: v = 0 if l == 0 else 3
                elif p == 1: v = 3 if l == 0 else 0
                elif p == 2: v = 3 * (ns % 2)
                else: v = 3 + 3 * (ns % 2)
                k = 6 * np.arange(2 * n_rb) + (v + vshift) % 6
                sc = centre - 6 * n_rb + k + (k >= 6 * n_rb)
                sc = sc[(sc >= 0) & (sc < n_sc)]
                g[sym, sc] = 1
    return g
for line in sys.stdin:
    a = [int(x) for x in line.split()]
    g = crs(*a)
    print(''.join('%d' % x for x in g.flatten()))
)PY";

TEST(NrLteCrs, RePatternMatchesTheLteDefinition)
{
    const std::string py = "/usr/bin/python3";
    if (access(py.c_str(), X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    struct Case {
        int n_rb_nr, centre, lte_rb, ports, vshift, mbsfn, control;
    };
    // NR carriers of 52 and 106 RBs; LTE carriers sharing the centre or
    // shifted, partly outside the NR carrier, over 1, 2 and 4 ports and
    // all v-shifts, in normal and MBSFN subframes.
    std::vector<Case> cases;
    int i = 0;
    for (int ports : {1, 2, 4})
        for (int vs = 0; vs < 6; vs++, i++) {
            const int lte_rb = i % 3 == 0 ? 25 : i % 3 == 1 ? 50 : 100;
            const int nr = i % 2 ? 106 : 52;
            const int centre = i % 4 == 3 ? 6 * nr + 37 : 6 * nr;
            cases.push_back({nr, centre, lte_rb, ports, vs, (i % 5) == 4, (i % 7) & 1});
        }
    cases.push_back({52, 312, 50, 4, 2, 1, 1});
    cases.push_back({52, 312, 50, 2, 5, 1, 0});
    const std::string script = "/tmp/nrpdsch_crs_" + std::to_string(getpid()) + ".py";
    const std::string in = "/tmp/nrpdsch_crs_" + std::to_string(getpid()) + ".txt";
    std::ofstream(script) << crs_model;
    {
        std::ofstream f(in);
        for (const Case &c : cases)
            f << 12 * c.n_rb_nr << " " << c.centre << " " << c.lte_rb << " " << c.ports << " "
              << c.vshift << " " << c.mbsfn << " " << c.control << "\n";
    }
    int st = 0;
    const std::string out = norvex_test::run_command(py + " " + script + " < " + in, &st);
    unlink(script.c_str());
    unlink(in.c_str());
    ASSERT_EQ(st, 0) << out;
    std::istringstream lines(out);
    for (const Case &c : cases) {
        std::string want;
        ASSERT_TRUE(std::getline(lines, want));
        NrLteCrs crs = {};
        crs.present = 1;
        crs.n_rb = (uint8_t)c.lte_rb;
        crs.n_ports = (uint8_t)c.ports;
        crs.v_shift = (uint8_t)c.vshift;
        crs.center_sc = c.centre;
        if (c.mbsfn)
            crs.mbsfn[5] = 1 << 3; // frame 5, subframe 3
        const int n_sc = 12 * c.n_rb_nr;
        std::vector<uint8_t> map(14 * n_sc);
        nr_lte_crs_re_map(map.data(), n_sc, &crs, 5, 3, c.control);
        std::string got;
        for (uint8_t b : map)
            got += (char)('0' + b);
        EXPECT_EQ(got, want) << "ports " << c.ports << " v_shift " << c.vshift << " centre "
                             << c.centre << " mbsfn " << c.mbsfn << " control " << c.control;
    }
}

// The pattern a cell stores is the one the PDSCH mapping of the modulator
// reserves: the same REs over a whole carrier, none in MBSFN subframes.
TEST(NrLteCrs, CellPatternIsWhatThePdschMappingReserves)
{
    NrLteMbsfnConfig m[1] = {{1, 0, 0, 0x3f, 0, 0}}; // even frames: 1, 2, 3, 6, 7, 8
    for (int ports : {1, 2, 4})
        for (int vs = 0; vs < 6; vs++) {
            NrLteCrsConfig cfg = {};
            cfg.configured = 1;
            cfg.carrier_freq_dl = (uint16_t)(6 * 52 + vs);
            cfg.bw_idx = 2; // 25 RBs
            cfg.n_ports = (uint8_t)ports;
            cfg.v_shift = (uint8_t)vs;
            cfg.n_mbsfn = 1;
            cfg.mbsfn[0] = m[0];
            NrLteCrs crs;
            nr_lte_crs_fill(&crs, &cfg);
            const int n_sc = 12 * 52;
            for (int sfn : {4, 5})
                for (int sf : {0, 1, 4}) {
                    std::vector<uint8_t> a(14 * n_sc), b(14 * n_sc, 0);
                    nr_lte_crs_re_map(a.data(), n_sc, &crs, sfn, sf, 0);
                    const NrRbRange all = {0, 52};
                    nr_mark_lte_crs_unless_mbsfn(b.data(), &all, 1, 0, 14, &crs, sfn, sf);
                    EXPECT_EQ(a, b) << "ports " << ports << " v_shift " << vs << " sfn " << sfn
                                    << " sf " << sf;
                    const bool mbsfn = sfn % 2 == 0 && sf == 1;
                    int n = 0;
                    for (uint8_t x : a)
                        n += x;
                    // 2 REs per LTE RB and CRS symbol and port pair.
                    const int symbs = ports == 4 ? 6 : 4;
                    EXPECT_EQ(n, mbsfn ? 0 : (ports == 1 ? 2 : 4) * 25 * symbs) << ports;
                }
        }
}

} // namespace
