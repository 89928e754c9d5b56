// NB-IoT carriers on air: the DL descriptors of the per-subframe driver
// (MIB-NB, SIB1-NB and SI messages) checked against tshark and against an
// independent python model of the broadcast schedule; system-information
// modification; access barring; the time advance, the "n_tm" pattern, the
// UL result slots and the demodulator callback; the carrier services.
#include "enb/nb_cell/nb_air.h"

#include "test_util.h"

#include "common/asn1_per.h"
#include "common/hook/tvk_hook.h"
#include "common/json.h"
#include "common/json_parse.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "libcutils/alloc.h"
#include "libcutils/msg_list.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

void
put32(std::string &s, uint32_t v)
{
    s.append(reinterpret_cast<const char *>(&v), 4);
}

// An exported-PDU capture (link type 252): every packet names @p proto.
std::string
write_pcap(const std::string &path, const std::string &proto,
           const std::vector<std::vector<uint8_t>> &pdus)
{
    std::string f;
    put32(f, 0xa1b2c3d4);
    f.append("\x02\x00\x04\x00", 4);
    put32(f, 0);
    put32(f, 0);
    put32(f, 65535);
    put32(f, 252);
    for (const auto &p : pdus) {
        std::string pkt;
        const size_t pad = (4 - proto.size() % 4) % 4;
        const uint16_t len = (uint16_t)(proto.size() + pad);
        pkt += '\0';
        pkt += '\x0c';
        pkt += (char)(len >> 8);
        pkt += (char)(len & 0xff);
        pkt += proto + std::string(pad, '\0');
        pkt += std::string(4, '\0');
        pkt.append(reinterpret_cast<const char *>(p.data()), p.size());
        put32(f, 0);
        put32(f, 0);
        put32(f, (uint32_t)pkt.size());
        put32(f, (uint32_t)pkt.size());
        f += pkt;
    }
    FILE *o = fopen(path.c_str(), "wb");
    fwrite(f.data(), 1, f.size(), o);
    fclose(o);
    return path;
}

bool
has(const std::string &t, const std::string &w)
{
    return t.find(w) != std::string::npos;
}

bool
have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0;
}

// One subframe's broadcast as the descriptor shows it.
struct Bcch {
    int64_t abs;
    char kind; // 'S' start, 'C' continuation
    int index; // -1 SIB1-NB, else the SI message
};

