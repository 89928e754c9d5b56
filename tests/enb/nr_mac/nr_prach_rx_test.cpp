// NR uplink reception and PRACH handling of in-process cells: the PRACH
// occasions a cell searches against the TS 38.211 tables and the
// TS 38.321 / TS 38.213 rules re-derived in a small python model; PRACH
// detections creating their UE with its random-access fields and response
// reference slot, their log line, the ignore count, the Direct-To-Cell
// one-shot filter, dedicated preambles and discarded events; the PUSCH
// descriptors prepared two slots ahead from the UL schedule entries; and a
// preamble synthesised with numpy received by the cell's owner callback
// through a real demodulator.
#include "../nr_cell/nr_cell_fixture.h"
#include "test_util.h"

#include "common/cevent.h"
#include "common/hook/hook_host.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "common/log.h"
#include "enb/engine/engine.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/msg_list.h"
#include "libcutils/stack.h"
#include "libltephy/nr_dec.h"
#include "radio/lte_input.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const char *k_python = "/usr/bin/python3";

// The PRACH of the test cell (index 159: B4 in subframe 9 from symbol 0, one
// PRACH slot a subframe, the second at 30 kHz; TS 38.211 Table 6.3.3.2-3):
// s_id 0 and t_id 19, so RA-RNTI 1 + 14 x 19 (TS 38.321 5.1.3).
constexpr int kSlot159 = 19;
constexpr int kRaRnti159 = 1 + 14 * kSlot159;

struct Det {
    int preamble;
    int ta;
    float snr = 15.0f;
    float power = -80.0f;
    int freq_valid = 0;
    float freq = 0;
};

