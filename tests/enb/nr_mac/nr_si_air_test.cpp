// SIB1 and the SI messages of the shipped standalone NR cell on air: the
// cell runs its DL slots for several SI periods and every PDCCH with the
// SI-RNTI and every PDSCH with RNTI 0xffff of its slot descriptors is held
// against a model written from the standards (nr_si_air_model.py): the
// Type0-PDCCH occasions of TS 38.213 clause 13, the SI windows of TS 38.331
// 5.2.2.3.2, the DCI format 1_0 fields of TS 38.212 7.3.1.2.1 decoded here
// bit by bit, the RIV, the time-domain rows and the transport block size
// of TS 38.214, and the transport blocks decoded as BCCH-DL-SCH messages.
#include "../nr_cell/nr_cell_fixture.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_si.h"
#include "libcutils/alloc.h"
#include "libltephy/nr_enc.h"
#include "libltephy/nr_slot_desc.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

constexpr uint16_t si_rnti = 0xffff;

// One transmission with the SI-RNTI: the DCI, its CORESET and the PDSCH
// the DCI points at (null pdsch_found when none).
struct SiTx {
    int64_t slot; ///< cur_slot of the cell
    int sfn, slot_in_frame, dl_symbols;
    // CORESET of the DCI
    int cs_first_rb, cs_n_rb, cs_start_symb, cs_duration, cs_ranges;
    int cs_interleaved, cs_bundle, cs_interleaver, cs_shift, cs_dmrs_id;
    int cce, al, scrambling_rnti;
    // DCI
    int payload_len;
    std::vector<int> bits;
    // PDSCH
    bool pdsch_found = false;
    int first_rb = 0, n_rb = 0, n_ranges = 0, start_symb = 0, n_symb = 0, mapping_b = 0;
    int dmrs_pos = 0, rv = 0, mod = 0, n_cw = 0, n_layer = 0, data_id = 0, dmrs_id = 0;
    std::vector<uint8_t> tb;
    // What the cell held for this slot: its SIB1 and each SI message's
    // current segment.
    std::vector<uint8_t> sib1;
    std::vector<std::vector<uint8_t>> si;
};

// The model's answer.
struct Model {
    std::vector<std::string> errors;
    int c0_first = -1, c0_n_rb = 0, c0_n_symb = 0;
    std::map<std::string, int> width; ///< DCI field widths and "size"
    struct Occasion {
        int ssb, s0, s1, symb;
    };
    std::vector<Occasion> sib1;
    struct Window {
        int n, t, start, len;
    };
    std::vector<Window> si;
    struct Row {
        bool type_b;
        int k0, s, l;
    };
    std::map<int, Row> tdra_a, tdra_list;
    std::map<std::pair<int, int>, int> riv; ///< (start, length) -> RIV
    std::map<std::vector<int>, int> tbs;    ///< (n_prb, S, L, MCS) -> bits
    /// First CCEs of the candidates by aggregation level: Type0 and other SI.
    std::map<int, std::set<int>> cce_type0, cce_si;
    /// Other-SI search space (k = 0: search space 0 or none given).
    int si_k = 0, si_o = 0, si_dur = 0;
    std::set<int> si_symbols;
    /// Per SI message, (window slot, first symbol) -> (SSB, round).
    std::map<int, std::map<std::pair<int, int>, std::pair<int, int>>> si_occ;
};

Model
parse_model(const std::string &out)
{
    Model m;
    for (const std::string &l : norvex_test::lines_of(out)) {
        std::istringstream in(l);
        std::string k;
        in >> k;
        if (k == "error") {
            m.errors.push_back(l);
        } else if (k == "coreset0") {
            std::string a, b, c;
            in >> a >> m.c0_first >> b >> m.c0_n_rb >> c >> m.c0_n_symb;
        } else if (k == "dci") {
            std::string name;
            int v;
            while (in >> name >> v)
                m.width[name] = v;
        } else if (k == "sib1") {
            std::string a, b, c;
            Model::Occasion o;
            in >> a >> o.ssb >> b >> o.s0 >> o.s1 >> c >> o.symb;
            m.sib1.push_back(o);
        } else if (k == "si") {
            std::string a, b;
            Model::Window w;
            in >> w.n >> w.t >> a >> w.start >> b >> w.len;
            m.si.push_back(w);
        } else if (k == "tdra_a" || k == "tdra_list") {
            int row;
            std::string type;
            Model::Row r;
            in >> row >> type >> r.k0 >> r.s >> r.l;
            r.type_b = type == "B";
            (k == "tdra_a" ? m.tdra_a : m.tdra_list)[row] = r;
        } else if (k == "riv") {
            int s, len, v;
            in >> s >> len >> v;
            m.riv[{s, len}] = v;
        } else if (k == "cce") {
            std::string which;
            int al, v;
            in >> which >> al;
            auto &set = (which == "type0" ? m.cce_type0 : m.cce_si)[al];
            while (in >> v)
                set.insert(v);
        } else if (k == "si_ss") {
            int v;
            in >> m.si_k >> m.si_o >> m.si_dur;
            while (in >> v)
                m.si_symbols.insert(v);
        } else if (k == "si_occ") {
            int n, off, sym, ssb, round;
            in >> n >> off >> sym >> ssb >> round;
            m.si_occ[n][{off, sym}] = {ssb, round};
        } else if (k == "tbs") {
            std::vector<int> key(4);
            int v;
            in >> key[0] >> key[1] >> key[2] >> key[3] >> v;
            m.tbs[key] = v;
        }
    }
    return m;
}

// MSB-first reader of a DCI payload.
struct DciReader {
    const std::vector<int> &bits;
    size_t at = 0;
    int take(int n)
    {
        int v = 0;
        for (int i = 0; i < n; i++)
            v = (v << 1) | (at < bits.size() ? bits[at++] : 0);
        return v;
    }
};

// The DCI format 1_0 fields with SI-RNTI (TS 38.212 7.3.1.2.1).
struct Dci10Si {
    int fdra, tdra, vrb, mcs, rv, sii, reserved;
};

Dci10Si
decode_dci(const std::vector<int> &bits, const Model &m)
{
    DciReader r{bits};
    Dci10Si d;
    d.fdra = r.take(m.width.at("fdra"));
    d.tdra = r.take(m.width.at("tdra"));
    d.vrb = r.take(m.width.at("vrb"));
    d.mcs = r.take(m.width.at("mcs"));
    d.rv = r.take(m.width.at("rv"));
    d.sii = r.take(m.width.at("sii"));
    d.reserved = r.take(m.width.at("reserved"));
    return d;
}

