// CSI of NR UEs on an in-process standalone cell: report bit strings made
// by an independent model of TS 38.212 6.3.1.1.2 / 6.3.2.1.2 and the Type I
// single-panel PMI widths (nr_csi_model.py, 2, 4 and 8 ports, RI
// restrictions) decoded into the serving cell's channel state, with their
// part-1 and part-2 sizes; bits not decoded, forced CQI and rank, RSRP
// reports; a periodic report through the PUCCH result handler into the
// UE's CQI and DL efficiency; aperiodic CSI on a PUSCH from its trigger
// state; and the periodic CSI-RS records of each DL slot.
#include "enb/nr_mac/nr_csi_rx.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "test_util.h"

#include "enb/lte_cell/ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_mac/nr_pucch_rx.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_csi_build.h"
#include "enb/nr_rrc/nr_link_eff.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "libcutils/alloc.h"
#include "libltephy/nr_slot_desc.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

// One report line of the model.
struct ModelReport {
    int n1, n2, mode, restr, q, periodic, cri_bits, ri_bits, field_w, rank, cri, li, i1, i2, cqi,
            rsrp, n_p2;
};
struct ModelSet {
    std::vector<ModelReport> r;
    std::vector<uint8_t> p1, p2;
};

std::vector<uint8_t>
bits_of(const std::string &s)
{
    std::vector<uint8_t> v;
    if (s != "-")
        for (char c : s)
            v.push_back((uint8_t)(c - '0'));
    return v;
}

// The model's sets, empty when it cannot run.
std::vector<ModelSet>
model_sets(int seed)
{
    int st = 0;
    const std::string out = norvex_test::run_command(
            "/usr/bin/python3 " + std::string(NORVEX_SOURCE_DIR) +
                    "/tests/enb/nr_mac/nr_csi_model.py " + std::to_string(seed) + " 2>&1",
            &st);
    std::vector<ModelSet> sets;
    if (st != 0)
        return sets;
    std::istringstream in(out);
    std::string tag;
    ModelSet cur;
    while (in >> tag) {
        if (tag == "R") {
            ModelReport m;
            in >> m.n1 >> m.n2 >> m.mode >> m.restr >> m.q >> m.periodic >> m.cri_bits >>
                    m.ri_bits >> m.field_w >> m.rank >> m.cri >> m.li >> m.i1 >> m.i2 >> m.cqi >>
                    m.rsrp >> m.n_p2;
            cur.r.push_back(m);
        } else if (tag == "S") {
            std::string a, b;
            in >> a >> b;
            cur.p1 = bits_of(a);
            cur.p2 = bits_of(b);
            sets.push_back(cur);
            cur = ModelSet();
        }
    }
    return sets;
}

bool
is_rsrp(int q)
{
    return q == NR_CSI_RQ_CRI_RSRP || q == NR_CSI_RQ_SSB_INDEX_RSRP;
}

// A report configuration as the cell's parser makes it: the RI and part-1
// PMI widths come from the cell's codebook check.
NrCsiReport
make_crc(const ModelReport &m)
{
    NrCsiReport c;
    memset(&c, 0, sizeof(c));
    c.quantity = (uint8_t)m.q;
    c.periodic = (uint8_t)m.periodic;
    c.cri_bits = (uint8_t)m.cri_bits;
    c.n_ports = (uint8_t)(is_rsrp(m.q) ? 1 : 2 * m.n1 * m.n2);
    if (!is_rsrp(m.q)) {
        c.has_codebook = 1;
        c.cb.n1 = (uint8_t)m.n1;
        c.cb.n2 = (uint8_t)m.n2;
        c.cb.mode = (uint8_t)m.mode;
        c.cb.ri_restriction = (uint8_t)m.restr;
        int ri = 0, pmi = 0;
        char msg[128];
        EXPECT_EQ(nr_csi_check_codebook(&c.cb, m.q, c.n_ports, &ri, &pmi, msg, sizeof(msg)), 0)
                << msg;
        c.ri_bits = (uint8_t)ri;
        c.pmi_bits = (uint8_t)pmi;
    }
    c.cqi_table = 1;
    return c;
}