std::string
replace_all(std::string s, const std::string &from, const std::string &to)
{
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

// The keys of the test cell with another PRACH index, FDM and SSBs per RO.
std::string
cell_keys(int index, int fdm, const char *ssb_per_ro)
{
    std::string k = nr_cell_test::nr_cell_keys;
    k = replace_all(k, "prach_config_index: 159", "prach_config_index: " + std::to_string(index));
    k = replace_all(k, "msg1_fdm: 1", "msg1_fdm: " + std::to_string(fdm));
    return replace_all(k, "ssb_per_prach_occasion: '1'",
                       std::string("ssb_per_prach_occasion: '") + ssb_per_ro + "'");
}

class NrPrachRx : public nr_cell_test::NrCellEnb
{
  protected:
    void SetUp() override
    {
        if (!dsu_stack_state())
            dsu_stack_init();
        log_path = testing::TempDir() + "nr_prach_rx_" + std::to_string(getpid()) + ".log";
        log = lte_log_new(0);
        lte_log_open_file(log, log_path.c_str());
        lte_log_use_layer(log, LOG_LAYER_PHY);
        lte_log_use_layer(log, LOG_LAYER_MAC);
        lte_log_set_level(log, LOG_LAYER_PHY, LOG_LEVEL_INFO);
        lte_log_set_level(log, LOG_LAYER_MAC, LOG_LEVEL_INFO);
    }
    void TearDown() override
    {
        if (enb) {
            enb->log = nullptr;
            cell()->cell_common.log = nullptr;
            NrCellEnb::TearDown();
        }
        lte_log_free(log);
        unlink(log_path.c_str());
    }
    // A 30 kHz DDDSU cell of @p keys and SSB bitmap @p ssb.
    void start(const std::string &keys = nr_cell_test::nr_cell_keys,
               const std::string &ssb = "10000000")
    {
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '" + ssb + "', " + keys + "}");
        ASSERT_FALSE(HasFatalFailure());
        enb->log = log;
        cell()->cell_common.log = log;
    }
    // The shipped configuration's first cell.
    void start_shipped()
    {
        JSONParseContext *fctx = json_parse_ctx_new(1);
        const std::string path = std::string(NORVEX_SOURCE_DIR) + "/config/gnb-sa.cfg";
        JSONValue *froot = json_read_file(fctx, path.c_str());
        ASSERT_NE(froot, nullptr) << json_parse_ctx_get_error(fctx);
        JSONValue *c = json_array_get(json_object_get(froot, "nr_cell_list"), 0);
        ASSERT_NE(c, nullptr);
        size_t len = 0;
        char *text = json_to_string(c, &len);
        ASSERT_NE(text, nullptr);
        const std::string cell_text(text, len);
        tvk_free(text);
        json_free(froot);
        json_parse_ctx_free(fctx);
        build(cell_text);
        ASSERT_FALSE(HasFatalFailure());
        enb->log = log;
        cell()->cell_common.log = log;
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    std::vector<std::string> log_lines()
    {
        lte_log_flush(log);
        std::istringstream is(norvex_test::read_file(log_path));
        std::vector<std::string> out;
        for (std::string l; std::getline(is, l);)
            out.push_back(l);
        return out;
    }
    // The text from @p key on of every log line that holds it.
    std::vector<std::string> lines_from(const std::string &key)
    {
        std::vector<std::string> out;
        for (const std::string &l : log_lines()) {
            const size_t at = l.find(key);
            if (at != std::string::npos)
                out.push_back(l.substr(at));
        }
        return out;
    }
    // The PRACH occasions of UL slot @p slot of frame @p frame with
    // @p dets detected in occasion @p ro, handed to the cell as a kind-10
    // result (with @p discard as the queue's flush would).
    void detect(int frame, int slot, const std::vector<Det> &dets, int ro = 0, int discard = 0)
    {
        NrCell *c = cell();
        NrPrachOccasion *occ = nullptr;
        const int n = nr_ul_prach_occasions(c, (int64_t)frame * (10 << c->ul_mu) + slot, &occ);
        ASSERT_GT(n, ro);
        PrachResult &res = occ[ro].res;
        res.first_prb = occ[ro].first_rb;
        for (const Det &d : dets) {
            PrachDetection &x = res.det[res.n_det++];
            x.preamble = (uint8_t)d.preamble;
            x.ta = (int16_t)d.ta;
            x.peak_to_mean = d.snr;
            x.power = d.power;
            x.freq_valid = (uint8_t)d.freq_valid;
            x.freq_offset = d.freq;
        }
        EnbRxPayload p = {};
        p.sub_kind = NR_DEMOD_EV_PRACH;
        p.ptr = occ;
        p.count = n;
        nr_handle_rx_event(c, &p, discard);
    }
    std::vector<NrUeCtx *> waiting()
    {
        std::vector<NrUeCtx *> v;
        NrUeCtx *ue;
        list_for_each_entry(ue, &cell()->ra_wait_list, ra_link)
        {
            v.push_back(ue);
        }
        return v;
    }
    int ue_count()
    {
        int n = 0;
        CellCommon *cm = &cell()->cell_common;
        for (ListHead *p = cm->ue_list.next; p != &cm->ue_list; p = p->next)
            n++;
        return n;
    }
    uint32_t prach_events()
    {
        const CEventCounters *k = &cell()->cell_common.counters;
        return k->counters[cevent_table[CEV_PRACH].index[k->ev_type]];
    }
    std::string log_path;
    LogCtx *log = nullptr;
};

/* ---- Occasions ---- */

struct OccCase {
    const char *name;
    int index, fdm;
    const char *ssb_per_ro;
    int z; // ssb_per_prach_occasion as an index of "1/8" .. "16"
    const char *ssb;
    int n_ssb;
};

class NrPrachOcc : public NrPrachRx, public testing::WithParamInterface<OccCase>
{
};

TEST_P(NrPrachOcc, OccasionsAgainstTheTables)
{
    const OccCase &oc = GetParam();
    if (access(k_python, X_OK) != 0)
        NORVEX_SKIP(k_python << " is missing");
    NORVEX_REQUIRE_SHARED(unpaired, "3gpp/nr/nr_prach_config_fr1_unpaired.txt");
    if (oc.index < 0)
        start_shipped();
    else
        start(cell_keys(oc.index, oc.fdm, oc.ssb_per_ro), oc.ssb);
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    const int index = oc.index < 0 ? 159 : oc.index;
    const int n_frames = 16, uspf = 10 << c->ul_mu;
    // The model: the occasions of 16 frames on the DDDSU pattern.
    std::string ul;
    for (int s = 0; s < 40; s++)
        ul += (s ? "," : "") + std::to_string(s % 5 == 4 ? 14 : s % 5 == 3 ? 2 : 0);
    char tmp[] = "/tmp/norvex_prach_occ_XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    const std::string in = std::string(tmp) + "/cases";
    {
        std::ofstream f(in);
        // TS 38.211 Table 6.3.3.2-1: L_RA 139 at 30 kHz on a 30 kHz PUSCH
        // takes 12 RBs.
        f << "0 0 " << index << " 1 1 " << oc.fdm << " " << oc.z << " " << oc.n_ssb << " "
          << n_frames << " " << c->prach.first_rb << " 12 " << ul << "\n";
    }
    int st = 0;
    const std::string dir = unpaired.substr(0, unpaired.rfind('/'));
    const std::string out = norvex_test::run_command(
            std::string(k_python) + " " + NORVEX_SOURCE_DIR +
                    "/tests/enb/nr_mac/nr_prach_occ.py '" + dir + "' '" + in + "'",
            &st);
    EXPECT_EQ(system(("rm -rf " + std::string(tmp)).c_str()), 0);
    ASSERT_EQ(st, 0) << out;
    std::multiset<std::string> want, mine;
    std::istringstream is(out);
    for (std::string l; std::getline(is, l);)
        if (!l.empty())
            want.insert(l);
    ASSERT_FALSE(want.empty());
    for (int fr = 0; fr < n_frames; fr++)
        for (int s = 0; s < uspf; s++) {
            NrPrachOccasion *occ = nullptr;
            const int n = nr_ul_prach_occasions(c, (int64_t)fr * uspf + s, &occ);
            for (int i = 0; i < n; i++) {
                const auto *d = static_cast<const NrPrachOccDesc *>(occ[i].owner_ref);
                ASSERT_NE(d, nullptr);
                EXPECT_EQ(d->frame, fr);
                EXPECT_EQ(d->slot, s);
                EXPECT_EQ(d->sul_idx, -1);
                EXPECT_EQ(d->msga_ro, -1);
                EXPECT_EQ(d->bwp_idx, c->prach_ul_bwp);
                EXPECT_EQ(occ[i].config_idx, 0);
                std::ostringstream o;
                o << "0 " << fr << " " << s << " " << (int)occ[i].start_symb << " "
                  << occ[i].first_rb << " " << d->ra_rnti << " " << (int)d->first_ssb;
                mine.insert(o.str());
            }
            tvk_free(occ);
        }
    EXPECT_EQ(mine, want);
    // Past the last frame: the frame number wraps with the slot count.
    NrPrachOccasion *occ = nullptr;
    const int n_wrap = nr_ul_prach_occasions(c, (int64_t)1024 * uspf + kSlot159, &occ);
    NrPrachOccasion *occ0 = nullptr;
    EXPECT_EQ(n_wrap, nr_ul_prach_occasions(c, kSlot159, &occ0));
    tvk_free(occ);
    tvk_free(occ0);
}

const OccCase k_occ_cases[] = {
        // The shipped configuration: one SSB, one RO a frame.
        {"Shipped", -1, 1, "1", 3, "", 1},
        // Six A1 ROs in frames 1 mod 4, two in frequency, 2 ROs per SSB of
        // four: the last 4 ROs of the period carry no SSB.
        {"A1EveryFourthFrameFdm2", 69, 2, "1/2", 2, "11110000", 4},
        // Twelve A1 ROs a frame, four in frequency, 2 SSBs per RO.
        {"A1TwoSlotsFdm4", 81, 4, "2", 4, "11110000", 4},
};
INSTANTIATE_TEST_SUITE_P(Cells, NrPrachOcc, testing::ValuesIn(k_occ_cases),
                         [](const testing::TestParamInfo<OccCase> &i) {
                             return std::string(i.param.name);
                         });

/* ---- Detections ---- */

struct UeCase {
    int frame, preamble, ta;
};

class NrPrachNewUe : public NrPrachRx, public testing::WithParamInterface<UeCase>
{
};

TEST_P(NrPrachNewUe, UeWithItsRandomAccessFields)
{
    const UeCase &k = GetParam();
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    const uint32_t before = prach_events();
    detect(k.frame, kSlot159, {{k.preamble, k.ta}});
    EXPECT_EQ(prach_events(), before + 1);
    const auto w = waiting();
    ASSERT_EQ(w.size(), 1u);
    const NrUeCtx *ue = w[0];
    EXPECT_EQ(ue->c.state, UE_STATE_RA);
    EXPECT_EQ(ue->cell, c);
    EXPECT_EQ(ue->ra_rnti, kRaRnti159);
    EXPECT_LT(ue->ra_rnti, LAST_RA_RNTI_NR);
    EXPECT_EQ(ue->ra_rapid, k.preamble);
    EXPECT_EQ(ue->ra_ta, k.ta);
    EXPECT_EQ(ue->ra_ssb_index, 0);
    EXPECT_EQ(ue->ra_sdt, 0);
    // The window counts from the slot after the preamble (one slot long),
    // in DL slots of the same numerology, over 1024 frames.
    EXPECT_EQ(ue->ra_ref_slot, (k.frame * 20 + kSlot159 + 1) % 20480);
    EXPECT_GE(ue->c.rnti, NR_RNTI_MIN);
    EXPECT_LE(ue->c.rnti, NR_RNTI_MAX);
}

const UeCase k_ue_cases[] = {
        {5, 3, 17},
        {0, 0, 0},
        // The last frame: the reference slot wraps to 0.
        {1023, 7, 250},
};
INSTANTIATE_TEST_SUITE_P(Preambles, NrPrachNewUe, testing::ValuesIn(k_ue_cases));

TEST_F(NrPrachRx, SsbOfThePreambleAndTheFrequencyIndexInTheRaRnti)
{
    // Two SSBs per RO, four in frequency: RO f = 1 starts at SSB 2; its
    // preambles 32..63 belong to the second SSB of the RO, their first 8
    // being contention-based (TS 38.213 8.1, TS 38.321 5.1.1).
    start(cell_keys(81, 4, "2"), "11110000");
    ASSERT_FALSE(HasFatalFailure());
    detect(3, 9, {{33, 5}}, 0);
    detect(3, 9, {{35, 6}}, 1);
    const auto w = waiting();
    ASSERT_EQ(w.size(), 2u);
    // Index 81's first RO of slot 9: subframe 4, symbol 0: s_id 0, t_id 9.
    EXPECT_EQ(w[0]->ra_rnti, 1 + 14 * 9);
    EXPECT_EQ(w[0]->ra_ssb_index, 1);
    EXPECT_EQ(w[1]->ra_rnti, 1 + 14 * 9 + 14 * 80);
    EXPECT_EQ(w[1]->ra_ssb_index, 3);
    // A1 lasts one slot: the window counts from slot 10.
    EXPECT_EQ(w[1]->ra_ref_slot, 3 * 20 + 10);
    const auto l = lines_from("sequence_index=35");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find(" ssb_index=3"), std::string::npos) << l[0];
}

