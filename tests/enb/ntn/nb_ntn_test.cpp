// NB-IoT carriers in a satellite band: the start with `sib31` and `ntn`,
// SIB31-NB (orbital elements or state vectors, common TA and its drifts,
// validity, k-Offset, k-Mac) decoded back and by tshark, the satellite part
// of SIB2-NB, the RLC reordering bound, the per-subframe Doppler step and
// the refusals.
#include "enb/nb_cell/nb_ntn.h"

#include "../lte_cell/child_exit.h"
#include "test_program.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/json.h"
#include "common/json_parse.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/ntn/ntn_cell.h"

#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using Edits = std::vector<std::pair<std::string, std::string>>;

// The standalone anchor of the shipped file moved to band 255 (L-band
// satellite band), with a satellite and SIB31-NB; @p ntn is the `ntn` object.
Edits
satellite(const std::string &ntn, bool with31 = true)
{
    std::string anchor = "dl_earfcn: 228800,\n      n_id_ncell: 7,\n";
    if (with31)
        anchor += "      sib31: { si_periodicity: 128, si_repetition_pattern: 2 },\n";
    if (!ntn.empty())
        anchor += "      ntn: " + ntn + ",\n";
    return {{"dl_earfcn: 3500,\n      n_id_ncell: 7,\n", anchor},
            {"dl_earfcn: 3510,", "dl_earfcn: 228810,"}};
}

const char *const kLeo = "{ default_ephemeris: 'leo', ground_position: { latitude: 45, "
                         "longitude: 5, altitude: 0 }, feeder_doppler_compensation: true }";