class NbAir : public testing::Test
{
  protected:
    void SetUp() override
    {
        char d[] = "/tmp/norvex_nbair_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    void TearDown() override
    {
        release();
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    void release()
    {
        for (NbCell *n : nacs)
            lte_nbcell_end(n);
        nacs.clear();
        if (cell)
            lte_nbcell_end(cell);
        cell = nullptr;
        if (cfg)
            enb_config_free(cfg);
        cfg = nullptr;
        if (root)
            json_free(root);
        root = nullptr;
        if (ctx)
            json_parse_ctx_free(ctx);
        ctx = nullptr;
    }
    // The anchor of the shipped file (mode @p mode) with @p edits: every
    // occurrence of each text is replaced.
    void make(const std::vector<std::pair<std::string, std::string>> &edits, int mode = 2)
    {
        release();
        std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-nbiot.cfg");
        ASSERT_FALSE(text.empty());
        for (const auto &e : edits) {
            size_t p = text.find(e.first);
            ASSERT_NE(p, std::string::npos) << e.first;
            for (; p != std::string::npos; p = text.find(e.first, p + e.second.size()))
                text.replace(p, e.first.size(), e.second);
        }
        FILE *o = fopen((dir + "/enb.cfg").c_str(), "w");
        fputs(text.c_str(), o);
        fclose(o);
        ctx = json_parse_ctx_new(1);
        json_parse_ctx_define(ctx, ("NB_MODE=" + std::to_string(mode)).c_str());
        root = json_read_file(ctx, (dir + "/enb.cfg").c_str());
        ASSERT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        JSONValue *cells = json_object_get(root, "cell_list");
        for (int i = 0; i < json_array_length(cells); i++)
            json_merge_linked(json_array_get(cells, i), json_object_get(root, "cell_default"));
        JSONValue *nb = json_array_get(json_object_get(root, "nb_cell_list"), 0);
        json_merge_linked(nb, json_object_get(root, "nb_cell_default"));
        cfg = enb_parse_config(root);
        ASSERT_NE(cfg, nullptr);
        cell = lte_nbcell_init(nullptr, cfg, &cfg->nb_cells[0]);
        ASSERT_NE(cell, nullptr);
        for (int k = 0; k < cfg->nb_cells[0].non_anchor_count; k++)
            nacs.push_back(
                    lte_nbcell_nac_init(cell, &cfg->nb_cells[0], &cfg->nb_cells[0].non_anchors[k]));
        nb_build_sib1(cell);
    }
    // Runs the carrier for @p n subframes from (@p hfn, 0, 0); @p fn sees
    // each descriptor before it is released.
    template <typename Fn> void drive(int hfn, int64_t n, Fn fn, int sfn = 0)
    {
        cell->hfn = hfn;
        cell->sfn = sfn;
        cell->sf = 0;
        for (int64_t i = 0; i < n; i++) {
            nb_cell_subframe_process(cell);
            fn(cell->cur_desc);
            nb_cell_time_advance(cell);
        }
    }
    // The broadcast subframes of @p n subframes from hyperframe @p hfn.
    std::vector<Bcch> broadcast(int hfn, int64_t n)
    {
        std::vector<Bcch> v;
        int si = -1;
        drive(hfn, n, [&](const NbDlSubframeDesc *d) {
            const int64_t abs = ((int64_t)cell->hfn + (cell->hfn < hfn ? 1024 : 0)) * 10240 +
                                cell->sfn * 10 + cell->sf;
            if (d->sf_type == LTE_NB_SF_NPDSCH_START) {
                const bool s1 = d->u.npdsch_start.npdsch == cell->sib1_npdsch;
                if (!s1)
                    si = cell->last_si_index;
                v.push_back({abs, 'S', s1 ? -1 : si});
            } else if (d->sf_type == LTE_NB_SF_NPDSCH_CONT) {
                const bool s1 = d->u.npdsch_cont.npdsch == cell->sib1_npdsch;
                v.push_back({abs, 'C', s1 ? -1 : si});
            }
        });
        return v;
    }

    std::string dir;
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    NbCell *cell = nullptr;
    std::vector<NbCell *> nacs;
};

// MIB-NB bytes of the packing table, and their decoding by tshark for every
// operation mode.
TEST_F(NbAir, MibNbBytesDecode)
{
    make({});
    struct Case {
        int mode, sfn, hfn, tbs, r, tag, ab, crs, four, raster;
        uint8_t bytes[5];
        const char *needles[3];
    } cases[] = {
            // SFN-MSB 1, schedulingInfoSIB1 8, value tag 26, inband-DifferentPCI
            // with rasterOffset khz2dot5 (2).
            {1,
             64,
             0,
             2,
             2,
             26,
             0,
             0,
             0,
             2,
             {0x12, 0x34, 0x50, 0x00, 0x00},
             {"16 NPDSCH repetitions - TBS 440 bits (8)", "systemInfoValueTag-r13: 26",
              "rasterOffset-r13: khz2dot5 (2)"}},
            // Same PCI, CRS sequence 17, access barring, hyperSFN LSB 3.
            {0,
             1023,
             3,
             0,
             0,
             5,
             1,
             17,
             0,
             0,
             {0xfc, 0x0b, 0x22, 0x00, 0x00},
             {"inband-SamePCI-r13 (0)", "eutra-CRS-SequenceInfo-r13: 17", "ab-Enabled-r13: True"}},
            {2,
             128,
             1,
             3,
             1,
             31,
             0,
             0,
             0,
             1,
             {0x26, 0xbe, 0x90, 0x00, 0x00},
             {"guardband-r13 (2)", "8 NPDSCH repetitions - TBS 680 bits (10)",
              "systemInfoValueTag-r13: 31"}},
            {3,
             0,
             0,
             1,
             0,
             0,
             0,
             0,
             0,
             0,
             {0x00, 0xc0, 0xc0, 0x00, 0x00},
             {"standalone-r13 (3)", "4 NPDSCH repetitions - TBS 328 bits (3)",
              "systemInfoValueTag-r13: 0"}},
    };
    std::vector<std::vector<uint8_t>> pdus;
    for (const Case &k : cases) {
        cell->operation_mode = k.mode;
        cell->sfn = k.sfn;
        cell->hfn = k.hfn;
        cell->sib1_tbs = (uint8_t)k.tbs;
        cell->r_sib1 = (uint8_t)k.r;
        cell->si_value_tag = (uint8_t)k.tag;
        cell->ab_enabled = (uint8_t)k.ab;
        cell->crs_sequence_info = (uint8_t)k.crs;
        cell->base_four_crs_ports = (uint8_t)k.four;
        cell->raster_offset = (uint8_t)k.raster;
        uint8_t b[5];
        nb_mib_nb_pack(cell, b);
        EXPECT_EQ(std::vector<uint8_t>(b, b + 5), std::vector<uint8_t>(k.bytes, k.bytes + 5))
                << "mode " << k.mode;
        pdus.emplace_back(b, b + 5);
    }
    if (!have_tshark())
        NORVEX_SKIP("tshark is not installed");
    const std::string t = run(
            "tshark -r " + write_pcap(dir + "/mib.pcap", "lte_rrc.bcch_bch.nb", pdus) + " -V 2>&1");
    EXPECT_FALSE(has(t, "Malformed")) << t;
    for (const Case &k : cases)
        for (const char *n : k.needles)
            EXPECT_TRUE(has(t, n)) << n << "\n" << t;
}

// The descriptors of SIB1-NB and of the SI messages give the subframes of
// an independent model of the schedule for each PCI class, repetition
// count, window length and offset, repetition pattern and period.
TEST_F(NbAir, BroadcastSubframesMatchModel)
{
    const std::string model =
            std::string(NORVEX_SOURCE_DIR) + "/tests/enb/nb_cell/data/nb_si_model.py";
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is not installed");
    struct Conf {
        int pci, nrep, win, off, rep0, period0;
        const char *bitmap;
    } confs[] = {
            {7, 4, 160, 0, 2, 64, nullptr},      {5, 4, 320, 2, 4, 128, nullptr},
            {0, 8, 160, 5, 2, 64, "1111011111"}, {3, 8, 640, 1, 8, 256, nullptr},
            {1, 16, 160, 2, 2, 64, nullptr},     {2, 16, 480, 15, 16, 512, "1101111111"},
    };
    for (const Conf &k : confs) {
        std::vector<std::pair<std::string, std::string>> e = {
                {"n_id_ncell: 7,", "n_id_ncell: " + std::to_string(k.pci) + ","},
                {"r_sib1: 4,", "r_sib1: " + std::to_string(k.nrep) + ","},
                {"si_window_length: 160,", "si_window_length: " + std::to_string(k.win) + ","},
                {"si_radio_frame_offset: 0,",
                 "si_radio_frame_offset: " + std::to_string(k.off) + ","},
                {"si_periodicity: 64,\n        si_repetition_pattern: 2,",
                 "si_periodicity: " + std::to_string(k.period0) +
                         ",\n        si_repetition_pattern: " + std::to_string(k.rep0) + ","},
        };
        if (k.bitmap)
            e.push_back({"si_radio_frame_offset:",
                         std::string("dl_bitmap: \"") + k.bitmap + "\", si_radio_frame_offset:"});
        make(e);
        if (HasFatalFailure())
            return;
        // Eight hyperframes across the wrap of the hyperframe number.
        const int first = 1020;
        const std::vector<Bcch> got = broadcast(first, 8 * 10240);
        std::string args = std::to_string(k.pci) + " " + std::to_string(k.nrep) + " " +
                           std::to_string(k.win) + " " + std::to_string(k.off) + " ";
        std::string bm(40, '1');
        for (int i = 0; i < 40; i++)
            bm[i] = (char)('0' + cell->dl_bitmap[i]);
        args += bm + " " + std::to_string(first) + " 8";
        for (int i = 0; i < cell->n_sched_sibs; i++) {
            const SiEntry *s = &cell->sched_sibs[i];
            args += " " + std::to_string(64 << s->si_periodicity) + ":" +
                    std::to_string(2 << s->si_repetition_pattern) + ":" +
                    std::to_string(s->si_tb < 2 ? 2 : 8);
        }
        const std::string want = run("/usr/bin/python3 " + model + " " + args);
        std::string have;
        for (const Bcch &b : got)
            have += std::to_string(b.abs) + " " + b.kind + " " + std::to_string(b.index) + "\n";
        ASSERT_FALSE(want.empty()) << args;
        EXPECT_GT(got.size(), 1000u) << args;
        if (want != have) {
            size_t p = 0;
            while (p < want.size() && p < have.size() && want[p] == have[p])
                p++;
            const size_t l = want.rfind('\n', p) == std::string::npos ? 0 : want.rfind('\n', p);
            FAIL() << args << "\nfirst difference near:\nmodel: " << want.substr(l, 120)
                   << "\nours:  " << have.substr(l, 120);
        }
    }
}

// Over all 1024 hyperframes, SIB1-NB starts its 4096-frame period (index 8,
// hyperSFN-MSB rewritten) where the model says, for every PCI class and
// repetition count.
TEST(NbAirSchedule, Sib1PeriodStartsOverAllHyperframes)
{
    const std::string model =
            std::string(NORVEX_SOURCE_DIR) + "/tests/enb/nb_cell/data/nb_si_model.py";
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is not installed");
    static const int reps[] = {4, 8, 16};
    // The PCI classes: mod 4 for 4 repetitions, mod 2 otherwise.
    for (int r = 0; r < 3; r++)
        for (int pci = 0; pci < (r == 0 ? 4 : 2); pci++) {
            std::string have;
            for (int h = 0; h < 1024; h++)
                for (int f = 0; f < 1024; f++)
                    if (nb_sib1_subframe_index(h, f, 4, r, pci) == 8)
                        have += std::to_string(h) + " " + std::to_string(f) + "\n";
            const std::string want = run("/usr/bin/python3 " + model + " refresh " +
                                         std::to_string(pci) + " " + std::to_string(reps[r]));
            EXPECT_EQ(have, want) << "pci " << pci << " nrep " << reps[r];
        }
}

// SIB1-NB, the SI messages and MIB-NB taken from the descriptors decode
// with tshark; the first subframe of the first SIB1-NB block of every 4th
// hyperframe carries hyperSFN-MSB.
TEST_F(NbAir, DescriptorBytesDecode)
{
    make({});
    std::vector<std::vector<uint8_t>> dl, bch;
    std::set<int> kinds;
    drive(4, 2 * 10240, [&](const NbDlSubframeDesc *d) {
        if (d->sf_type == LTE_NB_SF_NPDSCH_START) {
            EXPECT_EQ(d->u.npdsch_start.rnti, NB_RNTI_SI);
            EXPECT_EQ(d->u.npdsch_start.bcch, 1);
            EXPECT_EQ(d->u.npdsch_start.rep_block, 1);
            const bool s1 = d->u.npdsch_start.npdsch == cell->sib1_npdsch;
            EXPECT_EQ(d->u.npdsch_start.n_sf,
                      s1 ? 8 : (cell->sched_sibs[cell->last_si_index].si_tb < 2 ? 2 : 8));
            // A zero-padded transport block: the message, then zeros.
            const uint8_t *p = d->u.npdsch_start.data;
            const int len = s1 ? cell->sib1_len : cell->sched_sibs[cell->last_si_index].len;
            for (int i = len; i < d->u.npdsch_start.tb_len + 3; i++)
                EXPECT_EQ(p[i], 0);
            if (dl.size() < 40)
                dl.emplace_back(p, p + d->u.npdsch_start.tb_len);
            kinds.insert(s1 ? -1 : cell->last_si_index);
        } else if (d->sf_type == LTE_NB_SF_NPBCH) {
            EXPECT_EQ(d->subframe, 0);
            EXPECT_EQ((d->frame & 1023) % 64, 0);
            bch.emplace_back(d->u.mib_nb, d->u.mib_nb + 5);
        }
    });
    EXPECT_EQ(kinds.size(), (size_t)cell->n_sched_sibs + 1);
    // One MIB-NB per 64 frames.
    EXPECT_EQ(bch.size(), 2u * 1024 / 64);
    // hyperSFN-MSB of hyperframe 4 is 1.
    EXPECT_EQ(cell->sib1->message.u.c1.u.systemInformationBlockType1_r13.hyperSFN_MSB_r13.buf[0],
              1);
    if (!have_tshark())
        NORVEX_SKIP("tshark is not installed");
    const std::string t = run(
            "tshark -r " + write_pcap(dir + "/dl.pcap", "lte_rrc.bcch_dl_sch.nb", dl) + " -V 2>&1");
    EXPECT_FALSE(has(t, "Malformed")) << t;
    EXPECT_FALSE(has(t, "Expert Info")) << t;
    EXPECT_TRUE(has(t, "systemInformationBlockType1-r13")) << t;
    EXPECT_TRUE(has(t, "hyperSFN-MSB-r13: 01")) << t;
    EXPECT_TRUE(has(t, "sib2-r13")) << t;
    EXPECT_TRUE(has(t, "sib22-v1430")) << t;
    const std::string b = run(
            "tshark -r " + write_pcap(dir + "/bch.pcap", "lte_rrc.bcch_bch.nb", bch) + " -V 2>&1");
    EXPECT_FALSE(has(b, "Malformed")) << b;
    EXPECT_TRUE(has(b, "standalone-r13")) << b;
    EXPECT_TRUE(has(b, "hyperSFN-LSB-r13: 00 [bit length 2")) << b;
}

// A JSON value parsed from @p text (relaxed syntax), freed with the fixture.
class Json
{
  public:
    explicit Json(const char *text)
    {
        ctx_ = json_parse_ctx_new(1);
        v_ = json_parse_string(ctx_, text);
    }
    ~Json()
    {
        if (v_)
            json_free(v_);
        json_parse_ctx_free(ctx_);
    }
    JSONValue *get() const
    {
        return v_;
    }
    std::string error() const
    {
        const char *e = json_get_error(v_);
        return e ? e : "";
    }

  private:
    JSONParseContext *ctx_;
    JSONValue *v_;
};

const std::pair<std::string, std::string> with_sib14 = {
        "    sib22: {", "    sib14: {si_periodicity: 128, si_repetition_pattern: 2, enabled: "
                        "false},\n    sib22: {"};

int
mib_tag(const uint8_t *m)
{
    return ((m[1] & 0x3f) << 8 | m[2]) >> 9 & 31;
}

// A SIB14-NB replacement: paging notification from the first boundary, the
// new message and value tag + 1 from the second, MIB-NB ab-Enabled at once.
TEST_F(NbAir, BarringChangeAtModificationBoundaries)
{
    make({with_sib14});
    ASSERT_EQ(cell->sib14_index, 1);
    const int p = cell->mod_period;
    ASSERT_GT(p, 0);
    const int tag0 = cell->si_value_tag;
    const std::vector<uint8_t> old_bytes(cell->sched_sibs[1].data,
                                         cell->sched_sibs[1].data + cell->sched_sibs[1].len);
    cell->hfn = 0;
    cell->sfn = 100;
    Json j("{enabled: true, config: {category: 'c', barring_bitmap: '1111100000', "
           "barring_for_special_ac: '10101'}}");
    ASSERT_EQ(lte_nbcell_sib14_set(cell, j.get()), 0) << j.error();
    EXPECT_EQ(cell->ab_enabled, 1);
    EXPECT_EQ(cell->mod_sfn, p);
    EXPECT_EQ(cell->mod_sfn_end, 2 * p);
    std::map<int, int> flag_at, tag_at, mib_tag_at;
    drive(
            0, (int64_t)(2 * p + 64 - 100) * 10,
            [&](const NbDlSubframeDesc *d) {
                if (cell->sf != 0)
                    return;
                const int x = cell->hfn * 1024 + cell->sfn;
                flag_at[x] = cell->si_mod_flag;
                tag_at[x] = cell->si_value_tag;
                if (d->sf_type == LTE_NB_SF_NPBCH)
                    mib_tag_at[x] = mib_tag(d->u.mib_nb);
            },
            100);
    EXPECT_EQ(flag_at[p - 1], 0);
    EXPECT_EQ(flag_at[p], 1);
    EXPECT_EQ(flag_at[2 * p - 1], 1);
    EXPECT_EQ(flag_at[2 * p], 0);
    EXPECT_EQ(cell->si_mod_edrx_flag, 1); // until the notification frame comes back
    EXPECT_EQ(tag_at[2 * p - 1], tag0);
    EXPECT_EQ(tag_at[2 * p], (tag0 + 1) % 32);
    EXPECT_EQ(mib_tag_at[2 * p - 64], tag0);
    EXPECT_EQ(mib_tag_at[2 * p], (tag0 + 1) % 32);
    const SiEntry *e = &cell->sched_sibs[1];
    const std::vector<uint8_t> new_bytes(e->data, e->data + e->len);
    EXPECT_NE(new_bytes, old_bytes);
    EXPECT_TRUE(list_empty(&cell->sib_mod_list));
    if (!have_tshark())
        NORVEX_SKIP("tshark is not installed");
    const std::string t =
            run("tshark -r " +
                write_pcap(dir + "/b.pcap", "lte_rrc.bcch_dl_sch.nb", {old_bytes, new_bytes}) +
                " -V 2>&1");
    EXPECT_FALSE(has(t, "Malformed")) << t;
    EXPECT_TRUE(has(t, "sib14-r13")) << t;
    EXPECT_TRUE(has(t, "ab-Common-r13")) << t;
    EXPECT_TRUE(has(t, "ab-Category-r13: c - ")) << t;
    EXPECT_TRUE(has(t, "ab-BarringForSpecialAC-r13: a8 [bit length 5")) << t;
    EXPECT_TRUE(has(t, "ab-BarringBitmap-r13: f800 [bit length 10")) << t;
}

// The readers of the barring settings and the run-time replacement, with
// their error texts; a refused replacement keeps the previous state.
TEST_F(NbAir, BarringReaders)
{
    make({with_sib14, {"plmn_list: [ \"00101\" ],", "plmn_list: [ \"00101\", \"00102\" ],"}});
    struct Case {
        const char *json;
        int result;
        const char *error;
    } cases[] = {
            {"{enabled: true, config: {category: 'a', barring_bitmap: '10101', "
             "barring_for_special_ac: '00000'}}",
             -1, "SIB14 invalid content"},
            {"{enabled: true}", -1, "SIB14 invalid content"},
            {"{enabled: true, config: [{category: 'a', barring_bitmap: '1010110101', "
             "barring_for_special_ac: '00000'}]}",
             -1, "SIB14 invalid content"},
            {"{enabled: true, config: [{category: 'a', barring_bitmap: '10101 10101', "
             "barring_for_special_ac: '00011'}, {}]}",
             0, ""},
            {"{enabled: false}", 0, ""},
    };
    for (const Case &k : cases) {
        Json j(k.json);
        ASSERT_NE(j.get(), nullptr) << k.json;
        const int before = cell->sib14.enabled;
        EXPECT_EQ(lte_nbcell_sib14_set(cell, j.get()), k.result) << k.json;
        if (k.result < 0) {
            EXPECT_TRUE(has(j.error(), k.error)) << j.error();
            EXPECT_EQ(cell->sib14.enabled, before);
        }
        if (std::string(k.json).find("{}]") != std::string::npos) {
            ASSERT_EQ(cell->sib14.n_ab_per_plmn, 2);
            EXPECT_TRUE(cell->sib14.ab_per_plmn[0].configured);
            EXPECT_EQ(cell->sib14.ab_per_plmn[0].barring_bitmap, 0x2b5);
            EXPECT_EQ(cell->sib14.ab_per_plmn[0].barring_special_ac, 3);
            EXPECT_FALSE(cell->sib14.ab_per_plmn[1].configured);
        }
    }
    // Disabled: neither ab-Param nor uac-Param; MIB-NB ab-Enabled follows.
    EXPECT_EQ(cell->ab_enabled, 0);
    LteRrc_SystemInformationBlockType14_NB_r13 sib{};
    nb_fill_sib14(cell, &sib);
    EXPECT_EQ(sib.ab_Param_r13_present, 0u);
    EXPECT_EQ(sib.uac_Param_r16_present, 0u);

    // The readers' own texts.
    struct Reader {
        const char *json;
        const char *error;
    } readers[] = {
            {"{category: 'a', barring_bitmap: '10101', barring_for_special_ac: '00000'}",
             "invalid barring_bitmap (expecting 10 bits)"},
            {"{category: 'a', barring_bitmap: '1010110101', barring_for_special_ac: '0000'}",
             "invalid barring_for_special_ac (expecting 5 bits)"},
            {"{category: 'a', barring_bitmap: '10101x0101', barring_for_special_ac: '00000'}",
             "invalid barring_bitmap (expecting 10 bits)"},
    };
    for (const Reader &r : readers) {
        Json j(r.json);
        NbAbConfig ab{};
        EXPECT_EQ(nb_ab_config_parse(j.get(), &ab), -1);
        EXPECT_TRUE(has(j.error(), r.error)) << j.error();
    }
    Json u("{barring_per_cat_list: [{access_category: 3, barring_factor: 75, barring_time: 64}], "
           "barring_for_access_id: '101'}");
    NbUacConfig uac{};
    EXPECT_EQ(nb_uac_config_parse(u.get(), &uac), -1);
    EXPECT_TRUE(has(u.error(), "barring_for_access_id: expected string of 7 bits")) << u.error();
    Json u2("{barring_per_cat_list: [{access_category: 3, barring_factor: 75, barring_time: 64}], "
            "barring_for_access_id: '1010101'}");
    ASSERT_EQ(nb_uac_config_parse(u2.get(), &uac), 0) << u2.error();
    EXPECT_EQ(uac.n_categories, 1);
    EXPECT_EQ(uac.categories[0].barring_factor, 11); // 75 % is index 11
    EXPECT_EQ(uac.categories[0].barring_time, 4);    // 64 s is index 4
    EXPECT_EQ(uac.access_id, 0x55);
    tvk_free(uac.categories);
}

// Replacements that cannot be made: no SIB14-NB scheduled, a SIB that no
// message carries, and a SIB14-NB that outgrows its transport block (the
// previous state and message stay).
TEST_F(NbAir, RefusedReplacements)
{
    make({});
    Json j("{enabled: false}");
    EXPECT_EQ(lte_nbcell_sib14_set(cell, j.get()), -1);
    EXPECT_TRUE(has(j.error(), "SIB14 must already be scheduled in the cell to modify it"))
            << j.error();
    Json s("{sib3: {\"cellReselectionInfoCommon-r13\": {\"q-Hyst-r13\": \"dB4\"}}}");
    EXPECT_EQ(nb_cell_sib_set(cell, s.get()), -1);
    EXPECT_FALSE(cell->mod_pending);

    make({with_sib14});
    std::string cats;
    for (int i = 1; i <= 63; i++)
        cats += std::string(i > 1 ? "," : "") + "{access_category: " + std::to_string(i) +
                ", barring_factor: 50, barring_time: 512}";
    // 5GC PLMNs are refused at start in this version: a common UAC setting.
    Json big(("{enabled: true, uac_config: {barring_per_cat_list: [" + cats +
              "], barring_for_access_id: '1111111'}}")
                     .c_str());
    const std::vector<uint8_t> before(cell->sched_sibs[1].data,
                                      cell->sched_sibs[1].data + cell->sched_sibs[1].len);
    EXPECT_EQ(lte_nbcell_sib14_set(cell, big.get()), -1);
    EXPECT_TRUE(has(big.error(), "SIB14-NB too large (")) << big.error();
    EXPECT_EQ(cell->sib14.enabled, 0);
    EXPECT_EQ(cell->sib14.uac_common, nullptr);
    EXPECT_FALSE(cell->mod_pending);
    EXPECT_EQ(std::vector<uint8_t>(cell->sched_sibs[1].data,
                                   cell->sched_sibs[1].data + cell->sched_sibs[1].len),
              before);
}

// A modification that would make SIB1-NB longer than its transport block is
// refused: "SIB1-NB too large (%d)" and the SIB1-NB on air stays.
TEST_F(NbAir, OversizedSib1Refused)
{
    // A SIB1-NB that exactly fills its block: p-Max no longer fits.
    const char *pc14[] = {"", "power_class_14dbm_offset: 3, "};
    const char *dlev[] = {"", "delta_rx_lev_min: -2, "};
    const char *ce[] = {"", "ce_authorization_offset: 10, "};
    bool found = false;
    for (int n = 1; n <= 6 && !found; n++)
        for (const char *a : pc14)
            for (const char *b : dlev)
                for (const char *c : ce) {
                    if (found)
                        break;
                    std::string plmns;
                    for (int i = 0; i < n; i++)
                        plmns += std::string(i ? ", " : "") + "\"0010" + std::to_string(i + 1) +
                                 "\"";
                    make({{"plmn_list: [ \"00101\" ],",
                           std::string(a) + b + c + "plmn_list: [ " + plmns + " ],"}});
                    if (HasFatalFailure())
                        return;
                    found = cell->sib1_len == nb_sib1_tbs_table[cell->sib1_tbs];
                }
    if (!found)
        NORVEX_SKIP("no configuration of the grid fills a SIB1-NB block exactly");
    const std::vector<uint8_t> on_air(cell->sib1_data, cell->sib1_data + cell->sib1_len);
    cell->cell_common.p_max = 23;
    cell->hfn = 0;
    cell->sfn = 0;
    nb_si_modification_start(cell, 0);
    testing::internal::CaptureStderr();
    enb_upd_sib_config_nb(cell);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "SIB1-NB too large (")) << err;
    EXPECT_EQ(std::vector<uint8_t>(cell->sib1_data, cell->sib1_data + cell->sib1_len), on_air);
    EXPECT_EQ(cell->sib1->message.u.c1.u.systemInformationBlockType1_r13.p_Max_r13_present, 0u);
    // The carrier goes on sending it.
    int starts = 0;
    drive(0, 2560, [&](const NbDlSubframeDesc *d) {
        if (d->sf_type == LTE_NB_SF_NPDSCH_START && d->u.npdsch_start.npdsch == cell->sib1_npdsch) {
            EXPECT_EQ(memcmp(d->u.npdsch_start.data, on_air.data(), on_air.size()), 0);
            starts++;
        }
    });
    EXPECT_GT(starts, 0);
}