TEST_F(NrPrachRx, LogLineOfADetection)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    Det d{3, 17, 12.0f, -80.0f, 1, 250.0f};
    detect(5, kSlot159, {d});
    const auto l = lines_from("sequence_index=");
    ASSERT_EQ(l.size(), 1u);
    char want[160];
    snprintf(want, sizeof(want),
             "sequence_index=3 ta=17 prb=%d:12 symb=0:12 freq_shift=250.0 snr=12.0 p=%0.1f",
             c->prach.first_rb, -80.0f + c->cell_common.rx_epre_offset);
    EXPECT_EQ(l[0], want);
    // The line carries the occasion's frame and slot on the PRACH channel.
    for (const std::string &x : log_lines()) {
        if (x.find("sequence_index=") != std::string::npos) {
            EXPECT_NE(x.find("PRACH"), std::string::npos) << x;
        }
    }
}

TEST_F(NrPrachRx, FeaturePartitionOfTheShippedCell)
{
    // Preambles 8..15 are the small-data partition of the shipped cell.
    start_shipped();
    ASSERT_FALSE(HasFatalFailure());
    detect(2, kSlot159, {{9, 1}, {2, 1}});
    const auto w = waiting();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0]->ra_sdt, 1);
    EXPECT_EQ(w[0]->ra_rapid, 9);
    EXPECT_EQ(w[1]->ra_sdt, 0);
    const auto l = lines_from("sequence_index=9 ");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find(" prach_feature_index=0 "), std::string::npos) << l[0];
}

TEST_F(NrPrachRx, RachIgnoreCountSkipsTheFirstDetections)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    cell()->ue_opts.rach_ignore_count = 2;
    detect(1, kSlot159, {{1, 0}});
    detect(2, kSlot159, {{2, 0}});
    EXPECT_EQ(ue_count(), 0);
    EXPECT_EQ(cell()->ue_opts.rach_ignore_count, 0);
    detect(3, kSlot159, {{3, 0}});
    EXPECT_EQ(ue_count(), 1);
    const auto l = lines_from("sequence_index=");
    ASSERT_EQ(l.size(), 3u);
    const std::string tag = " (ignored due to rach_ignore_count)";
    EXPECT_NE(l[0].find(tag), std::string::npos) << l[0];
    EXPECT_NE(l[1].find(tag), std::string::npos) << l[1];
    EXPECT_EQ(l[2].find(tag), std::string::npos) << l[2];
}