class NbNtn : public testing::Test
{
  protected:
    void SetUp() override
    {
        char d[] = "/tmp/norvex_nbntn_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    void TearDown() override
    {
        for (NbCell *n : nacs)
            lte_nbcell_end(n);
        if (cell)
            lte_nbcell_end(cell);
        if (cfg)
            enb_config_free(cfg);
        if (root)
            json_free(root);
        if (ctx)
            json_parse_ctx_free(ctx);
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    void parse(const Edits &edits)
    {
        std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-nbiot.cfg");
        ASSERT_FALSE(text.empty());
        for (const auto &e : edits) {
            const size_t p = text.find(e.first);
            ASSERT_NE(p, std::string::npos) << e.first;
            text.replace(p, e.first.size(), e.second);
        }
        FILE *o = fopen((dir + "/enb.cfg").c_str(), "w");
        fputs(text.c_str(), o);
        fclose(o);
        ctx = json_parse_ctx_new(1);
        json_parse_ctx_define(ctx, "NB_MODE=2");
        root = json_read_file(ctx, (dir + "/enb.cfg").c_str());
        ASSERT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        JSONValue *cells = json_object_get(root, "cell_list");
        for (int i = 0; i < json_array_length(cells); i++)
            json_merge_linked(json_array_get(cells, i), json_object_get(root, "cell_default"));
        JSONValue *nb = json_array_get(json_object_get(root, "nb_cell_list"), 0);
        json_merge_linked(nb, json_object_get(root, "nb_cell_default"));
        cfg = enb_parse_config(root);
        ASSERT_NE(cfg, nullptr);
    }
    void make(const Edits &edits)
    {
        parse(edits);
        if (HasFatalFailure())
            return;
        cell = lte_nbcell_init(nullptr, cfg, &cfg->nb_cells[0]);
        ASSERT_NE(cell, nullptr);
        for (int k = 0; k < cfg->nb_cells[0].non_anchor_count; k++)
            nacs.push_back(
                    lte_nbcell_nac_init(cell, &cfg->nb_cells[0], &cfg->nb_cells[0].non_anchors[k]));
        nb_build_sib1(cell);
    }
    NtnCell *ntn()
    {
        return cell->cell_common.ntn;
    }
    SiEntry *sib31_entry()
    {
        return &cell->sched_sibs[cell->sib31_index];
    }
    static LteRrc_ServingSatelliteInfo_r17 *info(LteRrc_BCCH_DL_SCH_Message_NB *m)
    {
        auto *l = &m->message.u.c1.u.systemInformation_r13.criticalExtensions.u
                           .systemInformation_r13.sib_TypeAndInfo_r13;
        EXPECT_EQ(l->count, 1u);
        EXPECT_EQ(l->elems[0].choice, 11u); // sib31-v1700
        return &l->elems[0].u.sib31_v1700.servingSatelliteInfo_r17;
    }
    // The SIB31-NB of the carrier's encoding, decoded again.
    LteRrc_BCCH_DL_SCH_Message_NB *decoded()
    {
        const SiEntry *e = sib31_entry();
        void *out = nullptr;
        EXPECT_GE(asn1_uper_decode(&out, asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, e->data,
                                   (size_t)e->len, nullptr),
                  0);
        return static_cast<LteRrc_BCCH_DL_SCH_Message_NB *>(out);
    }

    std::string dir;
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    NbCell *cell = nullptr;
    std::vector<NbCell *> nacs;
};

void
put32(std::string &s, uint32_t v)
{
    s.append(reinterpret_cast<const char *>(&v), 4);
}

// tshark's reading of one BCCH-DL-SCH-Message-NB (exported-PDU capture).
std::string
tshark_si(const std::string &dir, const uint8_t *pdu, int len)
{
    std::string f;
    put32(f, 0xa1b2c3d4);
    f.append("\x02\x00\x04\x00", 4);
    put32(f, 0);
    put32(f, 0);
    put32(f, 65535);
    put32(f, 252);
    const std::string name = "lte_rrc.bcch_dl_sch.nb";
    const size_t pad = (4 - name.size() % 4) % 4;
    std::string pkt;
    pkt += '\0';
    pkt += '\x0c';
    pkt += (char)((name.size() + pad) >> 8);
    pkt += (char)((name.size() + pad) & 0xff);
    pkt += name + std::string(pad, '\0');
    pkt += std::string(4, '\0');
    pkt.append(reinterpret_cast<const char *>(pdu), (size_t)len);
    put32(f, 0);
    put32(f, 0);
    put32(f, (uint32_t)pkt.size());
    put32(f, (uint32_t)pkt.size());
    f += pkt;
    const std::string path = dir + "/sib31.pcap";
    FILE *o = fopen(path.c_str(), "wb");
    fwrite(f.data(), 1, f.size(), o);
    fclose(o);
    return norvex_test::run_command("tshark -r " + path + " -V 2>&1");
}

} // namespace

// A LEO satellite over the gateway: the carrier keeps the satellite, its
// SIB31-NB carries the quantised elements, the common TA and the k-Offset of
// the record, is refreshed before each window, and tshark reads it; SIB2-NB
// gets ntn-ConfigCommon-r17 with T318 and the RLC reordering waits out the
// scheduling offset.
TEST_F(NbNtn, StartAndServingSatelliteInformation)
{
    make(satellite(kLeo));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(ntn(), nullptr);
    for (NbCell *n : nacs)
        EXPECT_EQ(n->cell_common.ntn, ntn()) << "non-anchor carriers share the satellite";
    EXPECT_EQ(ntn()->rat_type, NTN_RAT_LEO);
    EXPECT_EQ(cell->sib31_index, cell->n_sched_sibs - 1);
    SiEntry *e = sib31_entry();
    EXPECT_EQ(e->update_cb, &nb_sib31_refresh);
    ASSERT_GT(e->len, 0);

    LteRrc_BCCH_DL_SCH_Message_NB *m = decoded();
    ASSERT_NE(m, nullptr);
    LteRrc_ServingSatelliteInfo_r17 *s = info(m);
    ASSERT_EQ(s->ephemerisInfo_r17.choice, 1u); // orbital parameters
    NtnEphemerisFields f;
    ntn_quantize_orbital_elements(&f, &ntn()->elements, 0);
    const auto *o = &s->ephemerisInfo_r17.u.orbitalParameters;
    int64_t sma = -1;
    ASSERT_GE(asn1_bigint_get_i64(&o->semiMajorAxis_r17, &sma), 0);
    EXPECT_EQ(sma, f.semiMajorAxis);
    EXPECT_EQ((int64_t)o->eccentricity_r17, f.eccentricity);
    EXPECT_EQ((int64_t)o->inclination_r17, f.inclination);
    EXPECT_EQ((int64_t)o->longitude_r17, f.longitude);
    EXPECT_EQ((int64_t)o->periapsis_r17, f.periapsis);
    // The mean anomaly moves on between the build and this read: 7.5 km/s
    // over a few ms at most.
    EXPECT_NEAR((double)o->anomaly_r17, (double)f.meanAnomaly, 20000);
    // Common TA in units of Ts (the record's unit): the gateway's round trip.
    EXPECT_EQ(s->nta_CommonParameters_r17.nta_Common_r17_present, 1u);
    EXPECT_NEAR((double)s->nta_CommonParameters_r17.nta_Common_r17,
                (double)(ntn()->ta_common + ntn()->ta_common_offset), 20);
    {
        double pos[3], vel[3];
        ntn_sat_state_at(pos, vel, ntn(), ntn_time_in_frames(&cell->cell_common, 0), 0);
        const double d = ntn_look_angles(nullptr, nullptr, &ntn()->ground_position, pos);
        EXPECT_NEAR(s->nta_CommonParameters_r17.nta_Common_r17 / 30.72, 2 * d / 299.792458, 1);
    }
    EXPECT_EQ(s->ul_SyncValidityDuration_r17, 0u); // s5 below 2000 km
    EXPECT_EQ((int)s->k_Offset_r17, ntn()->k_offset);
    EXPECT_EQ(s->k_Mac_r17_present, 0u);
    EXPECT_EQ(s->epochTime_r17_present, 0u);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, m);