// Time: the advance across the end of the hyperframe cycle, the results
// subframe of (0, 0).
TEST_F(NbAir, TimeAdvanceAndResultsSubframe)
{
    make({});
    cell->hfn = 1023;
    cell->sfn = 1023;
    cell->sf = 9;
    nb_cell_subframe_process(cell);
    EXPECT_EQ(cell->sf_count, (int64_t)1023 * 10240 + 10239);
    EXPECT_EQ(cell->sf_pos, (int)(((int64_t)1023 * 10240 + 10239) % 40960));
    nb_cell_time_advance(cell);
    EXPECT_EQ(cell->hfn, 0);
    EXPECT_EQ(cell->sfn, 0);
    EXPECT_EQ(cell->sf, 0);
    nb_cell_subframe_process(cell);
    EXPECT_EQ(cell->res_sfn, 1023);
    EXPECT_EQ(cell->res_sf, 9);
    // The first MIB-NB goes out at once, later ones every 64 frames.
    EXPECT_EQ(cell->cur_desc->sf_type, LTE_NB_SF_NPBCH);
    nb_cell_time_advance(cell);
}

// A carrier whose received subframe jumped (completions dropped while the
// engine was late) runs the skipped subframes off air: its downlink clock
// and subframe count jump as far, and the broadcast it sends afterwards is
// the one an undisturbed carrier sends in those subframes.
TEST_F(NbAir, DownlinkCatchesUpWhenTheReceivedSubframeJumps)
{
    make({});
    // Descriptor type and NPDSCH of each subframe sent, by absolute subframe.
    auto run = [&](int jump_at, int jump) {
        std::map<int64_t, std::pair<int, int>> sent;
        cell->hfn = 3;
        cell->sfn = 0;
        cell->sf = 0;
        cell->rx_tti_valid = 0;
        int64_t rx = (int64_t)3 * 10240;
        for (int i = 0; i < 3000; i++) {
            rx += i == jump_at ? jump : 1;
            cell->rx_sfn = (int)((rx / 10) % 1024);
            cell->rx_sf = (int)(rx % 10);
            const int64_t before = cell->dl_count;
            nb_cell_subframe_process(cell);
            const int64_t abs = cell->sf_count;
            EXPECT_EQ(cell->dl_count - before, i == jump_at ? jump - 1 : 0) << i;
            const NbDlSubframeDesc *d = cell->cur_desc;
            const void *npdsch = d->sf_type == LTE_NB_SF_NPDSCH_START  ? d->u.npdsch_start.npdsch
                                 : d->sf_type == LTE_NB_SF_NPDSCH_CONT ? d->u.npdsch_cont.npdsch
                                                                       : nullptr;
            // 1: SIB1-NB, 2: another block, 0: none.
            sent[abs] = {d->sf_type, npdsch == nullptr ? 0 : npdsch == cell->sib1_npdsch ? 1 : 2};
            nb_cell_time_advance(cell);
        }
        return sent;
    };
    const auto ref = run(-1, 1);
    EXPECT_EQ(cell->dl_skipped, 0);
    const auto got = run(1000, 7);
    EXPECT_EQ(cell->dl_skipped, 6);
    ASSERT_EQ(got.size(), 3000u);
    int compared = 0, data = 0;
    for (const auto &[abs, v] : got) {
        auto it = ref.find(abs);
        if (it == ref.end())
            continue; // beyond the undisturbed run's end
        EXPECT_EQ(v.first, it->second.first) << abs;
        EXPECT_EQ(v.second, it->second.second) << abs;
        compared++;
        data += v.second != 0;
    }
    EXPECT_EQ(compared, 3000 - 6);
    EXPECT_GT(data, 100);
    // The skipped subframes were not sent: the absolute positions jump.
    EXPECT_EQ(got.count((int64_t)3 * 10240 + 1000), 0u);
    // A step back or a jump too large to be a lag leaves the clock alone.
    const int64_t before = cell->dl_count;
    cell->rx_sf = (cell->rx_sf + 7) % 10; // back by 3 within the frame
    cell->rx_sfn = (cell->rx_sfn + 1023) % 1024;
    nb_cell_subframe_process(cell);
    nb_cell_time_advance(cell);
    cell->rx_sfn = (cell->rx_sfn + 500) % 1024;
    nb_cell_subframe_process(cell);
    nb_cell_time_advance(cell);
    EXPECT_EQ(cell->dl_count, before + 2);
}