TEST_F(NrPrachRx, DirectToCellIgnoresTheDetectionAfterEachAcceptedOne)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    cell()->direct_to_cell = 1;
    detect(4, kSlot159, {{1, 0}, {2, 0}});
    detect(5, kSlot159, {{3, 0}});
    const auto w = waiting();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0]->ra_rapid, 1);
    EXPECT_EQ(w[1]->ra_rapid, 3);
    // The window counts one PRACH period (x = 1 frame) later.
    EXPECT_EQ(w[0]->ra_ref_slot, 20 + 4 * 20 + kSlot159 + 1);
    EXPECT_EQ(cell()->prach_ignore_next, 1);
}

struct CfCase {
    const char *name;
    int cfra;        // reconf_sync_cfra
    int state;       // the holder's state
    int own_offset;  // the holder's preamble - the detected one
    bool resumed;    // the holder waits for its response
    int state_after; // its state then
    bool keeps;      // it keeps its preamble
};

class NrPrachCf : public NrPrachRx, public testing::WithParamInterface<CfCase>
{
};

TEST_P(NrPrachCf, DedicatedPreamble)
{
    const CfCase &k = GetParam();
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    c->reconf_sync_cfra = (uint8_t)k.cfra;
    RaPreambleTable *t = &c->prach.cf_table;
    ASSERT_GT(t->count, 4);
    NrUeCtx *ue = nr_ue_alloc1(c, -1, nullptr, 0, 0);
    ASSERT_NE(ue, nullptr);
    enb_set_ue_state(&ue->c, k.state);
    const int slot = 2, preamble = t->first + slot;
    t->nr_ue[slot] = ue;
    ue->ra_cf_preamble = (uint8_t)(preamble + k.own_offset);
    if (k.own_offset)
        t->nr_ue[slot + k.own_offset] = ue;
    detect(6, kSlot159, {{preamble, 9}});
    EXPECT_EQ(ue_count(), 1); // never a new UE
    EXPECT_EQ(ue->c.state, k.state_after);
    const auto w = waiting();
    EXPECT_EQ(w.size(), k.resumed ? 1u : 0u);
    if (k.resumed) {
        EXPECT_EQ(w[0], ue);
        EXPECT_EQ(ue->ra_rapid, preamble);
        EXPECT_EQ(ue->ra_rnti, kRaRnti159);
        char want[80];
        snprintf(want, sizeof(want), "Contention free preamble %d: Resuming ue_id=0x%04x", preamble,
                 ue->c.enb_ue_id);
        EXPECT_EQ(lines_from(want).size(), 1u) << want;
    }
    EXPECT_EQ(ue->ra_cf_preamble != 0, k.keeps);
    EXPECT_EQ(t->nr_ue[slot] == ue, k.keeps);
    EXPECT_EQ(t->nr_ue[slot + k.own_offset] == ue, k.keeps);
    const auto l = lines_from("sequence_index=");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find(" cf=1"), std::string::npos) << l[0];
}

const CfCase k_cf_cases[] = {
        {"StoppedHolderResumes", 1, UE_STATE_STOPPED, 0, true, UE_STATE_RA, true},
        {"ConnectedHolderStopsAndLosesIt", 1, UE_STATE_CONNECTED, 0, false, UE_STATE_STOPPED,
         false},
        {"HolderOfAnotherPreambleStops", 1, UE_STATE_STOPPED, 1, false, UE_STATE_STOPPED, false},
        {"NotAcceptedWithoutCfra", 0, UE_STATE_STOPPED, 0, false, UE_STATE_STOPPED, true},
};
INSTANTIATE_TEST_SUITE_P(Holders, NrPrachCf, testing::ValuesIn(k_cf_cases),
                         [](const testing::TestParamInfo<CfCase> &i) {
                             return std::string(i.param.name);
                         });

// What the data hook saw.
struct HookSeen {
    int calls = 0;
    TvkHookPoint pt = {};
} g_hook_seen;

int
hook_observe(TvkHookCtx *, TvkHookPoint *pt)
{
    g_hook_seen.calls++;
    g_hook_seen.pt = *pt;
    return 0;
}

TEST_F(NrPrachRx, DataHookObservesEveryDetection)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    TvkHookCtx *h = tvk_hook_ctx_new(nullptr);
    ASSERT_NE(h, nullptr);
    h->observe = hook_observe;
    enb->data_hook = h;
    g_hook_seen = HookSeen();
    // Also a detection the ignore count then drops.
    cell()->ue_opts.rach_ignore_count = 1;
    detect(700, kSlot159, {{6, 2}});
    enb->data_hook = nullptr;
    tvk_hook_ctx_free(h);
    EXPECT_EQ(ue_count(), 0);
    ASSERT_EQ(g_hook_seen.calls, 1);
    const TvkHookPoint &pt = g_hook_seen.pt;
    EXPECT_EQ(pt.id, TVK_HOOK_NR_PRACH);
    EXPECT_EQ(pt.max_len, 0); // read only
    EXPECT_EQ(pt.info[0], 6);
    uint16_t frame = 0, id = 0;
    memcpy(&frame, &pt.info[2], 2);
    memcpy(&id, &pt.info[6], 2);
    EXPECT_EQ(frame, 700);
    EXPECT_EQ(pt.info[4], kSlot159);
    EXPECT_EQ(id, cell()->cell_common.cell_id);
}

TEST_F(NrPrachRx, SatelliteTimeShiftAndKmac)
{
    // A large time shift of 2 PRACH symbols (128 TA units each at the
    // PRACH numerology, here the UL one) and k_mac of 3 ms.
    start();
    ASSERT_FALSE(HasFatalFailure());
    CellCommon *cm = &cell()->cell_common;
    ASSERT_EQ(cm->ntn, nullptr);
    cm->ntn = tvk_new<NtnCell>();
    cm->ntn->large_time_shift = 1;
    cm->ntn->large_time_shift_symbols = 2;
    cm->ntn->large_time_shift_value = 2;
    cm->ntn->k_mac = 3;
    detect(9, kSlot159, {{1, 10}});
    const auto w = waiting();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->ra_ta, 10 + 2 * 128);
    EXPECT_EQ(w[0]->ra_ref_slot, (3 << 1) + 9 * 20 + kSlot159 + 1);
    const auto l = lines_from("sequence_index=1 ");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find(" ta=266 "), std::string::npos) << l[0];
    EXPECT_NE(l[0].find(" lts_symb=2 "), std::string::npos) << l[0];
}