    // SIB1-NB: the terrestrial barring bars, the satellite one lets in
    // (not barred, with an MME in the configuration).
    const auto *s1 = &cell->sib1->message.u.c1.u.systemInformationBlockType1_r13;
    EXPECT_EQ(s1->cellAccessRelatedInfo_r13.cellBarred_r13, 0u); // barred
    const auto *v1700 = &s1->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                 .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
    EXPECT_EQ(v1700->cellAccessRelatedInfo_NTN_r17_present, 1u);
    EXPECT_EQ(v1700->cellAccessRelatedInfo_NTN_r17.cellBarred_NTN_r17,
              cfg->mme_count > 0 ? 1u : 0u);
    // SIB2-NB: ntn-ConfigCommon-r17, T318 2000 ms, no TA report by default.
    const auto *rr = &cell->sib2->radioResourceConfigCommon_r13;
    EXPECT_EQ(rr->ntn_ConfigCommon_r17_present, 1u);
    EXPECT_EQ(rr->ntn_ConfigCommon_r17.t318_r17, 4u);
    EXPECT_EQ(rr->ntn_ConfigCommon_r17.ta_Report_r17_present, 0u);
    // RLC: the smallest t-Reordering not below 4 k_offset + 60 ms.
    // TS 36.331 T-Reordering values of NB-IoT: 0, 5 .. 100, 110 .. 200, 1600.
    const int bound = 4 * ntn()->k_offset + 60;
    std::vector<int> values;
    for (int v = 0; v <= 100; v += 5)
        values.push_back(v);
    for (int v = 110; v <= 200; v += 10)
        values.push_back(v);
    values.push_back(1600);
    int want = -1;
    for (size_t i = 0; i < values.size() && want < 0; i++)
        if (values[i] >= bound)
            want = (int)i;
    ASSERT_GE(want, 0) << bound;
    EXPECT_EQ(cell->t_reordering_idx, want) << "bound " << bound;
    EXPECT_EQ(cell->t_reordering_ext, 0);