// The "n_tm" pattern: NPDCCH in subframe 1, a transport block from
// subframe 2 over N_SF usable subframes, no SIB1-NB and no SI messages.
TEST_F(NbAir, NtmPattern)
{
    make({{"    sib22: {", "    test_mode: {type: \"n_tm\"},\n    sib22: {"}});
    nb_cell_test_ues_init(cell);
    ASSERT_NE(cell->test_npdsch, nullptr);
    std::map<int, NbDlSubframeDesc> seen;
    std::vector<uint8_t> tb;
    drive(0, 30, [&](const NbDlSubframeDesc *d) {
        seen[cell->sfn * 10 + cell->sf] = *d;
        if (d->sf_type == LTE_NB_SF_NPDSCH_START) {
            EXPECT_EQ(d->u.npdsch_start.npdsch, cell->test_npdsch);
        }
    });
    EXPECT_EQ(cell->rach_ignore_count, 2147483647);
    ASSERT_EQ(seen[1].sf_type, LTE_NB_SF_NPDCCH_START);
    EXPECT_EQ(seen[1].u.npdcch_start.npdcch_count, 1);
    EXPECT_EQ(seen[1].u.npdcch_start.npdcch[0].aggr, 2);
    EXPECT_EQ(seen[1].u.npdcch_start.npdcch[0].dci_len, 23);
    ASSERT_EQ(seen[2].sf_type, LTE_NB_SF_NPDSCH_START);
    // I_TBS 10, I_SF 5: 1032 bits (TS 36.213 Table 16.4.1.5.1-1), N_SF 6.
    EXPECT_EQ(seen[2].u.npdsch_start.tb_len, 1032 / 8);
    EXPECT_EQ(seen[2].u.npdsch_start.n_sf, 6);
    EXPECT_EQ(seen[2].u.npdsch_start.rnti, NB_TEST_RNTI);
    // Five continuations in the next usable subframes: 3, 4, 6, 7, 8.
    for (int k : {3, 4, 6, 7, 8})
        EXPECT_EQ(seen[k].sf_type, LTE_NB_SF_NPDSCH_CONT) << k;
    EXPECT_EQ(seen[9].sf_type, LTE_NB_SF_NONE);
    EXPECT_EQ(seen[10].sf_type, LTE_NB_SF_NONE); // MIB-NB only every 64 frames
    EXPECT_EQ(seen[0].sf_type, LTE_NB_SF_NPBCH);
    EXPECT_EQ(seen[11].sf_type, LTE_NB_SF_NPDCCH_START);
    for (const auto &s : seen)
        EXPECT_FALSE(s.second.sf_type == LTE_NB_SF_NPDSCH_START &&
                     s.second.u.npdsch_start.rnti == NB_RNTI_SI);
}