TEST_F(NrPrachRx, TwoStepPreamblesMakeNoUe)
{
    // A shared RO whose preambles 8..11 of each SSB are two-step ones.
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    lte_log_set_level(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
    NrTwoStepRach *ts = &c->two_step;
    ASSERT_EQ(ts->ro, nullptr);
    ts->ro = tvk_new_array<NrTwoStepRo>(1); // freed with the cell's PRACH
    ts->ro_count = 1;
    ts->enabled = 1;
    ts->first_preamble = 8;
    ts->cb_per_ssb_per_sro = 4;
    c->ul_bwp[c->prach_ul_bwp].features.msga_cfg_idx = 0;
    detect(3, kSlot159, {{9, 1}, {3, 1}});
    const auto w = waiting();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->ra_rapid, 3);
    const auto l = lines_from("sequence_index=9 ");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find(" two_steps=1 "), std::string::npos) << l[0];
    EXPECT_EQ(lines_from("two-step preamble 9 dropped").size(), 1u);
}

TEST_F(NrPrachRx, DedicatedPreambleWithoutHolderIsDropped)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    cell()->reconf_sync_cfra = 1;
    detect(6, kSlot159, {{cell()->prach.cf_table.first + 1, 9}});
    EXPECT_EQ(ue_count(), 0);
}

TEST_F(NrPrachRx, DiscardedEventsCreateNothingAndKeepTheTime)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    const uint32_t before = prach_events();
    detect(6, kSlot159, {{4, 9}}, 0, 1);
    EXPECT_EQ(ue_count(), 0);
    EXPECT_EQ(prach_events(), before);
    EXPECT_TRUE(lines_from("sequence_index=").empty());
    c->rx_frame = 11;
    c->rx_slot = 4;
    EnbRxPayload p = {};
    p.sub_kind = NR_DEMOD_EV_SLOT;
    p.sfn = 12;
    p.sf = 5;
    p.count = NR_SLOT_SKIPPED;
    nr_handle_rx_event(c, &p, 1);
    EXPECT_EQ(c->rx_frame, 11);
    EXPECT_EQ(c->rx_slot, 4);
    nr_handle_rx_event(c, &p, 0);
    EXPECT_EQ(c->rx_frame, 12);
    EXPECT_EQ(c->rx_slot, 5);
    EXPECT_EQ(c->rx_slot_skipped, 1);
}

TEST_F(NrPrachRx, DetectionThroughTheEngineQueue)
{
    // The owner callback posts the result list; the engine's handler hands
    // it to the cell.
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    NrPrachOccasion *occ = nullptr;
    const int n = nr_ul_prach_occasions(c, 7 * 20 + kSlot159, &occ);
    ASSERT_EQ(n, 1);
    occ[0].res.n_det = 1;
    occ[0].res.det[0].preamble = 6;
    occ[0].res.det[0].ta = 3;
    NrDemodEvent ev = {};
    ev.kind = NR_DEMOD_EV_PRACH;
    ev.list.list = occ;
    ev.list.count = n;
    nr_ul_slot_start(c, &ev);
    LteDeadlineQueue *q = &enb->queue;
    ASSERT_FALSE(list_empty(&q->posted));
    DeadlineItem *item = list_entry(q->posted.prev, DeadlineItem, link);
    const EnbEvent *e = container_of(item, EnbEvent, item);
    EXPECT_EQ(e->kind, ENB_EVENT_NR);
    EXPECT_EQ(e->payload.rx.sub_kind, NR_DEMOD_EV_PRACH);
    list_del(&item->link);
    EXPECT_EQ(item->run(item, q), DEADLINE_RUN_TAKEN);
    const auto w = waiting();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->ra_rapid, 6);
}

/* ---- PUSCH reception preparation ---- */

class NrUlPrepare : public NrPrachRx
{
  protected:
    // A UE whose msg3-like PUSCH waits in UL slot @p s with @p n_rep
    // repetitions.
    NrUlDataTransfer *pusch_ue(int64_t s, int n_rep, NrUeCtx **out = nullptr)
    {
        NrCell *c = cell();
        NrUeCtx *ue = nr_ue_alloc1(c, -1, nullptr, 0, 0);
        EXPECT_NE(ue, nullptr);
        if (!ue)
            return nullptr;
        enb_set_ue_state(&ue->c, UE_STATE_RECV_MSG3);
        NrUeServCell *sc = ue->serv_cells[0];
        NrUeUlCarrier *car = &sc->ul;
        NrUlDataTransfer *dt = &sc->ul_harq[0];
        dt->state = UL_DT_WAIT_RX;
        dt->rx_slot = (int32_t)s;
        auto *r = static_cast<NrRbRange *>(tvk_malloc(sizeof(NrRbRange)));
        r->start = 10;
        r->count = 4;
        dt->rb_alloc.ranges = r;
        dt->rb_alloc.n_ranges = 1;
        dt->rb_alloc.n_prb = 4;
        dt->start_symb = 0;
        dt->n_symb = 14;
        dt->dmrs_id0 = dt->dmrs_id1 = dt->dmrs_id_tp = dt->data_scrambling_id = -1;
        dt->dmrs_max_len = 1;
        dt->n_layer = 1;
        dt->tb_len = 9;
        dt->mod = 1;
        dt->rv = 0;
        dt->new_data = 1;
        dt->n_rep = (uint8_t)n_rep;
        dt->cur_rep = 0;
        dt->msg3 = 1;
        dt->serv_ul = car->cur_ul_bwp;
        for (int k = 0; k < n_rep; k++)
            nr_ue_mark_ul_sched(car, s + k, dt, NR_UL_SCHED_PUSCH);
        if (out)
            *out = ue;
        return dt;
    }
    // The receive side: every published record in order.
    std::vector<NrUlRxSlot *> take_records()
    {
        std::vector<NrUlRxSlot *> v;
        NrCell *c = cell();
        int idx = 0;
        while (dsu_ring_read_wait(c->demod_ring, &idx, 0) > 0) {
            v.push_back(&c->ul_rx_slots[idx]);
            dsu_ring_read_done(c->demod_ring, 1);
        }
        return v;
    }
    // Releases the PUSCH list of @p r as its result handling ends.
    void release_pusch(NrUlRxSlot *r)
    {
        for (int i = 0; i < r->n_pusch; i++)
            nr_pusch_rx_free(&r->pusch[i]);
        tvk_free(r->pusch);
        r->pusch = nullptr;
        r->n_pusch = r->pusch_cap = 0;
    }
    // One slot start of the cell for announced UL slot @p ul.
    void slot_start(int64_t ul)
    {
        NrCell *c = cell();
        const int uspf = 10 << c->ul_mu;
        nr_cell_slot_event(c, (int)((ul / uspf) % 1024), (int)(ul % uspf), (ul + 1) * 30720);
        nr_cell_slot_start(c);
        nr_prepare_dl_tx(c);
        RfPort *port = c->cell_common.rf_port;
        if (EnbDlPortList *h = port->dl_list) {
            port->dl_list = nullptr;
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
    }
};

TEST_F(NrUlPrepare, TwoRecordsForTheSlotsBeforeTheFirstPreparation)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const auto r = take_records();
    ASSERT_EQ(r.size(), (size_t)NR_UL_RX_AHEAD);
    for (const NrUlRxSlot *x : r) {
        EXPECT_EQ(x->n_pusch + x->n_pucch + x->n_srs, 0);
        EXPECT_EQ(x->slot, -1);
    }
}