    // The update callback rebuilds it for a later window.
    const int len = nb_sib31_refresh(cell, e, 1280);
    EXPECT_EQ(len, e->len);
    EXPECT_GT(len, 0);

    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    const std::string t = tshark_si(dir, e->data, e->len);
    EXPECT_EQ(t.find("Malformed"), std::string::npos) << t;
    EXPECT_NE(t.find("sib31-v1700"), std::string::npos) << t;
    EXPECT_NE(t.find("orbitalParameters"), std::string::npos) << t;
    EXPECT_NE(t.find("k-Offset-r17: " + std::to_string(ntn()->k_offset)), std::string::npos) << t;
    // SIB2-NB on air with ntn-ConfigCommon-r17.
    const std::string t2 = tshark_si(dir, cell->sched_sibs[0].data, cell->sched_sibs[0].len);
    EXPECT_EQ(t2.find("Malformed"), std::string::npos) << t2;
    EXPECT_NE(t2.find("ntn-ConfigCommon-r17"), std::string::npos) << t2;
    EXPECT_NE(t2.find("t318-r17: ms2000"), std::string::npos) << t2;
    // SIB1-NB on air with cellAccessRelatedInfo-NTN-r17.
    const std::string t1 = tshark_si(dir, cell->sib1_data, cell->sib1_len);
    EXPECT_EQ(t1.find("Malformed"), std::string::npos) << t1;
    EXPECT_NE(t1.find("cellAccessRelatedInfo-NTN-r17"), std::string::npos) << t1;
    EXPECT_NE(t1.find(cfg->mme_count > 0 ? "cellBarred-NTN-r17: notBarred"
                                         : "cellBarred-NTN-r17: barred"),
              std::string::npos)
            << t1;
}

// Broadcast thresholds: a drift of 5 is left out and 6 sent, a variation of
// 2 left out and 3 sent (a negative one cannot go on air), k-Mac 0 left out.
TEST_F(NbNtn, Sib31Thresholds)
{
    make(satellite("{ default_ephemeris: 'leo', n_ta_common: 4000, ta_report: true }"));
    ASSERT_FALSE(HasFatalFailure());
    NtnCell *n = ntn();
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(n->explicit_ta);
    EXPECT_EQ(n->ta_common, (int32_t)rint(4000 * 30.72));
    EXPECT_EQ(cell->sib2->radioResourceConfigCommon_r13.ntn_ConfigCommon_r17.ta_Report_r17_present,
              1u);
    struct Case {
        int drift, var, k_mac;
        bool drift_sent, var_sent;
    } cases[] = {
            {5, 2, 0, false, false},  {6, 3, 0, true, true},          {-5, 0, 0, false, false},
            {-6, -3, 7, true, false}, {300000, 40000, 1, true, true},
    };
    for (const Case &c : cases) {
        n->ta_common_drift = c.drift;
        n->ta_common_drift_var = c.var;
        n->k_mac = c.k_mac;
        LteRrc_BCCH_DL_SCH_Message_NB *m = nb_build_sib31(cell, 0);
        LteRrc_ServingSatelliteInfo_r17 *s = info(m);
        const auto *p = &s->nta_CommonParameters_r17;
        EXPECT_EQ(p->nta_CommonDrift_r17_present != 0, c.drift_sent) << c.drift;
        if (c.drift_sent) {
            EXPECT_EQ(p->nta_CommonDrift_r17, c.drift > 261935 ? 261935 : c.drift);
        }
        EXPECT_EQ(p->nta_CommonDriftVariation_r17_present != 0, c.var_sent) << c.var;
        if (c.var_sent) {
            EXPECT_EQ((int)p->nta_CommonDriftVariation_r17, c.var > 29479 ? 29479 : c.var);
        }
        EXPECT_EQ(s->k_Mac_r17_present != 0, c.k_mac > 0);
        if (c.k_mac > 0) {
            EXPECT_EQ((int)s->k_Mac_r17, c.k_mac);
        }
        EXPECT_EQ((int)p->nta_Common_r17, n->ta_common);
        // The explicit common TA is kept as configured.
        EXPECT_EQ(n->ta_common_drift, c.drift);
        // Every variant encodes within the field ranges.
        uint8_t *buf = nullptr;
        const int64_t len = asn1_uper_encode(&buf, asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, m);
        EXPECT_GT(len, 0) << c.drift << " " << c.var;
        asn1_free(buf);
        asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, m);
    }
}