// UL: subframes 9 and 4 both queue result slot 0; the demodulator's
// callback makes a kind-1 event, starts the next slot, gives up after a
// bounded wait, and a ring closed at cell end releases it.
TEST_F(NbAir, UlSlotsAndDemodulatorCallback)
{
    make({});
    int idx = 0;
    nb_cell_ul_set_subframe(cell, 10, 9);
    ASSERT_EQ(dsu_ring_read_wait(cell->ul_slot_ring, &idx, 0), 1);
    EXPECT_EQ(cell->ul_ring_slot[idx], &cell->ul_result_slots[0]);
    EXPECT_EQ(cell->ul_result_slots[0].subframe, 0);
    EXPECT_EQ(cell->ul_result_slots[0].nprach_capacity, 144);
    dsu_ring_read_done(cell->ul_slot_ring, 1);
    nb_cell_ul_set_subframe(cell, 10, 4);
    ASSERT_EQ(dsu_ring_read_wait(cell->ul_slot_ring, &idx, 0), 1);
    EXPECT_EQ(cell->ul_ring_slot[idx], &cell->ul_result_slots[0]);
    EXPECT_EQ(cell->ul_result_slots[0].subframe, 5);
    dsu_ring_read_done(cell->ul_slot_ring, 1);

    EnbCtx *enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
    ASSERT_NE(enb, nullptr);
    lte_deadline_queue_init(&enb->queue);
    init_list_head(&enb->nb_cell_list);
    cell->cell_common.enb = enb;
    nb_cell_ul_set_subframe(cell, 5, 2);
    const int64_t tick = cell->tick;
    NbUlDemodResult r{0, {5 * 10 + 3, 1234}};
    EXPECT_EQ(nb_ul_demod_subframe_cb(cell, &r), 0);
    EXPECT_EQ(cell->tick, tick + 8);
    ASSERT_FALSE(list_empty(&enb->queue.posted));
    EnbEvent *ev = container_of(enb->queue.posted.next, EnbEvent, item.link);
    EXPECT_EQ(ev->kind, ENB_EVENT_NB);
    EXPECT_EQ(ev->cell, cell);
    EXPECT_EQ(ev->item.deadline, tick);
    EXPECT_EQ(ev->payload.rx.sub_kind, ENB_RX_SUBFRAME_DONE);
    EXPECT_EQ(ev->payload.rx.sfn, 5);
    EXPECT_EQ(ev->payload.rx.sf, 3);
    EXPECT_EQ(ev->payload.rx.ptr, &cell->ul_result_slots[3]);
    // The engine publishes the next slot: none here, the wait ends.
    EXPECT_LT(nb_ul_demod_subframe_cb(cell, &r), 0);
    EXPECT_EQ(cell->ul_ring_fail, 1);
    // Not announced: the tick stays for the next completion to take its
    // place in the engine's barrier.
    EXPECT_EQ(cell->tick, tick + 8);
    EXPECT_EQ(enb->queue.posted.next->next, &enb->queue.posted); // still one event
    dsu_ring_close(cell->ul_slot_ring);
    EXPECT_LT(nb_ul_demod_subframe_cb(cell, &r), 0);
    lte_deadline_queue_end(&enb->queue);
    cell->cell_common.enb = nullptr;
    tvk_free(enb);
}