TEST_F(NrUlPrepare, PuschDescriptorOfTheSlotTwoAhead)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    take_records();
    const int64_t ul = 3 * 20 + 2;
    NrUeCtx *ue = nullptr;
    NrUlDataTransfer *dt = pusch_ue(ul + 2, 1, &ue);
    ASSERT_NE(dt, nullptr);
    NrUeServCell *sc = ue->serv_cells[0];
    slot_start(ul);
    EXPECT_EQ(c->ul_cur_slot, ul);
    const auto recs = take_records();
    ASSERT_EQ(recs.size(), 1u);
    NrUlRxSlot *r = recs[0];
    EXPECT_EQ(r->slot, ul + 2);
    ASSERT_EQ(r->n_pusch, 1);
    const NrPuschDesc &d = r->pusch[0];
    EXPECT_EQ(d.rnti, ue->c.rnti);
    ASSERT_EQ(d.n_ranges, 1);
    EXPECT_EQ(d.rb_alloc[0].start, 10);
    EXPECT_EQ(d.rb_alloc[0].count, 4);
    EXPECT_EQ(d.n_prb, 4);
    EXPECT_EQ(d.n_symb, 14);
    EXPECT_EQ(d.n_layer, 1);
    EXPECT_EQ(d.data_scrambling_id, c->n_id_cell);
    EXPECT_EQ(d.dmrs_scrambling_id[0], c->n_id_cell);
    EXPECT_EQ(d.dmrs_type_a_pos, c->dmrs_type_a_pos);
    EXPECT_EQ(d.n_codeword, 1);
    EXPECT_EQ(d.cw[0].tb_len, 9);
    EXPECT_NE(d.cw[0].data, nullptr); // the only repetition: decoded
    EXPECT_EQ(d.cw[0].harq_buf, dt->harq_buf);
    EXPECT_EQ(d.cw[0].harq_clear, 1);
    const auto *st = static_cast<const NrPuschState *>(d.owner_ref);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->uldt.dt, dt);
    EXPECT_EQ(st->rep, 1);
    EXPECT_EQ(sc->ul_harq_refs.next, &st->uldt.link);
    // The process counted its repetition and gave its ranges up; the entry
    // of the slot is gone.
    EXPECT_EQ(dt->cur_rep, 1);
    EXPECT_EQ(dt->rb_alloc.ranges, nullptr);
    EXPECT_TRUE(list_empty(nr_ul_sched_list(c, ul + 2)));
    // Its release takes the link out.
    release_pusch(r);
    EXPECT_TRUE(list_empty(&sc->ul_harq_refs));
}

TEST_F(NrUlPrepare, RepetitionsDecodeAfterTheLastOne)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    take_records();
    const int64_t ul = 100;
    NrUlDataTransfer *dt = pusch_ue(ul + 2, 2);
    ASSERT_NE(dt, nullptr);
    c->ul_cur_slot = ul;
    nr_ul_prepare_ue(c);
    c->ul_cur_slot = ul + 1;
    nr_ul_prepare_ue(c);
    const auto recs = take_records();
    ASSERT_EQ(recs.size(), 2u);
    ASSERT_EQ(recs[0]->n_pusch, 1);
    ASSERT_EQ(recs[1]->n_pusch, 1);
    // RV 0 then 2 (TS 38.214 Table 6.1.2.1-2); one output buffer, at the
    // end; the soft buffer starts empty only for the first.
    EXPECT_EQ(recs[0]->pusch[0].cw[0].rv_idx, 0);
    EXPECT_EQ(recs[1]->pusch[0].cw[0].rv_idx, 2);
    EXPECT_EQ(recs[0]->pusch[0].cw[0].data, nullptr);
    EXPECT_NE(recs[1]->pusch[0].cw[0].data, nullptr);
    EXPECT_EQ(recs[0]->pusch[0].cw[0].harq_clear, 1);
    EXPECT_EQ(recs[1]->pusch[0].cw[0].harq_clear, 0);
    EXPECT_EQ(static_cast<const NrPuschState *>(recs[1]->pusch[0].owner_ref)->rep, 2);
    EXPECT_EQ(dt->cur_rep, 2);
    release_pusch(recs[0]);
    release_pusch(recs[1]);
}