// Inverse of TS 38.214 5.1.2.2.2 over @p n RBs: (RB_start, L_RBs).
std::pair<int, int>
riv_decode(int riv, int n)
{
    const int a = riv / n, b = riv % n;
    if (a + b < n)
        return {b, a + 1};
    return {n - 1 - b, n - a + 1};
}

// The SIB1 RV rule of the cell: 0, 2, 3, 1 by (SFN / x) mod 4 for a
// repetition period x up to 7 frames; for x = 8 by bit 3 of the SFN; 0 for
// longer periods.
int
sib1_rv(int sfn, int x)
{
    static const int seq[4] = {0, 2, 3, 1};
    if (x <= 7)
        return seq[(sfn / x) % 4];
    if (x == 8)
        return seq[(sfn >> 3) & 1];
    return 0;
}

std::string
hex(const std::vector<uint8_t> &v, size_t max = 24)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < v.size() && i < max; i++) {
        snprintf(b, sizeof b, "%02x", v[i]);
        s += b;
    }
    return s;
}

// Mismatches of one named check, reported together (at most a few shown).
struct Findings {
    std::map<std::string, std::vector<std::string>> by_check;
    void add(const std::string &check, const std::string &what)
    {
        by_check[check].push_back(what);
    }
    std::string show(const std::string &check) const
    {
        auto it = by_check.find(check);
        if (it == by_check.end())
            return "";
        std::string s = std::to_string(it->second.size()) + " mismatches:";
        for (size_t i = 0; i < it->second.size() && i < 6; i++)
            s += "\n  " + it->second[i];
        return s;
    }
    bool clean(const std::string &check) const
    {
        return by_check.find(check) == by_check.end();
    }
};

std::string
at(const SiTx &t)
{
    return "SFN " + std::to_string(t.sfn) + " slot " + std::to_string(t.slot_in_frame) + ": ";
}

// A variant of the shipped cell: its SSB bitmap and searchSpaceZero
// (empty / -1: as shipped).
struct Variant {
    const char *name;
    const char *ssb_bitmap;
    int search_space0;
};

const Variant variants[] = {
        {"Shipped", "", -1},
        // Table 13-11 index 1: two SSBs a slot (M = 1/2), the odd ones after
        // CORESET#0.
        {"ThreeSsbTwoPerSlot", "11100000", 1},
        // Index 4: O = 5 (the second half frame), M = 1.
        {"TwoSsbSecondHalfFrame", "10010000", 4},
};

class NrSiAir : public NrCellEnb, public testing::WithParamInterface<Variant>
{
  protected:
    void SetUp() override
    {
        if (access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "/usr/bin/python3 is missing";
        JSONParseContext *fctx = json_parse_ctx_new(1);
        const std::string path = std::string(NORVEX_SOURCE_DIR) + "/config/gnb-sa.cfg";
        JSONValue *froot = json_read_file(fctx, path.c_str());
        ASSERT_NE(froot, nullptr) << json_parse_ctx_get_error(fctx);
        JSONValue *cell = json_array_get(json_object_get(froot, "nr_cell_list"), 0);
        ASSERT_NE(cell, nullptr);
        const Variant &v = GetParam();
        if (v.ssb_bitmap[0])
            json_object_set(cell, "ssb_pos_bitmap", json_new_string(v.ssb_bitmap));
        if (v.search_space0 >= 0)
            json_object_set(json_object_get(cell, "pdcch"), "search_space0_index",
                            json_new_int(v.search_space0));
        size_t len = 0;
        char *text = json_to_string(cell, &len);
        ASSERT_NE(text, nullptr);
        const std::string cell_text(text, len);
        tvk_free(text);
        json_free(froot);
        json_parse_ctx_free(fctx);
        build(cell_text);
        ASSERT_NE(enb, nullptr);
        c = nr_cell(0);
        ASSERT_TRUE(c->sa);
        ASSERT_NE(c->si.sib1_buf, nullptr);
        decode_sib1();
    }
    void TearDown() override
    {
        if (sib1_msg)
            asn1_free_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, sib1_msg);
        if (ctx)
            NrCellEnb::TearDown();
    }

    // The cell's SIB1 as a UE reads it.
    void decode_sib1()
    {
        void *v = nullptr;
        ASSERT_GT(asn1_uper_decode(&v, asn1_type_nr_rrc_BCCH_DL_SCH_Message, c->si.sib1_buf,
                                   (size_t)c->si.sib1_len, nullptr),
                  0);
        sib1_msg = static_cast<NrRrc_BCCH_DL_SCH_Message *>(v);
        ASSERT_EQ(sib1_msg->message.choice, 0u);
        ASSERT_EQ(sib1_msg->message.u.c1.choice, 1u);
        sib1 = &sib1_msg->message.u.c1.u.systemInformationBlockType1;
    }