// Carrier services and their edge cases; the DL port functions release
// every reference a descriptor holds.
TEST_F(NbAir, CarrierServices)
{
    make({});
    ASSERT_EQ(nacs.size(), 1u);
    NbCell *n = nacs[0];
    CellCommon lte{};
    lte.type = CELL_TYPE_LTE;
    EXPECT_EQ(nb_cell_is_nac(&lte), 0);
    EXPECT_EQ(nb_cell_is_nac(&cell->cell_common), 0);
    EXPECT_EQ(nb_cell_is_nac(&n->cell_common), 1);
    EXPECT_EQ(nb_cell_get_pci(n), nb_cell_get_pci(cell));
    EXPECT_EQ(nb_cell_get_pci(cell), 7);
    EXPECT_EQ(nb_cell_get_n_antenna_pbch(cell), cell->n_antenna_pbch);
    int dl = 5, ul = 5;
    n->ul_carrier_freq_offset = -3;
    nb_cell_get_carrier_freq_offsets(n, &dl, &ul);
    EXPECT_EQ(dl, 0);
    EXPECT_EQ(ul, -3);
    EnbCtx *enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
    init_list_head(&enb->nb_cell_list);
    list_add_tail(&cell->cell_common.kind_link, &enb->nb_cell_list);
    list_add_tail(&n->cell_common.kind_link, &enb->nb_cell_list);
    EXPECT_EQ(nb_cell_find_by_id(enb, 3), n);
    EXPECT_EQ(nb_cell_find_by_id(enb, 2), cell);
    EXPECT_EQ(nb_cell_find_by_id(enb, 9), nullptr);
    list_del_init(&cell->cell_common.kind_link);
    list_del_init(&n->cell_common.kind_link);
    tvk_free(enb);
    nb_cell_set_ul_disable(cell, 1);
    EXPECT_EQ(cell->cell_common.ul_disabled, 1);
    cell->hfn = 2;
    cell->sfn = 3;
    cell->sf = 4;
    nb_cell_subframe_process(cell);
    EXPECT_EQ(nb_cell_get_sf_count(cell), 2 * 10240 + 34);
    nb_cell_time_advance(cell);

    // Three descriptors on a port list: NPDSCH start, continuation, NPBCH.
    NbNpdschDesc *pd = lte_nbdl_mod_npdsch_alloc();
    ASSERT_NE(pd, nullptr);
    ListHead list;
    init_list_head(&list);
    for (int t : {LTE_NB_SF_NPDSCH_START, LTE_NB_SF_NPDSCH_CONT, LTE_NB_SF_NPBCH}) {
        auto *d = static_cast<NbDlSubframeDesc *>(tvk_mallocz(sizeof(NbDlSubframeDesc)));
        d->sf_type = t;
        if (t == LTE_NB_SF_NPDSCH_START) {
            d->u.npdsch_start.data = static_cast<uint8_t *>(tvk_mallocz(16));
            lte_nbdl_mod_npdsch_incref(pd);
            d->u.npdsch_start.npdsch = pd;
        } else if (t == LTE_NB_SF_NPDSCH_CONT) {
            lte_nbdl_mod_npdsch_incref(pd);
            d->u.npdsch_cont.npdsch = pd;
        }
        list_add_tail(&d->link, &list);
    }
    EXPECT_EQ(pd->ref_count, 3);
    nb_dl_port_modulate(&list); // no modulator: nothing to map
    nb_dl_port_desc_free(&list);
    EXPECT_TRUE(list_empty(&list));
    EXPECT_EQ(pd->ref_count, 1);
    lte_nbdl_mod_npdsch_decref(pd);
}