TEST_F(NrUlPrepare, StoppedUeSendsNothingAndItsProcessWaitsForRetransmission)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    take_records();
    NrUeCtx *ue = nullptr;
    NrUlDataTransfer *dt = pusch_ue(52, 1, &ue);
    ASSERT_NE(dt, nullptr);
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    c->ul_cur_slot = 50;
    nr_ul_prepare_ue(c);
    const auto recs = take_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]->n_pusch, 0);
    EXPECT_EQ(dt->state, UL_DT_WAIT_RETX);
    EXPECT_TRUE(list_empty(nr_ul_sched_list(c, 52)));
}

TEST_F(NrUlPrepare, UeFreedWhileItsPuschIsReceived)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    take_records();
    NrUeCtx *ue = nullptr;
    ASSERT_NE(pusch_ue(32, 1, &ue), nullptr);
    c->ul_cur_slot = 30;
    nr_ul_prepare_ue(c);
    const auto recs = take_records();
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(recs[0]->n_pusch, 1);
    nr_ue_free(ue);
    // The descriptor comes back after its UE: it frees its own state.
    const auto *st = static_cast<const NrPuschState *>(recs[0]->pusch[0].owner_ref);
    EXPECT_EQ(st->uldt.dt, nullptr);
    release_pusch(recs[0]);
}

TEST_F(NrUlPrepare, FullRingLeavesTheSlotUnprepared)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    // Two records wait already; six more fill the ring.
    for (int k = 0; k < NR_UL_RX_SLOTS - NR_UL_RX_AHEAD; k++) {
        c->ul_cur_slot = k;
        nr_ul_prepare_ue(c);
    }
    EXPECT_EQ(c->ul_rx_not_prepared, 0);
    NrUlDataTransfer *dt = pusch_ue(40, 1);
    ASSERT_NE(dt, nullptr);
    c->ul_cur_slot = 38;
    nr_ul_prepare_ue(c);
    EXPECT_EQ(c->ul_rx_not_prepared, 1);
    // The entry waits; its process is untouched.
    EXPECT_EQ(dt->cur_rep, 0);
    EXPECT_FALSE(list_empty(nr_ul_sched_list(c, 40)));
}

TEST_F(NrUlPrepare, ReceiveSideMatchesTheWorkToItsSlot)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    LteDeadlineQueue *q = &enb->queue;
    auto announce = [&](int64_t b) {
        NrDemodEvent ev = {};
        ev.kind = NR_DEMOD_EV_SLOT;
        ev.slot.frame = (uint16_t)(b / 20);
        ev.slot.slot = (uint8_t)(b % 20);
        nr_ul_slot_start(c, &ev);
    };
    // The events posted, the PUSCH lists among them released here.
    auto pop_events = [&]() {
        std::vector<NrPuschDesc> unreceived;
        while (!list_empty(&q->posted)) {
            DeadlineItem *item = list_entry(q->posted.next, DeadlineItem, link);
            list_del(&item->link);
            EnbEvent *e = container_of(item, EnbEvent, item);
            if (e->payload.rx.sub_kind == NR_DEMOD_EV_PUSCH) {
                auto *l = static_cast<NrPuschDesc *>(e->payload.rx.ptr);
                for (int i = 0; i < e->payload.rx.count; i++) {
                    unreceived.push_back(l[i]);
                    nr_pusch_rx_free(&l[i]);
                }
                tvk_free(l);
                enb_event_free(e);
            } else {
                e->discard(e);
            }
        }
        return unreceived;
    };
    auto queued = [&]() {
        int idx = 0;
        return dsu_ring_read_wait(c->demod_ring, &idx, 0);
    };
    // The two start-up records go with the first two announcements; before
    // the first preparation an announcement finds no work and goes on.
    announce(10);
    announce(11);
    announce(12);
    EXPECT_LE(queued(), 0);
    // Work of slot 40 announced only at 41 comes back with nothing received;
    // slot 41 takes its own.
    NrUeCtx *ue = nullptr;
    ASSERT_NE(pusch_ue(40, 1, &ue), nullptr);
    c->ul_cur_slot = 38;
    nr_ul_prepare_ue(c);
    c->ul_cur_slot = 39;
    nr_ul_prepare_ue(c);
    announce(41);
    EXPECT_LE(queued(), 0);
    const auto back = pop_events();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].rnti, ue->c.rnti);
    EXPECT_EQ(back[0].not_received, 1);
    // Work of slot 60 waits through the announcement of 55 for its own.
    ASSERT_NE(pusch_ue(60, 1), nullptr);
    c->ul_cur_slot = 58;
    nr_ul_prepare_ue(c);
    announce(55);
    EXPECT_EQ(queued(), 1);
    announce(60);
    EXPECT_LE(queued(), 0);
    NrDemodStatus st;
    nr_demod_get_status(c->demod, &st);
    EXPECT_EQ(st.psch_count, 1);
    EXPECT_TRUE(pop_events().empty());
    NrDemodDrain dr;
    memset(&dr, 0, sizeof(dr));
    nr_demod_end_slot(c->demod, &dr);
    ASSERT_EQ(dr.psch_count, 1);
    nr_pusch_rx_free(&dr.psch[0]);
    tvk_free(dr.psch);
    tvk_free(dr.prach);
}

TEST_F(NrUlPrepare, PreambleToTheReceptionOfItsMsg3)
{
    // A preamble of frame 5 creates its UE; the slot starts that follow send
    // its response (the msg3 grant) and then prepare the msg3 PUSCH.
    start();
    ASSERT_FALSE(HasFatalFailure());
    take_records();
    detect(5, kSlot159, {{4, 12}});
    const auto w = waiting();
    ASSERT_EQ(w.size(), 1u);
    NrUeCtx *ue = w[0];
    const NrUlDataTransfer *dt = &ue->serv_cells[0]->ul_harq[0];
    int found = 0;
    for (int64_t ul = 6 * 20; ul < 8 * 20 && !found; ul++) {
        slot_start(ul);
        for (NrUlRxSlot *r : take_records()) {
            for (int i = 0; i < r->n_pusch; i++) {
                const NrPuschDesc &d = r->pusch[i];
                ASSERT_EQ(d.rnti, ue->c.rnti);
                EXPECT_EQ(ue->c.state, UE_STATE_RECV_MSG3);
                EXPECT_EQ(r->slot, dt->rx_slot);
                EXPECT_EQ(r->slot, ul + NR_UL_RX_AHEAD);
                EXPECT_EQ(d.cw[0].tb_len, dt->tb_len);
                EXPECT_GE(d.cw[0].tb_len, 9); // a CCCH SDU of 48 bits and its subheader
                EXPECT_GT(d.n_prb, 0);
                EXPECT_EQ(static_cast<const NrPuschState *>(d.owner_ref)->uldt.dt, dt);
                found++;
            }
            release_pusch(r);
        }
    }
    EXPECT_EQ(found, 1);
}