// A standalone TDD cell at 30 kHz with @p extra keys.
std::string
cell_text(const std::string &extra)
{
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
           nr_cell_test::nr_cell_keys + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" +
           extra + "}";
}

class NrCsiRx : public NrCellEnb
{
  protected:
    void start(const std::string &extra = "")
    {
        build(cell_text(extra));
        ASSERT_NE(enb, nullptr);
        ue = nr_ue_alloc1(cell(), -1, nullptr, 0, 0);
        ASSERT_NE(ue, nullptr);
        sc = ue->serv_cells[0];
        cell()->ue_opts.forced_cqi = -1;
        cell()->ue_opts.forced_ri = 0;
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    // A UE report of configuration @p c on the PCell.
    NrUeCsiReport ue_report(const NrCsiReport *c)
    {
        NrUeCsiReport r;
        memset(&r, 0, sizeof(r));
        r.crc = c;
        r.sc = sc;
        return r;
    }
    int decode(const std::vector<uint8_t> &p1, const std::vector<uint8_t> &p2,
               std::vector<NrUeCsiReport> &reps)
    {
        std::vector<NrUeCsiReport *> list;
        for (NrUeCsiReport &r : reps)
            list.push_back(&r);
        return nr_handle_csi(p1.data(), (int)p1.size(), p2.empty() ? nullptr : p2.data(),
                             (int)p2.size(), list.data(), (int)list.size(), nullptr);
    }
    NrUeCtx *ue = nullptr;
    NrUeServCell *sc = nullptr;
};

// Every model string: the widths of the cell's configuration, the part-1
// count of the PUCCH planning, the part-2 size the demodulator gets, and
// the decoded values of the last report of each set.
TEST_F(NrCsiRx, ModelStringsDecode)
{
    const std::vector<ModelSet> sets = model_sets(7);
    if (sets.empty())
        GTEST_SKIP() << "python3 with numpy not available: model strings skipped";
    start();
    ASSERT_GT(sets.size(), 100u);
    int n_ap_sets = 0;
    for (size_t si = 0; si < sets.size(); si++) {
        const ModelSet &s = sets[si];
        SCOPED_TRACE("set " + std::to_string(si));
        std::vector<NrCsiReport> crcs;
        for (const ModelReport &m : s.r)
            crcs.push_back(make_crc(m));
        std::vector<NrUeCsiReport> reps;
        int n1 = 0, n2 = 0;
        bool aperiodic = true;
        for (size_t k = 0; k < s.r.size(); k++) {
            const ModelReport &m = s.r[k];
            if (!is_rsrp(m.q)) {
                EXPECT_EQ(crcs[k].ri_bits, m.ri_bits);
                EXPECT_EQ(crcs[k].pmi_bits, m.field_w);
            }
            reps.push_back(ue_report(&crcs[k]));
            n1 += nr_uci_csi_part1_bits(&reps[k]);
            n2 += m.n_p2;
            aperiodic = aperiodic && !m.periodic;
        }
        EXPECT_EQ(n1, (int)s.p1.size());
        EXPECT_EQ(n2, (int)s.p2.size());
        // The part-2 size from part 1, as during a PUSCH decode.
        if (aperiodic) {
            n_ap_sets++;
            NrPuschState st;
            memset(&st, 0, sizeof(st));
            st.ap_csi_reports = reps.data();
            st.n_ap_csi_reports = (int32_t)reps.size();
            NrPuschDesc d;
            memset(&d, 0, sizeof(d));
            std::vector<uint8_t> p1 = s.p1;
            d.csi_part1_bits = p1.data();
            d.n_csi_part1_bits = (int32_t)p1.size();
            d.owner_ref = &st;
            EXPECT_EQ(nr_get_n_csi_part2_bits_single_report(&d), (int)s.p2.size());
            if (!s.p2.empty()) {
                ASSERT_NE(d.csi_part2_bits, nullptr);
                memcpy(d.csi_part2_bits, s.p2.data(), s.p2.size());
            }
            tvk_free(d.csi_part2_bits);
        }
        sc->csi_rsrp_valid = 0;
        EXPECT_EQ(decode(s.p1, s.p2, reps), (int)s.p1.size());
        const ModelReport &m = s.r.back();
        if (is_rsrp(m.q)) {
            EXPECT_EQ(sc->csi_rsrp, m.rsrp);
            EXPECT_EQ(sc->csi_rsrp_valid, 1);
            continue;
        }
        EXPECT_EQ(sc->last_csi, &reps.back());
        EXPECT_EQ(sc->csi_cri, m.cri);
        EXPECT_EQ(sc->rank, m.rank);
        if (m.cqi >= 0) {
            EXPECT_EQ(sc->cqi, m.cqi);
        }
        EXPECT_EQ(sc->csi_i1, m.i1);
        if (m.q != NR_CSI_RQ_CRI_RI_I1 && m.q != NR_CSI_RQ_CRI_RI_I1_CQI) {
            EXPECT_EQ(sc->csi_i2, m.i2);
        }
        EXPECT_EQ(sc->csi_li, m.li);
    }
    EXPECT_GT(n_ap_sets, 20);
    sc->last_csi = nullptr;
}

// Part-2 widths (TS 38.212 Table 6.3.1.1.2-1): LI + i1 + i2 by ports and
// rank.
TEST_F(NrCsiRx, Part2Widths)
{
    start();
    struct Case {
        int n1, n2, mode, q, rank, bits;
    } cases[] = {
            {1, 1, 1, NR_CSI_RQ_CRI_RI_PMI_CQI, 1, 2},     // 2 ports: i2 only
            {1, 1, 1, NR_CSI_RQ_CRI_RI_PMI_CQI, 2, 1},     //
            {2, 1, 1, NR_CSI_RQ_CRI_RI_PMI_CQI, 1, 5},     // i1,1 3 + i2 2
            {2, 1, 1, NR_CSI_RQ_CRI_RI_PMI_CQI, 2, 5},     // 3 + i1,3 1 + 1
            {2, 1, 1, NR_CSI_RQ_CRI_RI_PMI_CQI, 4, 4},     // 3 + 0 + 1
            {2, 1, 1, NR_CSI_RQ_CRI_RI_LI_PMI_CQI, 4, 6},  // + LI 2
            {2, 1, 1, NR_CSI_RQ_CRI_RI_I1_CQI, 2, 4},      // i1 only
            {4, 1, 1, NR_CSI_RQ_CRI_RI_PMI_CQI, 1, 6},     // 4 + 2
            {4, 1, 2, NR_CSI_RQ_CRI_RI_PMI_CQI, 1, 7},     // 3 + 4
            {4, 1, 1, NR_CSI_RQ_CRI_RI_PMI_CQI, 3, 7},     // 4 + 2 + 1
            {2, 2, 1, NR_CSI_RQ_CRI_RI_PMI_CQI, 1, 8},     // 3 + 3 + 2
            {2, 2, 2, NR_CSI_RQ_CRI_RI_PMI_CQI, 1, 8},     // 2 + 2 + 4
            {2, 2, 1, NR_CSI_RQ_CRI_RI_LI_PMI_CQI, 2, 10}, // 1 + 3 + 3 + 2 + 1
            {1, 1, 1, NR_CSI_RQ_CRI_RI_PMI_CQI, 3, 0},     // no such rank
    };
    for (const Case &c : cases) {
        ModelReport m = {};
        m.n1 = c.n1;
        m.n2 = c.n2;
        m.mode = c.mode;
        m.q = c.q;
        m.restr = 0xff;
        const NrCsiReport crc = make_crc(m);
        EXPECT_EQ(nr_csi_part2_bits(&crc, c.rank), c.bits)
                << c.n1 << "x" << c.n2 << " mode " << c.mode << " q " << c.q << " rank " << c.rank;
    }
}

// RI values against the restriction: ranks 2 and 4 only on one bit, a
// single allowed rank without RI bits, ranks above the port count.
TEST_F(NrCsiRx, RiRestriction)
{
    start();
    struct Case {
        int n1, restr, ri_bits, ri, rank;
    } cases[] = {
            {2, 0x0a, 1, 0, 2}, {2, 0x0a, 1, 1, 4}, {2, 0x02, 0, 0, 2},
            {2, 0xff, 2, 3, 4}, {1, 0xff, 1, 1, 2}, {1, 0x03, 1, 2, -1},
    };
    for (const Case &c : cases) {
        ModelReport m = {};
        m.n1 = c.n1;
        m.n2 = 1;
        m.mode = 1;
        m.q = NR_CSI_RQ_CRI_RI_PMI_CQI;
        m.restr = c.restr;
        const NrCsiReport crc = make_crc(m);
        EXPECT_EQ(crc.ri_bits, c.ri_bits) << c.restr;
        EXPECT_EQ(nr_csi_ri_to_rank(&crc, c.ri), c.rank) << c.restr << " " << c.ri;
    }
}

// 4 ports, CRI_RI_PMI_CQI, ranks 2 and 4 (1 RI bit); aperiodic: part 1 is
// RI + CQI, part 2 the PMI of the rank.
class NrCsiRx4 : public NrCsiRx
{
  protected:
    void SetUp() override
    {
        start();
        m = {};
        m.n1 = 2;
        m.n2 = 1;
        m.mode = 1;
        m.q = NR_CSI_RQ_CRI_RI_PMI_CQI;
        m.restr = 0x0a;
        crc = make_crc(m);
        reps.push_back(ue_report(&crc));
        sc->rank = 1;
        sc->cqi = 3;
    }
    // RI @p ri, CQI @p cqi; part 2 of rank 2 (i1 4 bits, i2 1 bit).
    static std::vector<uint8_t> part1(int ri, int cqi)
    {
        std::vector<uint8_t> v = {(uint8_t)ri};
        for (int k = 3; k >= 0; k--)
            v.push_back((uint8_t)((cqi >> k) & 1));
        return v;
    }
    ModelReport m;
    NrCsiReport crc;
    std::vector<NrUeCsiReport> reps;
};

TEST_F(NrCsiRx4, NotDecodedPart1ChangesNothing)
{
    std::vector<uint8_t> p1(5, 2), p2(5, 2);
    EXPECT_EQ(decode(p1, p2, reps), 0);
    EXPECT_EQ(sc->rank, 1);
    EXPECT_EQ(sc->cqi, 3);
    EXPECT_EQ(sc->last_csi, nullptr);
    NrPuschState st = {};
    st.ap_csi_reports = reps.data();
    st.n_ap_csi_reports = 1;
    NrPuschDesc d = {};
    d.csi_part1_bits = p1.data();
    d.n_csi_part1_bits = 5;
    d.owner_ref = &st;
    EXPECT_EQ(nr_get_n_csi_part2_bits_single_report(&d), 0);
    EXPECT_EQ(d.csi_part2_bits, nullptr);
}

TEST_F(NrCsiRx4, NotDecodedPmi)
{
    // Rank 2 with its PMI 0b1011/1, then rank 2 again with part 2 lost:
    // the PMI stays; then rank 4 with part 2 lost: the PMI goes.
    EXPECT_EQ(decode(part1(0, 9), {1, 0, 1, 1, 1}, reps), 5);
    EXPECT_EQ(sc->rank, 2);
    EXPECT_EQ(sc->csi_i1, 11);
    EXPECT_EQ(sc->csi_i2, 1);
    EXPECT_EQ(decode(part1(0, 10), {2, 2, 2, 2, 2}, reps), 5);
    EXPECT_EQ(sc->cqi, 10);
    EXPECT_EQ(sc->csi_i1, 11);
    EXPECT_EQ(decode(part1(1, 12), {2, 2, 2, 2}, reps), 5);
    EXPECT_EQ(sc->rank, 4);
    EXPECT_EQ(sc->cqi, 12);
    EXPECT_EQ(sc->csi_i1, -1);
    EXPECT_EQ(sc->csi_i2, -1);
    sc->last_csi = nullptr;
}

TEST_F(NrCsiRx4, ForcedCqiAndRank)
{
    cell()->ue_opts.forced_cqi = 7;
    EXPECT_EQ(decode(part1(0, 13), {0, 0, 1, 1, 0}, reps), 5);
    EXPECT_EQ(sc->cqi, 7);
    EXPECT_EQ(sc->rank, 2);
    cell()->ue_opts.forced_ri = 1;
    EXPECT_EQ(decode(part1(1, 13), {0, 0, 1, 1}, reps), 5);
    EXPECT_EQ(sc->rank, 1);
    EXPECT_EQ(sc->csi_i1, -1);
    sc->last_csi = nullptr;
}

TEST_F(NrCsiRx4, MissingPart2FailsTheReport)
{
    // The PMI of an aperiodic report without its part 2 cannot be read.
    EXPECT_EQ(decode(part1(0, 9), {}, reps), -1);
    EXPECT_EQ(sc->cqi, 3);
    EXPECT_EQ(sc->last_csi, nullptr);
}

TEST_F(NrCsiRx, RsrpReportStoresOnlyRsrp)
{
    start();
    ModelReport m = {};
    m.q = NR_CSI_RQ_CRI_RSRP;
    m.cri_bits = 1;
    const NrCsiReport crc = make_crc(m);
    std::vector<NrUeCsiReport> reps = {ue_report(&crc)};
    sc->rank = 1;
    sc->cqi = 4;
    // CRI 1, then 100 on 7 bits.
    EXPECT_EQ(decode({1, 1, 1, 0, 0, 1, 0, 0}, {}, reps), 8);
    EXPECT_EQ(sc->csi_rsrp, -57);
    EXPECT_EQ(sc->cqi, 4);
    EXPECT_EQ(sc->last_csi, nullptr);
}

// A periodic report on PUCCH format 2 (automatic CSI-RS of 2 ports): the
// plan, the record, the decoded bits through the result handler; a report
// released while its PUCCH is in flight (its serving cell gone) is not
// read when the result comes.
TEST_F(NrCsiRx, PeriodicReportOnPucch)
{
    start(", csi_rs: {resource_auto: {nzp_csi_rs_period: 20}, csi_report_config:"
          " [{report_config_type: 'periodic', period: 20}]}");
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    ASSERT_EQ(nr_ue_allocate_periodic_csi(ue), 0);
    nr_ue_set_periodic_csi_enabled(ue, 1);
    NrUeCsiReport *r = list_first_entry(&sc->csi_reports, NrUeCsiReport, link);
    ASSERT_NE(r->rsc, nullptr);
    const NrCsiReport *c = r->crc;
    ASSERT_EQ(c->quantity, NR_CSI_RQ_CRI_RI_PMI_CQI);
    ASSERT_EQ(c->n_ports, 2);
    // Part 1 on PUCCH: RI 1 bit (ranks 1 and 2), the PMI field of the wider
    // rank (i2 of 2 bits), CQI 4 bits.
    ASSERT_EQ(c->cri_bits, 0);
    ASSERT_EQ(c->ri_bits, 1);
    ASSERT_EQ(c->pmi_bits, 2);
    const int64_t s = r->rsc->rsc.slot_offset;
    NrUeCsiReport *due[NR_UE_MAX_PERIODIC_CSI];
    ASSERT_EQ(nr_ue_get_periodic_csi_reports(sc, s, due), 1);
    NrUeUlBwp *ub = sc->pucch_ul->cur_ul_bwp;
    for (int released = 0; released < 2; released++) {
        SCOPED_TRACE(released ? "report released in flight" : "report kept");
        NrSlotPucch sp;
        memset(&sp, 0, sizeof(sp));
        sp.slot = s;
        sp.n_plan = nr_ul_get_pucch_uci(sp.plan, &sp.n_csi_reports, sp.csi_reports, ub, s);
        ASSERT_EQ(sp.n_plan, 1);
        ASSERT_EQ(sp.plan[0].n_csi_bits, 7);
        std::vector<NrPucchRx> v(1);
        nr_pucch_rx_fill(cell(), ue, ub, &sp, 0, &v[0]);
        ASSERT_EQ(v[0].n_data_bits, 7);
        // RI 1 (rank 2), padding 0, i2 1, CQI 11.
        const uint8_t bits[7] = {1, 0, 1, 1, 0, 1, 1};
        memcpy(v[0].bits, bits, 7);
        v[0].snr_db = 10;
        sc->rank = 1;
        sc->cqi = 3;
        sc->last_csi = nullptr;
        if (released) {
            // What the release of a serving cell does to the reports on it:
            // their PUCCH resources go, then the report records.
            nr_ue_scell_free_pucch(ue);
            nr_ue_csi_detach_scell(sc, sc);
            ASSERT_TRUE(list_empty(&sc->csi_reports));
        }
        EnbRxPayload p = {};
        p.sub_kind = NR_DEMOD_EV_PUCCH;
        p.count = 1;
        p.ptr = tvk_memdup(v.data(), sizeof(NrPucchRx));
        nr_handle_rx_event(cell(), &p, 0);
        if (released) {
            EXPECT_EQ(sc->last_csi, nullptr);
            EXPECT_EQ(sc->rank, 1);
            EXPECT_EQ(sc->cqi, 3);
            continue;
        }
        EXPECT_EQ(sc->last_csi, r);
        EXPECT_EQ(sc->rank, 2);
        EXPECT_EQ(sc->cqi, 11);
        EXPECT_EQ(sc->csi_i1, 0);
        EXPECT_EQ(sc->csi_i2, 1);
        // Two layers on the two antennas at CQI 11 of table 1 (TS 38.214 Table
        // 5.2.2.1-2: 64QAM, 567/1024 x 6 = 3.3223 bits per RE).
        EXPECT_NEAR(sc->dl_eff, 2 * 3.3223f, 1e-3);
        EXPECT_TRUE(sc->dl_eff_avg_valid);
    }
    sc->last_csi = nullptr;
}

// Aperiodic CSI on a PUSCH: the trigger state's part-1 count, the part-2
// size function, the decoded reports and the request done with; a trigger
// state changed since the grant is not decoded.
TEST_F(NrCsiRx, AperiodicCsiOnPusch)
{
    start(", csi_rs: {resource_auto: {nzp_csi_rs_period: 20}, csi_report_config:"
          " [{report_config_type: 'aperiodic', period: 4}]}");
    ASSERT_EQ(sc->ap_csi_trigger_count, 1);
    NrUeApCsiTrigger *t = &sc->ap_csi_triggers[0];
    for (int changed = 0; changed < 2; changed++) {
        SCOPED_TRACE(changed ? "changed trigger state" : "trigger state of the grant");
        NrUlDataTransfer *dt = &sc->ul_harq[0];
        dt->serv_ul = sc->ul.cur_ul_bwp;
        dt->ap_csi_trigger = 0;
        dt->ap_csi_stamp = t->stamp;
        dt->cur_rep = 0;
        t->state = NR_UE_CSI_APERIODIC_REQUEST;
        sc->rank = 1;
        sc->cqi = 2;
        sc->last_csi = nullptr;
        NrPuschDesc d = {};
        NrPuschState *st = tvk_new<NrPuschState>();
        ASSERT_NE(st, nullptr);
        st->rep = 1;
        d.owner_ref = st;
        // Part 1: RI 1 bit + CQI 4 bits; part 2: the PMI.
        ASSERT_EQ(nr_csi_part2_decode_init(&d, st, sc, dt, nullptr, 0, 0), 5);
        EXPECT_EQ(t->state, NR_UE_CSI_APERIODIC_IDLE);
        ASSERT_EQ(d.csi_part2_size_cb, &nr_get_n_csi_part2_bits_single_report);
        uint8_t p1[5] = {1, 1, 0, 0, 1};
        d.csi_part1_bits = p1;
        d.n_csi_part1_bits = 5;
        // Rank 2 of two ports: i2 of 1 bit.
        ASSERT_EQ(d.csi_part2_size_cb(&d), 1);
        d.n_csi_part2_bits = 1;
        d.csi_part2_bits[0] = 1;
        if (changed)
            t->stamp++;
        nr_pusch_handle_csi(ue, &d, st, dt);
        EXPECT_EQ(dt->ap_csi_trigger, 255);
        EXPECT_EQ(sc->rank, changed ? 1 : 2);
        EXPECT_EQ(sc->cqi, changed ? 2 : 9);
        if (!changed) {
            EXPECT_EQ(sc->csi_i2, 1);
        }
        tvk_free(d.csi_part2_bits);
        tvk_free(st->ap_csi_reports);
        tvk_free(st);
        sc->last_csi = nullptr;
    }
}

// Periodic reports of a PUCCH that went on a PUSCH: the PUSCH takes their
// part 1 without part 2 and decodes them against the UE's live reports;
// with an aperiodic request on the same PUSCH they are dropped.
TEST_F(NrCsiRx, PeriodicCsiOnPusch)
{
    start(", csi_rs: {resource_auto: {nzp_csi_rs_period: 20}, csi_report_config:"
          " [{report_config_type: 'periodic', period: 20},"
          " {report_config_type: 'aperiodic', period: 4}]}");
    NrUeCsiReport *r = list_first_entry(&sc->csi_reports, NrUeCsiReport, link);
    ASSERT_TRUE(r->crc->periodic);
    ASSERT_EQ(nr_uci_csi_part1_bits(r), 7);
    NrUlDataTransfer *dt = &sc->ul_harq[0];
    dt->serv_ul = sc->ul.cur_ul_bwp;
    dt->cur_rep = 0;
    NrUeCsiReport *pucch[1] = {r};
    for (int aperiodic = 0; aperiodic < 2; aperiodic++) {
        SCOPED_TRACE(aperiodic ? "with an aperiodic request" : "alone");
        NrUeApCsiTrigger *t = &sc->ap_csi_triggers[0];
        dt->ap_csi_trigger = aperiodic ? 0 : 255;
        dt->ap_csi_stamp = t->stamp;
        t->state = aperiodic ? NR_UE_CSI_APERIODIC_REQUEST : NR_UE_CSI_APERIODIC_IDLE;
        NrPuschDesc d = {};
        NrPuschState *st = tvk_new<NrPuschState>();
        ASSERT_NE(st, nullptr);
        st->rep = 1;
        d.owner_ref = st;
        const int n = nr_csi_part2_decode_init(&d, st, sc, dt, pucch, 1, 7);
        if (aperiodic) {
            // The trigger state's report: RI 1 bit + CQI 4 bits, a part 2.
            EXPECT_EQ(n, 5);
            EXPECT_NE(d.csi_part2_size_cb, nullptr);
        } else {
            EXPECT_EQ(n, 7);
            EXPECT_EQ(d.csi_part2_size_cb, nullptr);
            ASSERT_EQ(st->n_ap_csi_reports, 1);
            // RI 0 (rank 1), i2 3, CQI 6.
            uint8_t p1[7] = {0, 1, 1, 0, 1, 1, 0};
            d.csi_part1_bits = p1;
            d.n_csi_part1_bits = 7;
            sc->rank = 2;
            nr_pusch_handle_csi(ue, &d, st, dt);
            EXPECT_EQ(sc->last_csi, r);
            EXPECT_EQ(sc->rank, 1);
            EXPECT_EQ(sc->csi_i2, 3);
            EXPECT_EQ(sc->cqi, 6);
            d.csi_part1_bits = nullptr;
        }
        tvk_free(st->ap_csi_reports);
        tvk_free(st);
    }
    sc->last_csi = nullptr;
}

// Periodic CSI-RS records: an NZP resource of 2 ports every 10 slots at
// offset 1 and a ZP resource of 4 REs every 20 slots at offset 5, in the
// descriptors of their slots only, with their TS 38.211 Table 7.4.1.5.3-1
// positions and the precoding port by port.
TEST_F(NrCsiRx, PeriodicCsiRsInTheirSlots)
{
    start(", csi_rs: {nzp_csi_rs_resource: [{csi_rs_id: 5, frequency_domain_allocation: 'other',"
          " bitmap: '000010', n_ports: 2, first_symb: 12, cdm_type: 'fd_cdm2', density: '1',"
          " rb_start: 0, power_control_offset: 0, period: 10, offset: 1}],"
          " nzp_csi_rs_resource_set: [{csi_rs_set_id: 1, nzp_csi_rs_resources: [5],"
          " repetition: false}],"
          " zp_csi_rs_resource: [{csi_rs_id: 0, frequency_domain_allocation: 'row4',"
          " bitmap: '010', n_ports: 4, first_symb: 9, cdm_type: 'fd_cdm2', density: '1',"
          " rb_start: 0, period: 20, offset: 5}],"
          " p_zp_csi_rs_resource_set: [{zp_csi_rs_resources: [0]}],"
          " csi_resource_config: [{csi_rsc_config_id: 0, nzp_csi_rs_resource_set_list: [1],"
          " resource_type: 'periodic'}], csi_report_config: []}");
    NrCell *c = cell();
    ASSERT_EQ(c->csi.n_nzp, 1);
    ASSERT_EQ(c->csi.n_zp, 1);
    // A precoding that is not its own transpose: antennas x ports (re, im).
    const int n_ant = c->n_antenna_dl;
    ASSERT_EQ(n_ant, 2);
    float *w = c->csi.nzp[0].precoding;
    ASSERT_NE(w, nullptr);
    const float m[2][2][2] = {{{1, 0}, {0, 1}}, {{2, 0}, {-1, 0}}}; // [antenna][port]
    memcpy(w, m, sizeof(m));
    for (int64_t s = 0; s < 80; s++) {
        SCOPED_TRACE("slot " + std::to_string(s));
        NrSlotDesc d = {};
        int re = -1;
        const bool nzp = s % 10 == 1, zp = s % 20 == 5;
        ASSERT_EQ(nr_csi_rs_place_periodic(c, s, &re, &d), (int)nzp + (int)zp);
        EXPECT_EQ(d.n_csi_rs, (int)nzp + (int)zp);
        EXPECT_EQ(re, nzp ? 2 : zp ? 4 : 0);
        if (nzp) {
            // Row 3: (k0, l0) with k0 = 2 f(1) from bitmap b1, CDM pair k0,
            // k0 + 1 on symbol l0.
            const NrCsiRsDesc &e = d.csi_rs[0];
            EXPECT_EQ(e.row, 3);
            EXPECT_EQ(e.nzp, 1);
            EXPECT_EQ(e.k_l_count, 1);
            EXPECT_EQ(e.k[0], 2);
            EXPECT_EQ(e.l[0], 12);
            EXPECT_EQ(e.n_port_code, 1);
            EXPECT_EQ(e.cdm_type, NR_CSI_CDM_FD2);
            EXPECT_EQ(e.first_rb, 0);
            EXPECT_LE(e.n_rb, c->n_rb_dl);
            EXPECT_GE(e.n_rb, 100);
            EXPECT_EQ(e.n_id, c->csi.nzp[0].scrambling_id);
            ASSERT_NE(e.weights, nullptr);
            for (int p = 0; p < 2; p++)
                for (int a = 0; a < 2; a++) {
                    EXPECT_EQ(e.weights[p * n_ant + a].re, m[a][p][0]) << p << a;
                    EXPECT_EQ(e.weights[p * n_ant + a].im, m[a][p][1]) << p << a;
                }
        }
        if (zp) {
            // Row 4: (k0, l0), (k0 + 2, l0), k0 = 4 f(1) from bitmap b1.
            const NrCsiRsDesc &e = d.csi_rs[d.n_csi_rs - 1];
            EXPECT_EQ(e.row, 4);
            EXPECT_EQ(e.nzp, 0);
            ASSERT_EQ(e.k_l_count, 2);
            EXPECT_EQ(e.k[0], 4);
            EXPECT_EQ(e.k[1], 6);
            EXPECT_EQ(e.l[0], 9);
            EXPECT_EQ(e.l[1], 9);
        }
        if (!nzp && !zp) {
            EXPECT_EQ(d.csi_rs, nullptr);
        }
        nr_slot_desc_release(&d);
        EXPECT_EQ(d.csi_rs, nullptr);
    }
}

} // namespace