// What the test plug-in does with broadcast bytes: replace channel-1 data
// by @p len bytes of 0xa5 (a buffer of its own), and note every channel.
struct HookPlan {
    int len = -1;
    std::vector<int> channels;
    std::vector<int> max_lens;
    uint8_t buf[200];
} g_hook;

int
hook_modify(TvkHookCtx *, TvkHookPoint *pt)
{
    if (pt->id != 9)
        return 0;
    g_hook.channels.push_back(pt->info[4]);
    g_hook.max_lens.push_back(pt->max_len);
    if (pt->info[4] == 1 && g_hook.len >= 0) {
        memset(g_hook.buf, 0xa5, sizeof(g_hook.buf));
        pt->data = g_hook.buf;
        pt->data_len = g_hook.len;
    }
    return 0;
}

// The data hook sees MIB-NB read-only and SIB1-NB and SI bytes with their
// transport block as limit; a replacement that fits is sent, a longer one
// is dropped and the original bytes go out.
TEST_F(NbAir, DataHookReplacements)
{
    make({});
    EnbCtx *enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
    ASSERT_NE(enb, nullptr);
    TvkHookCtx hook{};
    hook.modify = hook_modify;
    enb->data_hook = &hook;
    cell->cell_common.enb = enb;
    const int tb = nb_sib1_tbs_table[cell->sib1_tbs];
    for (int len : {tb + 5, 3}) {
        g_hook = HookPlan();
        g_hook.len = len;
        cell->mib_sent = 0;
        std::vector<std::vector<uint8_t>> sib1;
        drive(0, 700, [&](const NbDlSubframeDesc *d) {
            if (d->sf_type == LTE_NB_SF_NPDSCH_START &&
                d->u.npdsch_start.npdsch == cell->sib1_npdsch)
                sib1.emplace_back(d->u.npdsch_start.data,
                                  d->u.npdsch_start.data + d->u.npdsch_start.tb_len);
        });
        ASSERT_FALSE(sib1.empty());
        ASSERT_FALSE(g_hook.channels.empty());
        EXPECT_EQ(g_hook.channels[0], 0); // MIB-NB first, read-only
        EXPECT_EQ(g_hook.max_lens[0], 0);
        EXPECT_NE(std::find(g_hook.max_lens.begin(), g_hook.max_lens.end(), tb),
                  g_hook.max_lens.end());
        std::vector<uint8_t> want(tb, 0);
        if (len <= tb)
            std::fill(want.begin(), want.begin() + len, 0xa5);
        else
            std::copy(cell->sib1_data, cell->sib1_data + cell->sib1_len, want.begin());
        EXPECT_EQ(sib1[0], want) << "replacement of " << len;
    }
    cell->cell_common.enb = nullptr;
    tvk_free(enb);
}

const char *kSib3 = "{\"cellReselectionInfoCommon-r13\": {\"q-Hyst-r13\": \"%s\"}, "
                    "\"cellReselectionServingFreqInfo-r13\": {\"s-NonIntraSearch-r13\": 10}, "
                    "\"intraFreqCellReselectionInfo-r13\": {\"q-RxLevMin-r13\": -60, "
                    "\"s-IntraSearchP-r13\": 20, \"t-Reselection-r13\": \"s3\"}}";

std::string
sib3(const char *hyst)
{
    char b[512];
    snprintf(b, sizeof b, kSib3, hyst);
    return b;
}

// A SIB set of SIB3-NB: two changes before the boundary make one pending
// copy (the second built on the first); the new contents and value tag + 1
// at the second boundary.
TEST_F(NbAir, SibSetAtModificationBoundary)
{
    const std::string msg =
            "      { si_periodicity: 128, si_repetition_pattern: 4, content: {message: {c1: "
            "{\"systemInformation-r13\": {criticalExtensions: {\"systemInformation-r13\": "
            "{\"sib-TypeAndInfo-r13\": [{\"sib3-r13\": " +
            sib3("dB2") + "}]}}}}}} },\n    ],\n\n    /* Access barring";
    make({{"    ],\n\n    /* Access barring", msg}});
    if (HasFatalFailure())
        return;
    ASSERT_EQ(cell->n_sched_sibs, 3); // SIB2, SIB3, SIB22
    const int tag0 = cell->si_value_tag;
    const std::vector<uint8_t> before(cell->sched_sibs[1].data,
                                      cell->sched_sibs[1].data + cell->sched_sibs[1].len);
    cell->hfn = 0;
    cell->sfn = 10;
    Json a(("{sib3: " + sib3("dB4") + "}").c_str());
    ASSERT_EQ(nb_cell_sib_set(cell, a.get()), 0) << a.error();
    Json b(("{sib3: " + sib3("dB6") + "}").c_str());
    ASSERT_EQ(nb_cell_sib_set(cell, b.get()), 0) << b.error();
    int pending = 0;
    for (ListHead *p = cell->sib_mod_list.next; p != &cell->sib_mod_list; p = p->next)
        pending++;
    EXPECT_EQ(pending, 1);
    const int end = cell->mod_sfn_end;
    drive(
            0, (int64_t)(end - 10) * 10, [](const NbDlSubframeDesc *) {}, 10);
    EXPECT_EQ(cell->si_value_tag, tag0); // one frame before the boundary
    drive(
            end / 1024, 10, [](const NbDlSubframeDesc *) {}, end % 1024);
    EXPECT_EQ(cell->si_value_tag, (tag0 + 1) % 32);
    const std::vector<uint8_t> after(cell->sched_sibs[1].data,
                                     cell->sched_sibs[1].data + cell->sched_sibs[1].len);
    EXPECT_NE(after, before);
    if (!have_tshark())
        NORVEX_SKIP("tshark is not installed");
    const std::string t = run(
            "tshark -r " + write_pcap(dir + "/s.pcap", "lte_rrc.bcch_dl_sch.nb", {before, after}) +
            " -V 2>&1");
    EXPECT_FALSE(has(t, "Malformed")) << t;
    EXPECT_TRUE(has(t, "q-Hyst-r13: dB2")) << t;
    EXPECT_TRUE(has(t, "q-Hyst-r13: dB6")) << t;
    EXPECT_FALSE(has(t, "q-Hyst-r13: dB4")) << t;
}