/* ---- Through the demodulator ---- */

TEST_F(NrPrachRx, SynthesisedPreambleCreatesItsUe)
{
    if (access(k_python, X_OK) != 0)
        NORVEX_SKIP(k_python << " is missing");
    NORVEX_REQUIRE_SHARED(root_file, "3gpp/lte_prach_root_139.txt");
    NORVEX_REQUIRE_SHARED(ncs_file, "3gpp/nr_prach_ncs_short.txt");
    start();
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    // The cell's receiver on a stream of our own at 61.44 MHz (32 x 1.92):
    // the same carrier, numerology and PRACH sequences, the cell as owner.
    const int a = 32, mu = c->ul_mu, n_rb = c->n_rb_ul;
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = a * 1920000;
    ic.rate_mult = a;
    ic.mu = mu;
    ic.n_ant = 1;
    LteInput *in = lte_input_init1(&ic);
    ASSERT_NE(in, nullptr);
    NrDemodConfig dc;
    nr_demod_config_init(&dc);
    dc.is_uplink = 1;
    dc.n_ant = 1;
    dc.mu = (uint8_t)mu;
    dc.n_rb = n_rb;
    dc.subcarrier_offset = c->ul_offset;
    dc.input = in;
    dc.owner = c;
    dc.event_cb = nr_ul_slot_start;
    nr_prach_fill_demod_config(c, dc.prach_config, &dc.prach_config_count, &dc.prach_threshold_set,
                               &dc.prach_detect_threshold);
    NrDemod *d = nr_demod_init(&dc);
    ASSERT_NE(d, nullptr);
    NrDemod *cell_demod = c->demod;
    c->demod = d;
    // No slot start runs: the receive side takes the two start-up records,
    // then finds no work and goes on without.

    // Preamble 5 in the B4 occasion of slot 19 of frame 0 (symbol 0, at
    // the 0.5 ms instant: 16 kappa more prefix), 64 samples late.
    const int preamble = 5, delay = 64;
    const int slot_len = a * 1920 >> mu, b = a;
    const int n_u = 12 * 2048 * b / (16 << mu);
    const int cp = 936 * b / (16 << mu) + b;
    const int start_sample = kSlot159 * slot_len;
    const int total = (kSlot159 + 3) * slot_len;
    const double scs = 15000.0 * (1 << mu), dfra = 30000.0;
    const double f0 = 2 * dfra + (12.0 * c->prach.first_rb - 6.0 * n_rb) * scs +
                      c->ul_offset * scs; // k_bar 2 (TS 38.211 Table 6.3.3.2-1)
    char path[] = "/tmp/nr_prach_cell_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ostringstream cmd;
    cmd << k_python << " " << NORVEX_SOURCE_DIR << "/tests/libltephy/nr_dec/data/nr_prach_gen.py "
        << path << " 139 " << root_file << " " << ncs_file << " " << (int)c->prach.zcz << " "
        << c->prach.root_seq_idx << " " << preamble << " " << n_u << " " << cp << " 12 "
        << ic.sample_rate << " " << f0 << " " << dfra << " " << delay << " 0 0.05 " << total << " "
        << start_sample << " 7";
    ASSERT_EQ(system(cmd.str().c_str()), 0) << cmd.str();
    std::vector<CFloat> x((size_t)total);
    {
        std::ifstream f(path, std::ios::binary);
        f.read(reinterpret_cast<char *>(x.data()), (std::streamsize)(total * sizeof(CFloat)));
        ASSERT_TRUE(f.good());
    }
    unlink(path);
    for (int off = 0; off < total; off += 960) {
        const CFloat *p[1] = {x.data() + off};
        lte_input_push_samples(in, p, std::min(960, total - off));
    }
    lte_input_stop(in);
    NrDemodDrain dr;
    memset(&dr, 0, sizeof(dr));
    nr_demod_end_slot(d, &dr);
    c->demod = cell_demod;

    // The engine's part: the PRACH results to the cell, the rest dropped.
    LteDeadlineQueue *q = &enb->queue;
    int n_prach = 0, n_slot = 0;
    while (!list_empty(&q->posted)) {
        DeadlineItem *item = list_entry(q->posted.next, DeadlineItem, link);
        list_del(&item->link);
        EnbEvent *e = container_of(item, EnbEvent, item);
        if (e->payload.rx.sub_kind == NR_DEMOD_EV_PRACH) {
            n_prach++;
            item->run(item, q);
        } else {
            n_slot += e->payload.rx.sub_kind == NR_DEMOD_EV_SLOT;
            e->discard(e);
        }
    }
    for (void *l : {(void *)dr.psch, (void *)dr.pucch, (void *)dr.srs, (void *)dr.prach})
        tvk_free(l);
    nr_demod_end(d);
    lte_input_end(in);
    EXPECT_GE(n_slot, kSlot159 + 1);
    EXPECT_GE(n_prach, 1);
    const auto w = waiting();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]->ra_rapid, preamble);
    EXPECT_EQ(w[0]->ra_rnti, kRaRnti159);
    // Timing advance unit 16 kappa 2^-mu: b / 2^mu samples.
    EXPECT_NEAR(w[0]->ra_ta, delay / (b >> mu), 1);
    EXPECT_EQ(w[0]->ra_ref_slot, kSlot159 + 1);
}

} // namespace