    // Runs the cell for @p frames frames from UL frame 100, collecting every
    // SI-RNTI transmission and the first MIB.
    void run(int frames)
    {
        RfPort *port = c->cell_common.rf_port;
        ASSERT_NE(port, nullptr);
        const int spf = 10 << c->ul_mu;
        for (int s = 0; s < frames * (10 << c->mu); s++) {
            const int ul = 100 * spf + s;
            nr_cell_slot_event(c, (ul / spf) % 1024, ul % spf, (int64_t)(s + 1) * 61440);
            nr_cell_slot_start(c);
            const int64_t slot = c->cur_slot;
            const int sfn = c->dl_sfn, sif = c->dl_slot;
            nr_prepare_dl_tx(c);
            EnbDlPortList *h = port->dl_list;
            port->dl_list = nullptr;
            if (!h)
                continue;
            at_slot = slot;
            at_sfn = sfn;
            at_sif = sif;
            nr_dl_port_for_each_slot(&h->nr, visit, this);
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
        // Every slot went on air, the first with the MIB.
        EXPECT_EQ(slots_seen, frames * (10 << c->mu));
        EXPECT_EQ(mib.size(), 4u);
    }

    // One slot node of the port's list, as the port's DL job gets it.
    static void visit(void *opaque, const NrCell *cell, int sfn, int slot, const NrSlotDesc *d)
    {
        auto *self = static_cast<NrSiAir *>(opaque);
        if (cell != self->c)
            return;
        EXPECT_EQ(sfn, self->at_sfn);
        EXPECT_EQ(slot, self->at_sif);
        self->slots_seen++;
        if (d->mib_present && self->mib.empty())
            self->mib.assign(d->mib, d->mib + 4);
        self->collect(*d, self->at_slot, sfn, slot);
    }

    void collect(const NrSlotDesc &d, int64_t slot, int sfn, int sif)
    {
        for (int g = 0; g < d.n_pdcch; g++) {
            const NrPdcchGroup &grp = d.pdcch[g];
            for (int e = 0; e < grp.n_entries; e++) {
                const NrPdcchEntry &en = grp.entries[e];
                if (en.rnti != si_rnti)
                    continue;
                SiTx t;
                t.slot = slot;
                t.sfn = sfn;
                t.slot_in_frame = sif;
                t.dl_symbols = d.n_active_symb;
                t.cs_first_rb = grp.n_prb_reg > 0 ? grp.prb_reg[0].start : -1;
                t.cs_n_rb = 0;
                for (int r = 0; r < grp.n_prb_reg; r++)
                    t.cs_n_rb += grp.prb_reg[r].count;
                t.cs_ranges = grp.n_prb_reg;
                t.cs_start_symb = grp.start_symb;
                t.cs_duration = grp.duration;
                t.cs_interleaved = grp.interleaved;
                t.cs_bundle = grp.reg_bundle_size;
                t.cs_interleaver = grp.interleaver_size;
                t.cs_shift = grp.shift_index;
                t.cs_dmrs_id = grp.dmrs_scrambling_id;
                t.cce = en.cce_index;
                t.al = 1 << en.log2_al;
                t.scrambling_rnti = en.scrambling_rnti;
                t.payload_len = en.payload_len;
                for (int b = 0; b < en.payload_len && b < 128; b++)
                    t.bits.push_back((en.payload[b >> 3] >> (7 - (b & 7))) & 1);
                t.sib1.assign(c->si.sib1_buf, c->si.sib1_buf + c->si.sib1_len);
                for (int i = 0; i < c->si.n_sched_sibs; i++) {
                    const NrBcchMsg &bc = c->si.sched_sibs[i];
                    const int k = bc.cur_segment >= 0 && bc.cur_segment < bc.nb_segments
                                          ? bc.cur_segment
                                          : 0;
                    const NrSiSegment &sg = bc.segments[k];
                    t.si.emplace_back(sg.buf, sg.buf + sg.len);
                }
                txs.push_back(t);
            }
        }
        // The PDSCHs with RNTI 0xffff, matched to their DCI below.
        for (int p = 0; p < d.n_pdsch; p++) {
            const NrPdschDesc &x = d.pdsch[p];
            if (x.rnti != si_rnti)
                continue;
            SiPdsch s;
            s.slot = slot;
            s.sfn = sfn;
            s.slot_in_frame = sif;
            s.first_rb = x.n_ranges > 0 ? x.rb_alloc[0].start : -1;
            s.n_rb = x.n_prb;
            s.n_ranges = x.n_ranges;
            s.start_symb = x.start_symb;
            s.n_symb = x.n_symb;
            s.mapping_b = x.mapping_type_b;
            s.dmrs_pos = x.dmrs_type_a_pos;
            s.n_cw = x.n_codeword;
            s.n_layer = x.n_layer;
            s.rv = x.cw[0].rv_idx;
            s.mod = x.cw[0].mod;
            s.data_id = x.data_scrambling_id;
            s.dmrs_id = x.dmrs_scrambling_id[0];
            if (x.cw[0].tb)
                s.tb.assign(x.cw[0].tb, x.cw[0].tb + x.cw[0].tb_len);
            pdschs.push_back(s);
        }
    }

    struct SiPdsch {
        int64_t slot;
        int sfn, slot_in_frame;
        int first_rb, n_rb, n_ranges, start_symb, n_symb, mapping_b, dmrs_pos, n_cw, n_layer, rv,
                mod, data_id, dmrs_id;
        std::vector<uint8_t> tb;
        bool matched = false;
    };

    // The model for the cell's parameters as the UE sees them: the MIB on
    // air, SIB1's SI scheduling and TDD pattern; plus the transport block
    // sizes asked for every PDSCH seen.
    Model model()
    {
        std::ostringstream in;
        int k_ssb = c->k_ssb, cs0 = c->coreset0_idx, ss0 = c->search_space0_index,
            dmrs = c->dmrs_type_a_pos ? 3 : 2;
        if (mib.size() == 4) {
            void *v = nullptr;
            if (asn1_uper_decode(&v, asn1_type_nr_rrc_BCCH_BCH_Message, mib.data() + 1, 3,
                                 nullptr) > 0) {
                const NrRrc_MIB &mb = static_cast<NrRrc_BCCH_BCH_Message *>(v)->message.u.mib;
                k_ssb = (int)(((mib[0] & 1) << 4) | mb.ssb_SubcarrierOffset);
                cs0 = (int)mb.pdcch_ConfigSIB1.controlResourceSetZero;
                ss0 = (int)mb.pdcch_ConfigSIB1.searchSpaceZero;
                dmrs = mb.dmrs_TypeA_Position ? 3 : 2;
                asn1_free_value(asn1_type_nr_rrc_BCCH_BCH_Message, v);
            }
        }
        mib_dmrs_pos = dmrs;
        const auto &sc = sib1->servingCellConfigCommon;
        std::string bitmap;
        const ASN1BitString &b = sc.ssb_PositionsInBurst.inOneGroup;
        for (uint64_t i = 0; i < b.len; i++)
            bitmap += (b.buf[i >> 3] >> (7 - (i & 7))) & 1 ? '1' : '0';
        in << "mu " << (int)c->mu << "\nssb_mu " << (int)c->ssb_mu << "\nband " << c->bands[0]
           << "\nn_rb " << c->n_rb_dl << "\nssb_bitmap " << bitmap << "\nssb_crb "
           << c->ssb_prb_start << "\nk_ssb " << k_ssb << "\ncoreset0 " << cs0 << "\nss0 " << ss0
           << "\ndmrs_pos " << dmrs << "\n";
        if (sib1->si_SchedulingInfo_present) {
            const auto &si = sib1->si_SchedulingInfo;
            in << "w " << nr_si_window_slots[si.si_WindowLength] << "\nsi";
            for (uint64_t i = 0; i < si.schedulingInfoList.count; i++)
                in << " " << (8 << si.schedulingInfoList.elems[i].si_Periodicity);
            in << "\n";
        }
        const auto &bwp = sc.downlinkConfigCommon.initialDownlinkBWP;
        if (bwp.pdsch_ConfigCommon_present && bwp.pdsch_ConfigCommon.choice == 1 &&
            bwp.pdsch_ConfigCommon.u.setup.pdsch_TimeDomainAllocationList_present) {
            const auto &l = bwp.pdsch_ConfigCommon.u.setup.pdsch_TimeDomainAllocationList;
            in << "tdra";
            for (uint64_t i = 0; i < l.count; i++)
                in << " " << (l.elems[i].k0_present ? l.elems[i].k0 : 0) << ":"
                   << (l.elems[i].mappingType ? "B" : "A") << ":"
                   << l.elems[i].startSymbolAndLength;
            in << "\n";
        }
        // UL symbols of each slot of two frames.
        if (c->is_tdd && c->ul_mu == c->mu) {
            in << "ul_symbs ";
            for (int i = 0; i < (20 << c->mu); i++)
                in << (i ? "," : "") << (int)c->tdd.ul_symbs[i];
            in << "\n";
        }
        // The search space of the other SI messages.
        const auto &pc = bwp.pdcch_ConfigCommon;
        if (bwp.pdcch_ConfigCommon_present && pc.choice == 1 &&
            pc.u.setup.searchSpaceOtherSystemInformation_present) {
            const uint32_t id = pc.u.setup.searchSpaceOtherSystemInformation;
            in << "si_ss " << id;
            for (uint64_t i = 0; id && pc.u.setup.commonSearchSpaceList_present &&
                                 i < pc.u.setup.commonSearchSpaceList.count;
                 i++) {
                const NrRrc_SearchSpace &ss = pc.u.setup.commonSearchSpaceList.elems[i];
                if (ss.searchSpaceId != id || !ss.monitoringSlotPeriodicityAndOffset_present ||
                    !ss.monitoringSymbolsWithinSlot_present || !ss.nrofCandidates_present)
                    continue;
                // sl1, sl2, sl4, sl5, sl8, sl10, sl16, sl20, ... slots.
                static const int k_of[15] = {1,  2,  4,   5,   8,   10,   16,  20,
                                             40, 80, 160, 320, 640, 1280, 2560};
                const auto &po = ss.monitoringSlotPeriodicityAndOffset;
                const int k = k_of[po.choice];
                const int o = po.choice == 0 ? 0 : (int)po.u.sl2; // every member is the offset
                std::string sym;
                for (uint64_t b2 = 0; b2 < ss.monitoringSymbolsWithinSlot.len; b2++)
                    sym += (ss.monitoringSymbolsWithinSlot.buf[b2 >> 3] >> (7 - (b2 & 7))) & 1
                                   ? '1'
                                   : '0';
                // nrofCandidates: n0 .. n6, n8.
                auto nc = [](uint32_t v) { return v == 7 ? 8 : (int)v; };
                const auto &c2 = ss.nrofCandidates;
                in << " " << k << " " << o << " " << (ss.duration_present ? ss.duration : 1) << " "
                   << sym << " " << nc(c2.aggregationLevel1) << "," << nc(c2.aggregationLevel2)
                   << "," << nc(c2.aggregationLevel4) << "," << nc(c2.aggregationLevel8) << ","
                   << nc(c2.aggregationLevel16) << " "
                   << (ss.controlResourceSetId_present ? ss.controlResourceSetId : 0);
                break;
            }
            in << "\n";
        }
        std::set<std::vector<int>> asked;
        for (const auto &k : tbs_keys)
            if (asked.insert(k).second)
                in << "tbs " << k[0] << " " << k[1] << " " << k[2] << " " << k[3] << "\n";
        const std::string file =
                testing::TempDir() + "nr_si_air_" + std::to_string(getpid()) + ".txt";
        FILE *f = fopen(file.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (!f)
            return Model();
        fputs(in.str().c_str(), f);
        fclose(f);
        int st = -1;
        const std::string out = norvex_test::run_command("/usr/bin/python3 " NORVEX_SOURCE_DIR
                                                         "/tests/enb/nr_mac/nr_si_air_model.py < " +
                                                                 file + " 2>&1",
                                                         &st);
        unlink(file.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
        Model m = parse_model(out);
        EXPECT_TRUE(m.errors.empty()) << out.substr(0, 2000);
        EXPECT_GT(m.c0_n_rb, 0) << in.str();
        return m;
    }

    // Runs the cell, then matches each DCI to its PDSCH by the RIV and asks
    // the model once more for the transport block sizes.
    Model run_and_model(int frames)
    {
        run(frames);
        Model m = model();
        if (m.c0_n_rb <= 0)
            return m;
        for (SiTx &t : txs) {
            if ((int)t.bits.size() != m.width.at("size"))
                continue;
            const Dci10Si d = decode_dci(t.bits, m);
            const auto [start, len] = riv_decode(d.fdra, m.c0_n_rb);
            for (SiPdsch &p : pdschs)
                if (!p.matched && p.slot == t.slot && p.first_rb == t.cs_first_rb + start &&
                    p.n_rb == len) {
                    p.matched = true;
                    t.pdsch_found = true;
                    t.first_rb = p.first_rb;
                    t.n_rb = p.n_rb;
                    t.n_ranges = p.n_ranges;
                    t.start_symb = p.start_symb;
                    t.n_symb = p.n_symb;
                    t.mapping_b = p.mapping_b;
                    t.dmrs_pos = p.dmrs_pos;
                    t.rv = p.rv;
                    t.mod = p.mod;
                    t.n_cw = p.n_cw;
                    t.n_layer = p.n_layer;
                    t.tb = p.tb;
                    t.data_id = p.data_id;
                    t.dmrs_id = p.dmrs_id;
                    if (!p.mapping_b)
                        tbs_keys.push_back({p.n_rb, p.start_symb, p.n_symb, d.mcs});
                    break;
                }
        }
        if (getenv("NR_SI_AIR_DUMP"))
            for (const SiTx &t : txs) {
                std::string b;
                for (int x : t.bits)
                    b += (char)('0' + x);
                fprintf(stderr,
                        "%lld %d.%d cs %d+%d s%d d%d len %d %s pdsch %d %d+%d %d+%d rv %d tb %zu "
                        "%s\n",
                        (long long)t.slot, t.sfn, t.slot_in_frame, t.cs_first_rb, t.cs_n_rb,
                        t.cs_start_symb, t.cs_duration, t.payload_len, b.c_str(), t.pdsch_found,
                        t.first_rb, t.n_rb, t.start_symb, t.n_symb, t.rv, t.tb.size(),
                        hex(t.tb, 8).c_str());
            }
        if (tbs_keys.empty())
            return m;
        return model();
    }

    // SI message number (1-based) whose window holds @p slot, 0 none.
    static int window_of(const Model &m, int64_t slot, int spf)
    {
        for (const Model::Window &w : m.si) {
            const int64_t in = slot % ((int64_t)w.t * spf);
            if (in >= w.start && in < w.start + w.len)
                return w.n;
        }
        return 0;
    }

    NrCell *c = nullptr;
    NrRrc_BCCH_DL_SCH_Message *sib1_msg = nullptr;
    const NrRrc_SIB1 *sib1 = nullptr;
    std::vector<uint8_t> mib;
    int mib_dmrs_pos = 2;
    std::vector<SiTx> txs;
    std::vector<SiPdsch> pdschs;
    std::vector<std::vector<int>> tbs_keys;
    int slots_seen = 0;
    int64_t at_slot = 0; ///< the slot being collected
    int at_sfn = 0, at_sif = 0;
};

// Frames run: two periods of the longest SI periodicity of the shipped
// cell (32 frames) and a partial one on each side.
constexpr int run_frames = 2 * 32 + 20;

// SIB1 only in the Type0-PDCCH CSS occasions of the SSBs sent (slot n0 or
// n0 + 1 of the frame parity of TS 38.213 Table 13-11, first symbol of the
// row), in CORESET#0 as Tables 13-1..13-6 give it, and in every 160 ms
// period (TS 38.331 5.2.1) for every SSB; per SSB the cell's repetition
// (one SIB1 every x frames) and its RV rule.
TEST_P(NrSiAir, Sib1InItsOccasionsEvery160ms)
{
    const Model m = run_and_model(run_frames);
    ASSERT_GT(m.c0_n_rb, 0);
    ASSERT_FALSE(m.sib1.empty());
    const int spf = c->slots_per_frame;
    const int x = c->sib1_repetition_period;
    Findings f;
    std::map<int, std::map<int, int>> per_ssb_period; // ssb -> SFN / 16 -> count
    std::map<int, std::set<int>> per_ssb_frames;      // ssb -> frames (absolute) with SIB1
    // SIB1 PDCCHs by 2-frame period, each with the SSBs whose occasion
    // holds it; an occasion may serve two SSBs, so each period's PDCCHs are
    // matched to distinct SSBs (augmenting paths).
    std::map<int64_t, std::vector<std::pair<const SiTx *, std::vector<int>>>> by_period;
    int sib1_count = 0;
    for (const SiTx &t : txs) {
        if ((int)t.bits.size() != m.width.at("size") || decode_dci(t.bits, m).sii != 0)
            continue;
        sib1_count++;
        const int in2 = (int)(t.slot % (2 * spf));
        std::vector<int> ssbs;
        for (const Model::Occasion &o : m.sib1)
            if ((in2 == o.s0 || in2 == o.s1) && t.cs_start_symb == o.symb)
                ssbs.push_back(o.ssb);
        if (!ssbs.empty())
            by_period[t.slot / (2 * spf)].push_back({&t, ssbs});
        else
            f.add("occasion", at(t) + "slot " + std::to_string(in2) + " of 2 frames, symbol " +
                                      std::to_string(t.cs_start_symb) + " is no Type0 occasion");
        if (t.cs_ranges != 1 || t.cs_first_rb != m.c0_first || t.cs_n_rb != m.c0_n_rb ||
            t.cs_duration != m.c0_n_symb)
            f.add("coreset0", at(t) + "CORESET RBs " + std::to_string(t.cs_first_rb) + "+" +
                                      std::to_string(t.cs_n_rb) + " x" +
                                      std::to_string(t.cs_duration) + " symbols, model " +
                                      std::to_string(m.c0_first) + "+" + std::to_string(m.c0_n_rb) +
                                      " x" + std::to_string(m.c0_n_symb));
        if (t.cs_start_symb + t.cs_duration > t.dl_symbols)
            f.add("occasion", at(t) + "CORESET#0 beyond the slot's DL symbols");
        // TS 38.211 7.3.2.2 and 7.4.1.3.1: CORESET#0 interleaved with 6-REG
        // bundles, R = 2, n_shift and the DM-RS identity the PCI; the
        // PDCCH scrambled without RNTI (7.3.2.3).
        if (t.cs_interleaved != 1 || t.cs_bundle != 6 || t.cs_interleaver != 2 ||
            t.cs_shift != c->n_id_cell || t.cs_dmrs_id != c->n_id_cell || t.scrambling_rnti != 0)
            f.add("coreset0", at(t) + "CCE-to-REG mapping " + std::to_string(t.cs_interleaved) +
                                      "/" + std::to_string(t.cs_bundle) + "/" +
                                      std::to_string(t.cs_interleaver) + " shift " +
                                      std::to_string(t.cs_shift) + " DM-RS id " +
                                      std::to_string(t.cs_dmrs_id) + " scrambling RNTI " +
                                      std::to_string(t.scrambling_rnti));
        auto cand = m.cce_type0.find(t.al);
        if (cand == m.cce_type0.end() || !cand->second.count(t.cce))
            f.add("cce", at(t) + "CCE " + std::to_string(t.cce) + " at aggregation level " +
                                 std::to_string(t.al) + " is no Type0-PDCCH candidate");
        const Dci10Si d = decode_dci(t.bits, m);
        if (d.rv != sib1_rv(t.sfn, x))
            f.add("rv", at(t) + "RV " + std::to_string(d.rv) + ", the cell's rule gives " +
                                std::to_string(sib1_rv(t.sfn, x)));
    }
    ASSERT_GT(sib1_count, 0) << "no SIB1 (DCI 1_0 with SI-RNTI and SI indicator 0) in "
                             << run_frames << " frames (" << txs.size() << " SI-RNTI PDCCHs, "
                             << pdschs.size() << " PDSCHs with RNTI 0xffff)";
    for (auto &entry : by_period) {
        auto &list = entry.second;
        std::map<int, size_t> owner; // SSB -> index in list
        std::function<bool(size_t, std::set<int> &)> place = [&](size_t i, std::set<int> &seen) {
            for (int b : list[i].second) {
                if (!seen.insert(b).second)
                    continue;
                auto o = owner.find(b);
                if (o == owner.end() || place(o->second, seen)) {
                    owner[b] = i;
                    return true;
                }
            }
            return false;
        };
        for (size_t i = 0; i < list.size(); i++) {
            std::set<int> seen;
            if (!place(i, seen))
                f.add("occasion", at(*list[i].first) + "a second SIB1 in an SSB's occasion");
        }
        for (const auto &[ssb, i] : owner) {
            const int64_t frame = list[i].first->slot / spf;
            per_ssb_period[ssb][(int)(frame / 16)]++;
            per_ssb_frames[ssb].insert((int)frame);
        }
    }
    EXPECT_TRUE(f.clean("occasion")) << f.show("occasion");
    EXPECT_TRUE(f.clean("coreset0")) << f.show("coreset0");
    EXPECT_TRUE(f.clean("rv")) << f.show("rv");
    EXPECT_TRUE(f.clean("cce")) << f.show("cce");
    // Complete 160 ms periods of the run (frames counted from cur_slot,
    // which does not wrap in the run).
    const int64_t last = c->cur_slot / spf, f0 = last - run_frames + 1;
    for (const Model::Occasion &o : m.sib1) {
        SCOPED_TRACE("SSB " + std::to_string(o.ssb));
        for (int64_t p = (f0 + 15) / 16; p * 16 + 15 <= last; p++) {
            const int n = per_ssb_period[o.ssb][(int)p];
            EXPECT_GE(n, 1) << "no SIB1 in frames " << p * 16 << ".." << p * 16 + 15;
            EXPECT_EQ(n, 16 / x) << "SIB1 count in frames " << p * 16 << ".." << p * 16 + 15
                                 << " against a repetition period of " << x << " frames";
        }
        for (int fr : per_ssb_frames[o.ssb])
            EXPECT_EQ(fr % x, 0) << "SIB1 in frame " << fr << " outside the repetition period "
                                 << x;
    }
}

// Each SI message only inside its SI windows (TS 38.331 5.2.2.3.2, window
// length and periodicities as SIB1 broadcasts them), at least once in each
// window of the run, with the SI indicator 1 and the RVs 0, 2, 3, 1 of its
// transmissions in the window.
TEST_P(NrSiAir, SiMessagesOnlyInTheirWindows)
{
    const Model m = run_and_model(run_frames);
    ASSERT_GT(m.c0_n_rb, 0);
    ASSERT_FALSE(m.si.empty()) << "SIB1 schedules no SI message";
    const int spf = c->slots_per_frame;
    Findings f;
    std::map<std::pair<int, int64_t>, int> per_window;     // (n, window) -> transmissions
    std::map<std::tuple<int, int64_t, int>, int> per_beam; // (n, window, SSB) -> transmissions
    int si_count = 0;
    for (const SiTx &t : txs) {
        if ((int)t.bits.size() != m.width.at("size"))
            continue;
        const Dci10Si d = decode_dci(t.bits, m);
        if (d.sii != 1)
            continue;
        si_count++;
        const int n = window_of(m, t.slot, spf);
        if (!n) {
            f.add("window", at(t) + "in no SI window");
            continue;
        }
        const Model::Window &w = m.si[(size_t)n - 1];
        const int64_t win = t.slot / ((int64_t)w.t * spf);
        const int off = (int)(t.slot % ((int64_t)w.t * spf)) - w.start;
        // The SSB the transmission follows: by the numbering of the
        // window's occasions when the model has it, else one beam.
        int ssb = 0;
        auto occ = m.si_occ.find(n);
        if (occ != m.si_occ.end()) {
            auto o = occ->second.find({off, t.cs_start_symb});
            if (o == occ->second.end()) {
                f.add("ss", at(t) + "in no monitoring occasion of SI message " + std::to_string(n) +
                                    "'s window");
                continue;
            }
            ssb = o->second.first;
        }
        const int k = per_window[{n, win}]++;
        const int kb = per_beam[{n, win, ssb}]++;
        static const int seq[4] = {0, 2, 3, 1};
        if (d.rv != seq[kb % 4])
            f.add("rv", at(t) + "transmission " + std::to_string(kb) + " on SSB " +
                                std::to_string(ssb) + " (" + std::to_string(k) +
                                " in the window) of SI message " + std::to_string(n) + " with RV " +
                                std::to_string(d.rv));
        if (t.cs_start_symb + t.cs_duration > t.dl_symbols)
            f.add("window", at(t) + "CORESET beyond the slot's DL symbols");
        // TS 38.213 10.1 for the search space SIB1 names; with search space
        // 0 the Type0 occasions (clause 13).
        if (m.si_k > 0) {
            if ((t.slot - m.si_o) % m.si_k >= m.si_dur || !m.si_symbols.count(t.cs_start_symb))
                f.add("ss", at(t) + "symbol " + std::to_string(t.cs_start_symb) +
                                    " outside the other-SI search space");
            if (!m.cce_si.empty()) {
                auto cand = m.cce_si.find(t.al);
                if (cand == m.cce_si.end() || !cand->second.count(t.cce))
                    f.add("ss", at(t) + "CCE " + std::to_string(t.cce) + " at aggregation level " +
                                        std::to_string(t.al) + " is no candidate");
            }
        } else {
            const int in2 = (int)(t.slot % (2 * spf));
            bool ok = false;
            for (const Model::Occasion &o : m.sib1)
                ok = ok || ((in2 == o.s0 || in2 == o.s1) && t.cs_start_symb == o.symb);
            if (!ok)
                f.add("ss", at(t) + "outside the Type0 occasions of search space 0");
        }
        if (t.cs_ranges == 1 && t.cs_first_rb == m.c0_first && t.cs_n_rb == m.c0_n_rb &&
            (t.cs_shift != c->n_id_cell || t.cs_dmrs_id != c->n_id_cell || !t.cs_interleaved ||
             t.scrambling_rnti != 0))
            f.add("ss", at(t) + "CORESET#0 mapped or scrambled otherwise");
    }
    ASSERT_GT(si_count, 0) << "no SI message (DCI 1_0 with SI-RNTI and SI indicator 1) in "
                           << run_frames << " frames";
    EXPECT_TRUE(f.clean("window")) << f.show("window");
    EXPECT_TRUE(f.clean("rv")) << f.show("rv");
    EXPECT_TRUE(f.clean("ss")) << f.show("ss");
    // Every complete window of the run carries its message.
    const int64_t first = c->cur_slot - (int64_t)run_frames * spf + 1, last = c->cur_slot;
    for (const Model::Window &w : m.si) {
        const int64_t period = (int64_t)w.t * spf;
        for (int64_t p = first / period; p * period + w.start + w.len - 1 <= last; p++) {
            if (p * period + w.start < first)
                continue;
            const int sent = per_window[{w.n, p}];
            EXPECT_GE(sent, 1) << "SI message " << w.n << " not sent in its window from slot "
                               << p * period + w.start;
            // Every SSB sent has the message in the window.
            auto occ = m.si_occ.find(w.n);
            if (occ == m.si_occ.end())
                continue;
            std::set<int> beams;
            for (const auto &o : occ->second)
                beams.insert(o.second.first);
            for (int b : beams) {
                const int on_beam = per_beam[{w.n, p, b}];
                EXPECT_GE(on_beam, 1) << "SI message " << w.n << " not sent on SSB " << b
                                      << " in its window from slot " << p * period + w.start;
            }
        }
    }
}

// The DCI against its PDSCH: the payload size of TS 38.212 7.3.1.2.1 with
// CORESET#0's size, the frequency assignment (RIV over CORESET#0 from the
// CORESET's first RB) giving the PDSCH's RBs inside the CORESET#0
// bandwidth, the time-domain row (default table A for SIB1; SIB1's list,
// else table A, for other SI) giving the PDSCH's symbols, the RV, QPSK
// (TS 38.214 5.1.3.1: no Qm > 2 with SI-RNTI) and the transport block size
// of TS 38.214 5.1.3.2.
TEST_P(NrSiAir, DciFieldsDescribeThePdsch)
{
    const Model m = run_and_model(run_frames);
    ASSERT_GT(m.c0_n_rb, 0);
    ASSERT_FALSE(txs.empty()) << "no PDCCH with SI-RNTI in " << run_frames << " frames";
    Findings f;
    for (const SiTx &t : txs) {
        if (t.payload_len != m.width.at("size")) {
            f.add("size", at(t) + "DCI of " + std::to_string(t.payload_len) + " bits, model " +
                                  std::to_string(m.width.at("size")));
            continue;
        }
        const Dci10Si d = decode_dci(t.bits, m);
        if (!t.pdsch_found) {
            const auto [s, l] = riv_decode(d.fdra, m.c0_n_rb);
            f.add("pdsch", at(t) + "no PDSCH with RNTI 0xffff at RBs " +
                                   std::to_string(t.cs_first_rb + s) + "+" + std::to_string(l) +
                                   " (RIV " + std::to_string(d.fdra) + ")");
            continue;
        }
        auto riv = m.riv.find({t.first_rb - t.cs_first_rb, t.n_rb});
        if (riv == m.riv.end() || riv->second != d.fdra)
            f.add("riv", at(t) + "PDSCH RBs " + std::to_string(t.first_rb) + "+" +
                                 std::to_string(t.n_rb) + " against RIV " + std::to_string(d.fdra));
        if (t.n_ranges != 1 || t.first_rb < m.c0_first ||
            t.first_rb + t.n_rb > m.c0_first + m.c0_n_rb)
            f.add("riv", at(t) + "PDSCH RBs outside CORESET#0");
        if (d.vrb != 0)
            f.add("riv", at(t) + "interleaved VRB-to-PRB mapping");
        const Model::Row *row = nullptr;
        const bool use_list = d.sii == 1 && !m.tdra_list.empty();
        const auto &tab = use_list ? m.tdra_list : m.tdra_a;
        auto it = tab.find(d.tdra + 1);
        if (it != tab.end())
            row = &it->second;
        if (!row || row->k0 != 0 || row->s != t.start_symb || row->l != t.n_symb ||
            row->type_b != (t.mapping_b != 0))
            f.add("tdra", at(t) + "TDRA " + std::to_string(d.tdra) + " of the " +
                                  (use_list ? "SIB1 list" : "default table A") +
                                  ", PDSCH symbols " + std::to_string(t.start_symb) + "+" +
                                  std::to_string(t.n_symb) + (t.mapping_b ? " type B" : ""));
        if (t.start_symb + t.n_symb > t.dl_symbols)
            f.add("tdra", at(t) + "PDSCH beyond the slot's DL symbols");
        if (t.dmrs_pos != mib_dmrs_pos - 2)
            f.add("tdra", at(t) + "PDSCH DMRS type A position differs from the MIB's");
        // TS 38.211 7.3.1.1 and 7.4.1.1.1: no higher-layer identities for a
        // DCI format 1_0 PDSCH in a common search space.
        if (t.data_id != c->n_id_cell || t.dmrs_id != c->n_id_cell)
            f.add("scrambling", at(t) + "data scrambling identity " + std::to_string(t.data_id) +
                                        ", DM-RS " + std::to_string(t.dmrs_id));
        if (d.rv != t.rv)
            f.add("rv",
                  at(t) + "DCI RV " + std::to_string(d.rv) + ", PDSCH RV " + std::to_string(t.rv));
        if (d.mcs > 9 || t.mod != 1 || t.n_cw != 1 || t.n_layer != 1)
            f.add("mcs", at(t) + "MCS " + std::to_string(d.mcs) + ", modulation " +
                                 std::to_string(t.mod) + ", " + std::to_string(t.n_cw) +
                                 " codewords, " + std::to_string(t.n_layer) + " layers");
        if (!t.mapping_b) {
            auto tb = m.tbs.find({t.n_rb, t.start_symb, t.n_symb, d.mcs});
            if (tb == m.tbs.end() || tb->second != 8 * (int)t.tb.size())
                f.add("tbs", at(t) + "TB of " + std::to_string(t.tb.size()) + " bytes over " +
                                     std::to_string(t.n_rb) + " RBs, model " +
                                     std::to_string(tb == m.tbs.end() ? -1 : tb->second / 8));
        }
    }
    for (const SiPdsch &p : pdschs)
        if (!p.matched)
            f.add("pdsch", "SFN " + std::to_string(p.sfn) + " slot " +
                                   std::to_string(p.slot_in_frame) +
                                   ": PDSCH with RNTI 0xffff that no SI-RNTI DCI points at");
    for (const char *k : {"size", "pdsch", "riv", "tdra", "rv", "mcs", "tbs", "scrambling"})
        EXPECT_TRUE(f.clean(k)) << k << ": " << f.show(k);
}

// The transport blocks: SIB1's encoding, or the current segment of the SI
// message whose window holds the slot, then padding to the TB size; the
// leading bytes decode as the BCCH-DL-SCH message SIB1 announces (SIB1, or
// a SystemInformation with the SIB types of its sib-MappingInfo).
TEST_P(NrSiAir, TransportBlocksCarryTheMessages)
{
    const Model m = run_and_model(run_frames);
    ASSERT_GT(m.c0_n_rb, 0);
    const int spf = c->slots_per_frame;
    Findings f;
    int checked = 0;
    for (const SiTx &t : txs) {
        if (!t.pdsch_found)
            continue;
        const Dci10Si d = decode_dci(t.bits, m);
        std::vector<uint8_t> want;
        int n = 0;
        if (d.sii == 0) {
            want = t.sib1;
        } else {
            n = window_of(m, t.slot, spf);
            if (n < 1 || n > (int)t.si.size())
                continue; // reported by the window check
            want = t.si[(size_t)n - 1];
        }
        checked++;
        if (t.tb.size() < want.size() || memcmp(t.tb.data(), want.data(), want.size()) != 0) {
            f.add("bytes", at(t) + (n ? "SI message " + std::to_string(n) : "SIB1") + ": TB " +
                                   hex(t.tb) + " (" + std::to_string(t.tb.size()) +
                                   " bytes), message " + hex(want) + " (" +
                                   std::to_string(want.size()) + " bytes)");
            continue;
        }
        void *v = nullptr;
        if (asn1_uper_decode(&v, asn1_type_nr_rrc_BCCH_DL_SCH_Message, t.tb.data(), t.tb.size(),
                             nullptr) <= 0) {
            f.add("decode", at(t) + "TB does not decode as BCCH-DL-SCH-Message");
            continue;
        }
        const auto *msg = static_cast<NrRrc_BCCH_DL_SCH_Message *>(v);
        if (msg->message.choice != 0) {
            f.add("decode", at(t) + "messageClassExtension");
        } else if (!n) {
            if (msg->message.u.c1.choice != 1)
                f.add("decode", at(t) + "SIB1 indicator on a SystemInformation");
        } else if (msg->message.u.c1.choice != 0 ||
                   msg->message.u.c1.u.systemInformation.criticalExtensions.choice != 0) {
            f.add("decode", at(t) + "SI message " + std::to_string(n) + " is no SystemInformation");
        } else {
            const auto &sibs = msg->message.u.c1.u.systemInformation.criticalExtensions.u
                                       .systemInformation.sib_TypeAndInfo;
            const auto &map =
                    sib1->si_SchedulingInfo.schedulingInfoList.elems[n - 1].sib_MappingInfo;
            std::string got, exp;
            for (uint64_t i = 0; i < sibs.count; i++)
                got += " " + std::to_string(sibs.elems[i].choice + 2);
            for (uint64_t i = 0; i < map.count; i++)
                exp += " " + std::to_string(map.elems[i].type + 2);
            if (got != exp)
                f.add("decode", at(t) + "SI message " + std::to_string(n) + " holds SIBs" + got +
                                        ", SIB1 maps SIBs" + exp);
        }
        asn1_free_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, v);
    }
    ASSERT_GT(checked, 0) << "no SI-RNTI PDSCH matched to its DCI in " << run_frames << " frames";
    EXPECT_TRUE(f.clean("bytes")) << f.show("bytes");
    EXPECT_TRUE(f.clean("decode")) << f.show("decode");
}

INSTANTIATE_TEST_SUITE_P(Cells, NrSiAir, testing::ValuesIn(variants),
                         [](const testing::TestParamInfo<Variant> &i) { return i.param.name; });

// The model itself on a table of cases against values read off the
// tables of TS 38.213 and TS 38.214, so that a wrong table row shows here
// and not as a cell fault.
TEST(NrSiAirModel, TablesOfTheStandards)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is missing";
    struct Case {
        const char *in;
        std::vector<std::string> want;
    } cases[] = {
            // Table 13-4 index 12: 48 RBs, 1 symbol, offset 16; Table 13-11
            // index 0: slots 0 and 1 of even frames. N = 48: 11-bit FDRA.
            {"mu 1\nssb_mu 1\nband 78\nn_rb 106\nssb_bitmap 10000000\nssb_crb 34\nk_ssb 6\n"
             "coreset0 12\nss0 0\ndmrs_pos 2\nw 20\nsi 16 32\ntbs 5 2 12 6\n",
             {"coreset0 first_rb 18 n_rb 48 n_symb 1",
              "dci fdra 11 tdra 4 vrb 1 mcs 5 rv 2 sii 1 reserved 15 size 39",
              "sib1 ssb 0 slots 0 1 symb 0", "si 1 16 start 0 len 20", "si 2 32 start 20 len 20",
              "tdra_a 1 A 0 2 12", "tdra_a 6 B 0 9 4", "riv 0 1 0", "riv 47 1 47", "riv 0 48 95",
              "riv 10 30 949", "riv 5 25 1157", "tbs 5 2 12 6 480"}},
            // Table 13-1 index 6 (48 RBs); Table 13-11 index 5 at 15 kHz: O =
            // 5, M = 1/2, SSB 3 at slot 6 symbol 1 (odd: after CORESET#0);
            // dmrs-TypeA-Position 3.
            {"mu 0\nssb_mu 0\nband 1\nn_rb 79\nssb_bitmap 1011\nssb_crb 20\nk_ssb 0\n"
             "coreset0 6\nss0 5\ndmrs_pos 3\nw 5\nsi 8 8 16\n",
             {"coreset0 first_rb 8 n_rb 48 n_symb 1", "sib1 ssb 0 slots 5 6 symb 0",
              "sib1 ssb 2 slots 6 7 symb 0", "sib1 ssb 3 slots 6 7 symb 1",
              "si 3 16 start 10 len 5", "tdra_a 1 A 0 3 11", "tdra_a 7 B 0 6 4"}},
            // Table 13-11 index 9: O = 5, M = 2 at 30 kHz, SSB 7: slot
            // (10 + 14) mod 40 = 24, in odd frames; Table 13-4 index 0 (24
            // RBs, 2 symbols), FDRA ceil(log2(300)) = 9 bits.
            {"mu 1\nssb_mu 1\nband 78\nn_rb 51\nssb_bitmap 10000001\nssb_crb 10\nk_ssb 0\n"
             "coreset0 0\nss0 9\ndmrs_pos 2\nw 40\nsi 8 8 8 8 16\n",
             {"coreset0 first_rb 10 n_rb 24 n_symb 2",
              "dci fdra 9 tdra 4 vrb 1 mcs 5 rv 2 sii 1 reserved 15 size 37",
              "sib1 ssb 0 slots 10 11 symb 0", "sib1 ssb 7 slots 24 25 symb 0",
              "si 5 16 start 160 len 40"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.in);
        const std::string file =
                testing::TempDir() + "nr_si_air_tab_" + std::to_string(getpid()) + ".txt";
        FILE *f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(k.in, f);
        fclose(f);
        int st = -1;
        const std::string out = norvex_test::run_command("/usr/bin/python3 " NORVEX_SOURCE_DIR
                                                         "/tests/enb/nr_mac/nr_si_air_model.py < " +
                                                                 file + " 2>&1",
                                                         &st);
        unlink(file.c_str());
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
        const auto lines = norvex_test::lines_of(out);
        const std::set<std::string> have(lines.begin(), lines.end());
        for (const std::string &w : k.want)
            EXPECT_TRUE(have.count(w)) << w;
        for (const std::string &l : lines)
            EXPECT_NE(l.rfind("error", 0), 0u) << l;
    }
}

} // namespace