// SIB2-NB and SIB1-NB through the SIB set: two SIB2 changes before the
// boundary make one pending copy holding both; SIB1-NB values apply at the
// boundary; an unchanged SIB1 set schedules nothing; bad values refuse.
TEST_F(NbAir, Sib1AndSib2Set)
{
    make({});
    cell->hfn = 0;
    cell->sfn = 0;
    Json same("{sib1: {p_max: 33}}");
    cell->cell_common.p_max = 33;
    EXPECT_EQ(nb_cell_sib_set(cell, same.get()), 0);
    EXPECT_FALSE(cell->mod_pending);
    cell->cell_common.p_max = CELL_P_MAX_ABSENT;

    Json a("{sib2: {p0NominalNPUSCH_r13: -100}}");
    ASSERT_EQ(nb_cell_sib_set(cell, a.get()), 0) << a.error();
    Json b("{sib2: {preambleInitialReceivedTargetPower: -100, nrs_power_r13: 12}, "
           "sib1: {p_max: 20, cell_barred: true, experimental: {tac: 77}}}");
    ASSERT_EQ(nb_cell_sib_set(cell, b.get()), 0) << b.error();
    int pending = 0;
    for (ListHead *p = cell->sib_mod_list.next; p != &cell->sib_mod_list; p = p->next)
        pending++;
    EXPECT_EQ(pending, 1);
    EXPECT_TRUE(cell->mod_identity_changed);
    Json bad("{sib2: {rsrp_ThresholdsPrachInfoList_r13: [1, 2, 3, 4]}}");
    EXPECT_EQ(nb_cell_sib_set(cell, bad.get()), -1);
    Json bad2("{sib2: {p0NominalNPUSCH_r13: 30}}");
    EXPECT_EQ(nb_cell_sib_set(cell, bad2.get()), -1);
    pending = 0;
    for (ListHead *p = cell->sib_mod_list.next; p != &cell->sib_mod_list; p = p->next)
        pending++;
    EXPECT_EQ(pending, 1);

    const int end = cell->mod_sfn_end;
    drive(
            end / 1024, 10, [](const NbDlSubframeDesc *) {}, end % 1024);
    const auto *rr = &cell->sib2->radioResourceConfigCommon_r13;
    EXPECT_EQ(rr->uplinkPowerControlCommon_r13.p0_NominalNPUSCH_r13, -100);
    EXPECT_EQ(
            rr->rach_ConfigCommon_r13.powerRampingParameters_r13.preambleInitialReceivedTargetPower,
            10u); // dBm-100
    EXPECT_EQ(rr->npdsch_ConfigCommon_r13.nrs_Power_r13, 12);
    EXPECT_TRUE(cell->cell_common.manual_ref_signal_power);
    const auto *s1 = &cell->sib1->message.u.c1.u.systemInformationBlockType1_r13;
    EXPECT_EQ(s1->p_Max_r13_present, 1u);
    EXPECT_EQ(s1->p_Max_r13, 20);
    EXPECT_EQ(s1->cellAccessRelatedInfo_r13.cellBarred_r13, 0u); // barred
    ASSERT_EQ(s1->cellAccessRelatedInfo_r13.trackingAreaCode_r13.len, 16u);
    EXPECT_EQ(s1->cellAccessRelatedInfo_r13.trackingAreaCode_r13.buf[0], 0);
    EXPECT_EQ(s1->cellAccessRelatedInfo_r13.trackingAreaCode_r13.buf[1], 77);
    EXPECT_FALSE(cell->mod_identity_changed);
}

// "auto" barring follows the core network at the next boundary; SIB16-NB
// carries the time and is rebuilt before each window; the NRS power of
// SIB2-NB stays as configured when the radio reports no TX power.
TEST_F(NbAir, AutomaticBarringAndTimeRefresh)
{
    const std::string sib16 = "    sib16: { si_periodicity: 512, si_repetition_pattern: 2,"
                              " time_reference_info: true },\n    sib22: {";
    make({{"    sib22: {", sib16}});
    if (HasFatalFailure())
        return;
    auto *s1 = &cell->sib1->message.u.c1.u.systemInformationBlockType1_r13;
    EXPECT_EQ(s1->cellAccessRelatedInfo_r13.cellBarred_r13, 1u); // notBarred: MME configured
    cell->cell_common.cell_barred = 2;                            // "auto", no association
    EXPECT_EQ(nb_cell_barred_now(cell), 1);
    cell->hfn = 0;
    cell->sfn = 10;
    nb_cell_cn_barring_update(cell, 0);
    EXPECT_EQ(cell->mod_pending, 1);
    const int end = cell->mod_sfn_end;
    drive(
            0, (int64_t)(end - 10) * 10 + 10, [](const NbDlSubframeDesc *) {}, 10);
    s1 = &cell->sib1->message.u.c1.u.systemInformationBlockType1_r13;
    EXPECT_EQ(s1->cellAccessRelatedInfo_r13.cellBarred_r13, 0u);
    nb_cell_cn_barring_update(cell, 0);
    EXPECT_EQ(cell->mod_pending, 0) << "unchanged: no new modification";

    ASSERT_GE(cell->sib16_index, 0);
    SiEntry *e = &cell->sched_sibs[cell->sib16_index];
    ASSERT_EQ(e->update_cb, &nb_sib16_refresh);
    ASSERT_NE(e->msg, nullptr);
    const auto &item = e->msg->message.u.c1.u.systemInformation_r13.criticalExtensions.u
                               .systemInformation_r13.sib_TypeAndInfo_r13.elems[0];
    ASSERT_EQ(item.u.sib16_r13.timeInfo_r11_present, 1u);
    int64_t t0 = 0;
    ASSERT_EQ(asn1_bigint_get_i64(&item.u.sib16_r13.timeInfo_r11.timeInfoUTC_r11, &t0), 0);
    EXPECT_EQ(item.u.sib16_r13.timeReferenceInfo_r15_present, 1u);
    // 10-ms units since 1900: within a minute of the system clock.
    const int64_t now = (int64_t)time(nullptr) * 100 + INT64_C(220898880000);
    EXPECT_LT(llabs(t0 - now), 6000) << t0 << " " << now;

    const auto *s2 = cell->sib2;
    const int nrs = s2->radioResourceConfigCommon_r13.npdsch_ConfigCommon_r13.nrs_Power_r13;
    cell->cell_common.auto_ref_signal_power = 1;
    nb_sib2_refresh(cell, &cell->sched_sibs[0], 0);
    EXPECT_EQ(cell->cell_common.auto_ref_signal_power, 0);
    EXPECT_EQ(s2->radioResourceConfigCommon_r13.npdsch_ConfigCommon_r13.nrs_Power_r13, nrs);
}

} // namespace