// State vectors: position in steps of 1.3 m and velocity in steps of
// 0.06 m/s, rounded to the nearest step, from the satellite at the epoch.
TEST_F(NbNtn, Sib31StateVectors)
{
    make(satellite("{ default_ephemeris: 'leo', use_state_vectors: true, ground_position: { "
                   "latitude: -30, longitude: 120, altitude: 50 } }"));
    ASSERT_FALSE(HasFatalFailure());
    CellCommon *cm = &cell->cell_common;
    const int64_t t0 = ntn_time_in_frames(cm, 640);
    LteRrc_BCCH_DL_SCH_Message_NB *m = nb_build_sib31(cell, 640);
    const int64_t t1 = ntn_time_in_frames(cm, 640);
    LteRrc_ServingSatelliteInfo_r17 *s = info(m);
    ASSERT_EQ(s->ephemerisInfo_r17.choice, 0u);
    const auto *v = &s->ephemerisInfo_r17.u.stateVectors;
    const int32_t got[6] = {v->positionX_r17,  v->positionY_r17,  v->positionZ_r17,
                            v->velocityVX_r17, v->velocityVY_r17, v->velocityVZ_r17};
    bool match = false;
    for (int64_t t = t0; t <= t1 && !match; t++) {
        double p[3], w[3];
        ntn_sat_state_at(p, w, ntn(), t, 0);
        match = true;
        for (int k = 0; k < 3; k++) {
            match = match && got[k] == (int32_t)llrint(p[k] / 1.3) &&
                    got[3 + k] == (int32_t)llrint(w[k] / 0.06);
        }
    }
    EXPECT_TRUE(match);
    // |r| of the broadcast position is the default LEO orbit radius.
    const double r =
            1.3 * sqrt((double)got[0] * got[0] + (double)got[1] * got[1] + (double)got[2] * got[2]);
    EXPECT_NEAR(r, 6928000.0, 2.0);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, m);
}

// The anchor's subframe step: the feeder Doppler pre-compensation goes into
// the descriptor (value and frequency shift); a non-anchor carrier and a
// terrestrial anchor get none.
TEST_F(NbNtn, SubframeDopplerStep)
{
    make(satellite(kLeo));
    ASSERT_FALSE(HasFatalFailure());
    NbDlSubframeDesc d{};
    cell->sfn = 3;
    cell->sf = 4;
    nb_cell_ntn_subframe(cell, &d);
    EXPECT_NE(d.freq_offset, 0.0f);
    EXPECT_FLOAT_EQ(d.freq_offset, (float)ntn()->dl_shift);
    EXPECT_EQ(d.ntn_value, (int32_t)lrintf(d.freq_offset));
    // Over the zenith of a LEO pass the Doppler is small but the satellite
    // moves: within the 24 ppm of a LEO orbit.
    EXPECT_LT(fabs(d.freq_offset), 24e-6 * (double)ntn()->feeder_ul_freq);
    NbDlSubframeDesc dn{};
    ASSERT_FALSE(nacs.empty());
    nb_cell_ntn_subframe(nacs[0], &dn);
    EXPECT_EQ(dn.freq_offset, 0.0f);
    EXPECT_EQ(dn.ntn_value, 0);
}

// Refusals: a satellite carrier without `sib31` or without `ntn`, and a
// terrestrial carrier with either.
TEST_F(NbNtn, Refusals)
{
    struct Case {
        Edits edits;
        const char *text;
    } cases[] = {
            {satellite(kLeo, false), "Expected 'sib31' configuration parameter in a NTN cell"},
            {satellite("", true), "Expected 'ntn' configuration parameter in a NTN cell"},
            {{{"dl_earfcn: 3500,\n      n_id_ncell: 7,\n",
               "dl_earfcn: 3500,\n      n_id_ncell: 7,\n      ntn: " + std::string(kLeo) + ",\n"}},
             "'sib31' or 'ntn' configuration parameter set in a non NTN cell"},
            {{{"dl_earfcn: 3500,\n      n_id_ncell: 7,\n",
               "dl_earfcn: 3500,\n      n_id_ncell: 7,\n      sib31: { si_periodicity: 128, "
               "si_repetition_pattern: 2 },\n"}},
             "'sib31' or 'ntn' configuration parameter set in a non NTN cell"},
    };
    for (const Case &c : cases) {
        parse(c.edits);
        ASSERT_FALSE(HasFatalFailure());
        const enb_test::Exit r =
                enb_test::run_child([&] { lte_nbcell_init(nullptr, cfg, &cfg->nb_cells[0]); });
        EXPECT_EQ(r.status, 1) << c.text << "\n" << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        enb_config_free(cfg);
        cfg = nullptr;
        json_free(root);
        root = nullptr;
        json_parse_ctx_free(ctx);
        ctx = nullptr;
    }
}

namespace
{

double
now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

} // namespace

// The running program with a standalone NB-IoT cell in band 255 through a
// LEO satellite: it starts, broadcasts MIB-NB, SIB1-NB and its SI messages
// (SIB31-NB among them) and logs the satellite's feeder Doppler and delay.
TEST(NbNtnProgram, SatelliteCarrierOnAir)
{
    std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-nbiot.cfg");
    ASSERT_FALSE(text.empty());
    auto rep = [&](const std::string &a, const std::string &b) {
        const size_t p = text.find(a);
        ASSERT_NE(p, std::string::npos) << a;
        text.replace(p, a.size(), b);
    };
    for (const auto &e : satellite(kLeo))
        rep(e.first, e.second);
    rep("log_options: \"all.level=warn,all.max_size=32\"",
        "log_options: \"all.level=warn,all.max_size=32,phy.level=debug,phy.ntn=1,"
        "rrc.level=debug,bcch=1,mib=1\"");
    char d[] = "/tmp/norvex_nbntn_prog_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    rep("log_filename: \"/tmp/enb.log\"", "log_filename: \"" + dir + "/enb.log\"");
    FILE *o = fopen((dir + "/enb.cfg").c_str(), "w");
    fputs(text.c_str(), o);
    fclose(o);
    ASSERT_EQ(access(norvex_test::program_path().c_str(), X_OK), 0)
            << norvex_test::program_path() << " is not built";

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        freopen("out", "w", stdout);
        freopen("err", "w", stderr);
        freopen("/dev/null", "r", stdin);
        const std::string prog = norvex_test::program_path();
        execl(prog.c_str(), prog.c_str(), "-n", "-D", "NB_MODE=2", "-D", "COM_ADDR=127.0.0.1:0",
              "-D", "GTP_ADDR=127.0.1.1:0", "-D", "SCTP_UDP_PORT=0", "enb.cfg", (char *)nullptr);
        _exit(127);
    }
    const char *lines[] = {"[RRC] DL    - 02 BCCH-BCH-NB: Master Information Block\n",
                           "[RRC] DL    - 02 BCCH-NB: SIB1\n", "[RRC] DL    - 02 BCCH-NB: SIB\n",
                           "ta_common=", "feeder_dl_freq_shift="};
    std::string l;
    bool all = false;
    const double t0 = now_s();
    while (!all && now_s() - t0 < 60) {
        l = norvex_test::read_file(dir + "/enb.log");
        all = true;
        for (const char *w : lines)
            all = all && l.find(w) != std::string::npos;
        if (!all)
            usleep(50000);
    }
    EXPECT_TRUE(norvex_test::wait_signal_caught(pid, SIGINT));
    kill(pid, SIGINT);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << "status " << st << norvex_test::read_file(dir + "/err");
    for (const char *w : lines)
        EXPECT_NE(l.find(w), std::string::npos) << w;
    // The four SI messages (SIB2-NB, SIB22-NB, SIB31-NB after them) fit
    // their blocks: the program refused none.
    EXPECT_EQ(norvex_test::read_file(dir + "/err").find("too large"), std::string::npos);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}
