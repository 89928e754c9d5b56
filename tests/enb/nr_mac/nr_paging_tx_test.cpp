// Paging on air of a standalone NR cell: UEs paged through the remote API
// (page_ue "nr") or the NG host function are found in the cell's slot
// descriptors in the paging frame and the PDCCH monitoring occasions of
// their PO, one DCI 1_0 with the P-RNTI per SSB beam (the DCI decoded here
// bit by bit, TS 38.212 7.3.1.2.1), with a PDSCH that tshark's nr-rrc
// dissector reads as a PCCH Paging with their 5G-S-TMSIs; frames, PO slots
// and PEI bits come from a python model of TS 38.304 7.1 and TS 38.213 13
// (nr_paging_air.py). Also the paging early indication (DCI 2_7 with the
// PEI-RNTI on every beam before the paging), the PDSCH capacity, the short
// messages of SI modification and public warnings, and eDRX paging time
// windows.
#include "enb/nr_mac/nr_paging_tx.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "api/com.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "enb/engine/enb_page_ue.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_common_pdsch.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_rrc/nr_paging.h"
#include "libcutils/alloc.h"
#include "network/network.h"
#include "network/ngap.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint16_t kPRnti = 0xfffe, kPeiRnti = 0xfffc;

const std::string kSib2 =
        "{'sib2': {'cellReselectionInfoCommon': {'q-Hyst': 'dB4'},"
        " 'cellReselectionServingFreqInfo': {'threshServingLowP': 2, 'cellReselectionPriority': 5},"
        " 'intraFreqCellReselectionInfo': {'q-RxLevMin': -70, 's-IntraSearchP': 31,"
        " 't-ReselectionNR': 1, 'deriveSSB-IndexFromCell': true}}}";

// A standalone 30 kHz TDD cell (DDDSU) paging on search space #0, with the
// SSB bitmap @p ssb and the cell keys @p extra.
std::string
sa_cell(const std::string &ssb, const std::string &extra)
{
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '" + ssb + "', " +
           nr_cell_test::nr_cell_keys +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}],"
           " sib_sched_list: [{si_periodicity: 16, content: {'message': {'c1':"
           " {'systemInformation': {'criticalExtensions': {'systemInformation':"
           " {'sib-TypeAndInfo': [" +
           kSib2 + "]}}}}}}}]" + extra + "}";
}

// MSB-first reader of a DCI payload.
struct Bits {
    const uint8_t *p;
    int at = 0;
    uint32_t take(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, at++)
            v = (v << 1) | ((p[at >> 3] >> (7 - (at & 7))) & 1);
        return v;
    }
};

// One DCI of the P-RNTI or the PEI-RNTI, with the PDSCH it schedules.
struct Dci {
    int64_t slot; ///< cur_slot of the cell
    int hfn, sfn, sif, rnti, symb, cs_first, cs_rb, scrambling, size;
    float w1, pdsch_w1; ///< beam weight on the second antenna (PDCCH, PDSCH)
    uint8_t payload[NR_DCI_MAX_BITS / 8];
    // format 1_0 fields
    int smi, sm, fdra, tdra, vrb, mcs, tbs, reserved;
    // its PDSCH (P-RNTI, with scheduling information)
    bool pdsch = false;
    int first_rb = 0, n_rb = 0;
    std::vector<uint8_t> tb;
};

// 5G-S-TMSIs that tshark reads in a PCCH message, in order ("" identities
// of other kinds).
std::vector<uint64_t>
pcch_identities(const std::vector<uint8_t> &tb, std::string *view)
{
    *view = nr_rrc_pcap::tshark_view("nr-rrc.pcch", tb.data(), tb.size());
    std::vector<uint64_t> ids;
    std::istringstream in(*view);
    std::string l;
    while (std::getline(in, l)) {
        const size_t at = l.find("ng-5G-S-TMSI: ");
        if (at == std::string::npos)
            continue;
        ids.push_back(std::stoull(l.substr(at + 14, 12), nullptr, 16));
    }
    return ids;
}

// The model's answer.
struct AirModel {
    struct Ue {
        int pf, i_s, pei_bit;
    };
    std::map<uint32_t, Ue> ue;
    struct Occ {
        int ssb, s0, s1, symb;
    };
    std::map<int, std::vector<Occ>> po; ///< PO -> occasions
    bool ok = false;
};

class NrPagingAir : public nr_cell_test::NrCellEnb
{
  protected:
    void SetUp() override
    {
        if (access("/usr/bin/tshark", X_OK) != 0 && access("/usr/local/bin/tshark", X_OK) != 0)
            NORVEX_SKIP("tshark is missing");
        if (access("/usr/bin/python3", X_OK) != 0)
            NORVEX_SKIP("/usr/bin/python3 is missing");
        table = norvex_test::data_path("3gpp/nr/nr_ss0_13-11_fr1.txt");
        if (table.empty())
            NORVEX_SKIP(norvex_test::data_missing("3gpp/nr/nr_ss0_13-11_fr1.txt"));
        json = json_parse_ctx_new(1);
    }
    void TearDown() override
    {
        if (json)
            json_parse_ctx_free(json);
        if (enb)
            NrCellEnb::TearDown();
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }

    // Runs the cell @p frames frames; @p each sees it after the slot start.
    template <typename F> void run(int frames, F each)
    {
        NrCell *c = cell();
        RfPort *port = c->cell_common.rf_port;
        const int uspf = 10 << c->ul_mu;
        for (int s = 0; s < frames * c->slots_per_frame; s++, step++) {
            const int ul = 5 * uspf + step;
            nr_cell_slot_event(c, (ul / uspf) % 1024, ul % uspf, (int64_t)(step + 1) * 23040);
            nr_cell_slot_start(c);
            each(c);
            const int64_t slot = c->cur_slot;
            const int hfn = (int)c->hfn, sfn = c->dl_sfn, sif = c->dl_slot;
            nr_prepare_dl_tx(c);
            EnbDlPortList *h = port->dl_list;
            port->dl_list = nullptr;
            if (!h)
                continue;
            at = {slot, hfn, sfn, sif};
            nr_dl_port_for_each_slot(&h->nr, visit, this);
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
    }
    void run(int frames)
    {
        run(frames, [](NrCell *) {});
    }
    static void visit(void *opaque, const NrCell *c, int, int, const NrSlotDesc *d)
    {
        auto *self = static_cast<NrPagingAir *>(opaque);
        std::vector<Dci> here;
        for (int g = 0; g < d->n_pdcch; g++) {
            const NrPdcchGroup &gr = d->pdcch[g];
            for (int e = 0; e < gr.n_entries; e++) {
                const NrPdcchEntry &en = gr.entries[e];
                if (en.rnti != kPRnti && en.rnti != kPeiRnti)
                    continue;
                Dci x = {};
                x.slot = self->at.slot;
                x.hfn = self->at.hfn;
                x.sfn = self->at.sfn;
                x.sif = self->at.sif;
                x.rnti = en.rnti;
                x.symb = gr.start_symb;
                x.cs_first = gr.n_prb_reg > 0 ? gr.prb_reg[0].start : -1;
                x.cs_rb = 0;
                for (int r = 0; r < gr.n_prb_reg; r++)
                    x.cs_rb += gr.prb_reg[r].count;
                x.scrambling = en.scrambling_rnti;
                x.size = en.payload_len;
                x.w1 = en.weights[1].re;
                memcpy(x.payload, en.payload, sizeof(x.payload));
                if (en.rnti == kPRnti) {
                    // TS 38.212 7.3.1.2.1, P-RNTI: over CORESET#0's RBs.
                    int nf = 0;
                    while ((1 << nf) < x.cs_rb * (x.cs_rb + 1) / 2)
                        nf++;
                    Bits b{x.payload};
                    x.smi = (int)b.take(2);
                    x.sm = (int)b.take(8);
                    x.fdra = (int)b.take(nf);
                    x.tdra = (int)b.take(4);
                    x.vrb = (int)b.take(1);
                    x.mcs = (int)b.take(5);
                    x.tbs = (int)b.take(2);
                    x.reserved = (int)b.take(x.size - b.at);
                    if (x.smi & 1) {
                        // The RIV over CORESET#0 (TS 38.214 5.1.2.2.2).
                        const int n = x.cs_rb, a = x.fdra / n, r = x.fdra % n;
                        const int start = a + r < n ? r : n - 1 - r;
                        const int len = a + r < n ? a + 1 : n - a + 1;
                        for (int p = 0; p < d->n_pdsch; p++) {
                            const NrPdschDesc &q = d->pdsch[p];
                            if (q.rnti == kPRnti && q.rb_alloc[0].start == x.cs_first + start &&
                                q.n_prb == len) {
                                x.pdsch = true;
                                x.first_rb = q.rb_alloc[0].start;
                                x.n_rb = q.n_prb;
                                x.pdsch_w1 = q.precoding[1].re;
                                x.tb.assign(q.cw[0].tb, q.cw[0].tb + q.cw[0].tb_len);
                            }
                        }
                    }
                }
                here.push_back(x);
            }
        }
        int pdsch = 0;
        for (int p = 0; p < d->n_pdsch; p++)
            pdsch += d->pdsch[p].rnti == kPRnti;
        int scheduled = 0;
        for (const Dci &x : here)
            scheduled += x.pdsch;
        EXPECT_EQ(pdsch, scheduled)
                << "a P-RNTI PDSCH without its DCI at " << self->at.sfn << "." << self->at.sif;
        (void)c;
        self->dcis.insert(self->dcis.end(), here.begin(), here.end());
    }

    // The model for the cell and the UEs @p tmsis.
    AirModel model(const std::vector<uint32_t> &tmsis)
    {
        NrCell *c = cell();
        const NrPagingCfg &p = c->paging;
        std::ostringstream in;
        in << "{'mu': " << (int)c->mu << ", 'ss0': " << (int)c->search_space0_index
           << ", 'coreset0_symbols': " << (int)c->coreset0_def.n_symb << ", 'ssb': [";
        for (int i = 0; i < c->nz_ssb_index_count; i++)
            in << (int)c->ssb_index_list[i] << ",";
        in << "], 'T': " << (1 << p.log2_t) << ", 'N': " << (1 << p.log2_n)
           << ", 'offset': " << (int)p.pf_offset << ", 'Ns': " << (1 << p.log2_ns) << ", 'pei': ";
        if (p.pei_frame_offset >= 0)
            in << "(" << (1 << p.pei_subgroups) << ", " << (1 << p.pei_po_per_pei) << ")";
        else
            in << "None";
        if (p.on_ss0) {
            in << ", 'css': None";
        } else {
            in << ", 'css': {'dl_symbs': [";
            for (int i = 0; i < (20 << c->mu); i++)
                in << (c->is_tdd ? (int)c->tdd.dl_symbs[i] : 14) << ",";
            in << "], 'pdcch_symbs': " << (int)c->pdcch_symb_threshold << ", 'first_mo': [";
            for (int i = 0; p.first_mo_given && i < (1 << p.log2_ns); i++)
                in << p.first_mo[i] << ",";
            in << "]}";
        }
        in << ", 'ues': [";
        for (uint32_t t : tmsis)
            in << t << ",";
        in << "]}";
        const std::string file = testing::TempDir() + "nr_paging_air_" + std::to_string(getpid());
        FILE *f = fopen(file.c_str(), "w");
        AirModel m;
        if (!f)
            return m;
        fputs(in.str().c_str(), f);
        fclose(f);
        int st = -1;
        const std::string out = norvex_test::run_command("/usr/bin/python3 " NORVEX_SOURCE_DIR
                                                         "/tests/enb/nr_mac/nr_paging_air.py " +
                                                                 table + " < " + file + " 2>&1",
                                                         &st);
        unlink(file.c_str());
        EXPECT_EQ(st, 0) << out;
        for (const std::string &l : norvex_test::lines_of(out)) {
            std::istringstream s(l);
            std::string k, a, b, c2;
            s >> k;
            if (k == "ue") {
                uint32_t t;
                AirModel::Ue u;
                s >> t >> a >> u.pf >> b >> u.i_s >> c2 >> u.pei_bit;
                m.ue[t] = u;
            } else if (k == "occ") {
                int po;
                AirModel::Occ o;
                s >> po >> o.ssb >> o.s0 >> o.s1 >> o.symb;
                m.po[po].push_back(o);
            }
        }
        m.ok = m.ue.size() == tmsis.size() && !m.po.empty();
        EXPECT_TRUE(m.ok) << out;
        return m;
    }

    // The SSBs whose occasion of PO @p po holds @p x (the two-slot Type0
    // occasions of neighbouring SSBs overlap).
    static std::vector<int> ssbs_of(const AirModel &m, int po, const Dci &x)
    {
        std::vector<int> v;
        auto it = m.po.find(po);
        if (it == m.po.end())
            return v;
        for (const AirModel::Occ &o : it->second)
            if ((x.sif == o.s0 || x.sif == o.s1) && (o.symb < 0 || x.symb == o.symb))
                v.push_back(o.ssb);
        return v;
    }
    // One distinct SSB for each of @p tx, each in its occasions (augmenting
    // paths); -1 for a DCI that none can take.
    static std::vector<int> beams_of(const AirModel &m, int po, const std::vector<const Dci *> &tx)
    {
        std::vector<std::vector<int>> cand;
        for (const Dci *x : tx)
            cand.push_back(ssbs_of(m, po, *x));
        std::map<int, size_t> owner;
        std::function<bool(size_t, std::set<int> &)> place = [&](size_t i, std::set<int> &seen) {
            for (int b : cand[i]) {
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
        std::vector<int> out(tx.size(), -1);
        for (size_t i = 0; i < tx.size(); i++) {
            std::set<int> seen;
            place(i, seen);
        }
        for (const auto &[b, i] : owner)
            out[i] = b;
        return out;
    }
    static int ssb_of(const AirModel &m, int po, const Dci &x)
    {
        const std::vector<int> v = ssbs_of(m, po, x);
        return v.empty() ? -1 : v[0];
    }

    // Runs the remote-API handler on @p text; the error text, "" on success.
    std::string page_ue(const std::string &text)
    {
        ComRequest r{};
        r.msg = json_parse_string(json, text.c_str());
        r.msg_ctx = json;
        EXPECT_NE(r.msg, nullptr) << text;
        r.reply = json_new_object();
        r.opaque = enb;
        r.state = COM_STATE_MAIN;
        enb_com_page_ue(&r, COM_CALL_MAIN);
        std::string err = r.error_text ? r.error_text : "";
        if (!r.error_text && (r.pending & 0x4)) {
            const char *t = json_parse_ctx_get_error(json);
            err = t ? t : "";
            const size_t colon = err.rfind(": ");
            if (err.rfind("<input>:", 0) == 0 && colon != std::string::npos)
                err = err.substr(err.find(": ") + 2);
            if (err.rfind("Error: ", 0) == 0)
                err = err.substr(7);
        }
        tvk_free(r.error_text);
        json_free(r.msg);
        json_free(r.reply);
        return err;
    }
    std::string page_nr(uint32_t tmsi, const std::string &extra = "")
    {
        return page_ue("{\"type\": \"nr\", \"cell_id\": [1], \"5g-s-tmsi\": {\"amf_set_id\": " +
                       std::to_string(kSet) + ", \"amf_pointer\": " + std::to_string(kPtr) +
                       ", \"5g-tmsi\": " + std::to_string(tmsi) + "}" + extra + "}");
    }
    static uint64_t s_tmsi(uint32_t tmsi)
    {
        return (uint64_t)kSet << 38 | (uint64_t)kPtr << 32 | tmsi;
    }
    size_t queued()
    {
        NrCell *c = cell();
        size_t n = 0;
        for (const ListHead &h : c->paging_lists)
            n += c->paging_ready ? list_count(&h) : 0;
        return n;
    }
    std::vector<const Dci *> of(int rnti) const
    {
        std::vector<const Dci *> v;
        for (const Dci &x : dcis)
            if (x.rnti == rnti)
                v.push_back(&x);
        return v;
    }

    static constexpr int kSet = 0x2A5, kPtr = 0x13;
    JSONParseContext *json = nullptr;
    std::string table;
    std::vector<Dci> dcis;
    struct {
        int64_t slot;
        int hfn, sfn, sif;
    } at = {};
    int step = 0;
};

} // namespace

namespace
{

// Where the cell pages: search space #0 (the SIB1 occasions of the SSBs),
// or a common search space whose POs start at a given monitoring occasion.
struct BeamVariant {
    const char *name;
    const char *paging;
};

const BeamVariant kBeamVariants[] = {
        {"SearchSpaceZero", "paging: {cycle: 32, pdcch_search_space: 0}"},
        {"CommonSearchSpace", "paging: {cycle: 32, pdcch_search_space: 1,"
                              " first_pdcch_mo_of_po: [5]}"},
};

// The beams of the cell's four SSBs, told apart by their weight on the
// second antenna: SSB index by weight.
const char *const kBeamWeights = "ssb_precoding: [[1, 1], [1, -1], [1, 2], [1, -2]]";
int
ssb_of_weight(float w)
{
    const float ws[4] = {1, -1, 2, -2};
    for (int i = 0; i < 4; i++)
        if (w == ws[i])
            return i;
    return -1;
}

class NrPagingBeams : public NrPagingAir, public testing::WithParamInterface<BeamVariant>
{
};

} // namespace

// Two UEs of one PO, paged through page_ue, in a cell of four SSBs: in the
// first paging frame after the request, one P-RNTI DCI in the occasion of
// each SSB, each with short messages indicator "scheduling only", the
// cell's paging MCS and TB scaling, and a PDSCH whose PCCH Paging holds both
// 5G-S-TMSIs; the records are then gone and nothing more is sent.
TEST_P(NrPagingBeams, EveryBeamInTheFrameAndOccasionOfTheUe)
{
    build(sa_cell("11110000", std::string(", ") + GetParam().paging + ", " + kBeamWeights +
                                      ", pdsch: {mapping_type: 'typeA', rar_mcs: 2, si_mcs: 2,"
                                      " paging_mcs: 4, paging_tb_scaling: 1}"));
    NrCell *c = cell();
    ASSERT_TRUE(c->sa);
    ASSERT_EQ(c->nz_ssb_index_count, 4);
    // UE_ID 564 and 596: PF 20 of T = N = 32.
    const std::vector<uint32_t> ues = {0x1234, 0x1254};
    const AirModel m = model(ues);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.ue.at(ues[0]).pf, m.ue.at(ues[1]).pf);
    run(1);
    const uint64_t pagings = cevent_get(&c->cell_common.counters, CEV_RRC_PAGING);
    for (uint32_t t : ues)
        ASSERT_EQ(page_nr(t), "");
    // The same request again changes nothing.
    ASSERT_EQ(page_nr(ues[0]), "");
    EXPECT_EQ(queued(), 2u);
    run(80);
    const auto tx = of(kPRnti);
    ASSERT_EQ(tx.size(), 4u) << "one DCI per SSB beam, once";
    const int pf = m.ue.at(ues[0]).pf;
    std::set<int> beams;
    for (const Dci *x : tx) {
        SCOPED_TRACE("SFN " + std::to_string(x->sfn) + " slot " + std::to_string(x->sif));
        EXPECT_EQ((x->sfn + c->paging.pf_offset) % 32, pf);
        EXPECT_EQ(x->sfn, tx[0]->sfn) << "all beams in one paging frame";
        // The beam the DCI goes on is one whose occasion of the PO holds it.
        const int ssb = ssb_of_weight(x->w1);
        const std::vector<int> may = ssbs_of(m, m.ue.at(ues[0]).i_s, *x);
        EXPECT_NE(std::find(may.begin(), may.end(), ssb), may.end())
                << "SSB " << ssb << " in slot " << x->sif << " symbol " << x->symb;
        beams.insert(ssb);
        EXPECT_EQ(x->pdsch_w1, x->w1) << "the PDSCH on the DCI's beam";
        EXPECT_EQ(x->scrambling, 0);
        EXPECT_EQ(x->size, c->svc.dci_1_0_size);
        EXPECT_EQ(x->smi, 1);
        EXPECT_EQ(x->sm, 0);
        EXPECT_EQ(x->mcs, 4);
        EXPECT_EQ(x->tbs, 1);
        EXPECT_EQ(x->vrb, 0);
        EXPECT_EQ(x->reserved, 0);
        ASSERT_TRUE(x->pdsch);
        std::string view;
        const std::vector<uint64_t> ids = pcch_identities(x->tb, &view);
        EXPECT_EQ(ids, (std::vector<uint64_t>{s_tmsi(ues[0]), s_tmsi(ues[1])})) << view;
        EXPECT_EQ(view.find("accessType"), std::string::npos);
    }
    EXPECT_EQ(beams, (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(queued(), 0u);
    for (int f = 0; f <= c->paging.pf_mask; f++)
        EXPECT_EQ(nr_paging_load(c, f, 0), 0);
    EXPECT_EQ(cevent_get(&c->cell_common.counters, CEV_RRC_PAGING), pagings + 4);
    EXPECT_EQ(c->paging_tx, 4);
}

INSTANTIATE_TEST_SUITE_P(, NrPagingBeams, testing::ValuesIn(kBeamVariants),
                         [](const testing::TestParamInfo<BeamVariant> &i) {
                             return std::string(i.param.name);
                         });

// With paging early indication (2 subgroups, 2 POs per PEI occasion, 2
// frames ahead) two UEs of one paging frame, in PO 0 and PO 1, are first
// announced by one DCI 2_7 with the PEI-RNTI on each beam, with exactly
// their two bits of the PEI field (PO-major) in the 12-bit payload, then
// paged on both beams of their own PO, then released.
TEST_F(NrPagingAir, EarlyIndicationOnEveryBeamThenPaging)
{
    build(sa_cell("11000000", ", paging: {cycle: 64, n_frac: 2, ns: 2, pdcch_search_space: 0,"
                              " pei_frame_offset: 2, pei_n_subgroups: 2, n_po_per_pei: 2}"));
    NrCell *c = cell();
    // N = 32, Ns = 2: UE_ID 71 is in PF 14, PO 0, subgroup 1; UE_ID 103 in
    // PF 14, PO 1, subgroup 1.
    const std::vector<uint32_t> ues = {0x1447, 103};
    const AirModel m = model(ues);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.ue.at(ues[0]).pf, m.ue.at(ues[1]).pf);
    ASSERT_NE(m.ue.at(ues[0]).i_s, m.ue.at(ues[1]).i_s);
    run(1);
    for (uint32_t t : ues)
        ASSERT_EQ(page_nr(t), "");
    EXPECT_EQ(queued(), 2u);
    run(140);
    const auto pei = of(kPeiRnti), pg = of(kPRnti);
    ASSERT_EQ(pei.size(), 2u);
    ASSERT_EQ(pg.size(), 4u);
    const int pf = m.ue.at(ues[0]).pf;
    std::set<int> pei_beams;
    for (int b : beams_of(m, 0, pei))
        pei_beams.insert(b);
    EXPECT_EQ(pei_beams, (std::set<int>{0, 1}));
    for (const Dci *x : pei) {
        SCOPED_TRACE("PEI SFN " + std::to_string(x->sfn) + " slot " + std::to_string(x->sif));
        EXPECT_EQ((x->sfn + 2 + c->paging.pf_offset) % 64, pf) << "two frames before the PF";
        EXPECT_LT(x->slot, pg[0]->slot);
        EXPECT_EQ(x->scrambling, 0);
        std::string field;
        for (int b = 0; b < x->size; b++)
            field += (x->payload[b >> 3] >> (7 - (b & 7))) & 1 ? '1' : '0';
        std::string want(12, '0');
        for (uint32_t t : ues)
            want[m.ue.at(t).pei_bit] = '1';
        EXPECT_EQ(field, want);
    }
    // Each UE in its PO, on both beams.
    for (uint32_t t : ues) {
        std::vector<const Dci *> po;
        for (const Dci *x : pg) {
            std::string view;
            const std::vector<uint64_t> ids = pcch_identities(x->tb, &view);
            if (ids == std::vector<uint64_t>{s_tmsi(t)})
                po.push_back(x);
        }
        ASSERT_EQ(po.size(), 2u) << t;
        std::set<int> beams;
        for (int b : beams_of(m, m.ue.at(t).i_s, po))
            beams.insert(b);
        EXPECT_EQ(beams, (std::set<int>{0, 1})) << t;
        for (const Dci *x : po)
            EXPECT_EQ((x->sfn + c->paging.pf_offset) % 64, pf);
    }
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(c->pei_tx, 2);
}

// A PDSCH that holds two paging records ((16 - 2) / 7): the third UE of the
// PO waits for the next paging frame of its cycle.
TEST_F(NrPagingAir, ThirdRecordWaitsForTheNextOccasion)
{
    build(sa_cell("10000000", ", paging: {cycle: 32, pdcch_search_space: 0}"));
    NrCell *c = cell();
    // UE_IDs 5, 37 and 69: PF 5 (an odd frame, without SIB1 or SI).
    const std::vector<uint32_t> ues = {5, 37, 69};
    const AirModel m = model(ues);
    ASSERT_TRUE(m.ok);
    const int pf = m.ue.at(5).pf;
    ASSERT_EQ(pf, 5);
    // 20 slots before a PF's first slot the three UEs are paged and that
    // slot keeps free only the CORESET#0 window's first k PRBs, the fewest
    // that hold 16 bytes.
    const NrCoreset *cs0 = nullptr;
    for (int i = 0; i < c->coreset_count; i++)
        if (c->coresets[i].id == 0)
            cs0 = &c->coresets[i];
    ASSERT_NE(cs0, nullptr);
    int restricted = 0, capacity = 0;
    run(64, [&](NrCell *cell) {
        const int64_t target = cell->cur_slot + 20;
        const int64_t frame = target / cell->slots_per_frame;
        if (target % cell->slots_per_frame != 0 || (frame + cell->paging.pf_offset) % 32 != pf ||
            restricted)
            return;
        for (uint32_t t : ues)
            ASSERT_EQ(page_nr(t), "");
        NrDlAllocSlot *e = nr_dl_alloc_slot(cell, target);
        uint64_t saved[NR_PRB_BITMAP_WORDS];
        memcpy(saved, e->prb, sizeof(saved));
        const int c0 = cs0->ranges[0].start;
        for (int k = 1; k <= cell->coreset0_prb_count; k++) {
            memcpy(e->prb, saved, sizeof(saved));
            nr_prb_mark(e->prb, c0 + k, cell->coreset0_prb_count - k);
            capacity =
                    nr_common_pdsch_capacity(cell, &cell->dl_bwp[0], cs0, target,
                                             cell->pdsch.paging_mcs, cell->pdsch.paging_tb_scaling);
            if (capacity >= 16)
                break;
        }
        restricted = 1;
    });
    ASSERT_EQ(restricted, 1);
    ASSERT_GE(capacity, 16);
    ASSERT_LE(capacity, 22) << "two records, not three";
    const auto tx = of(kPRnti);
    ASSERT_EQ(tx.size(), 2u);
    EXPECT_EQ(tx[1]->slot - tx[0]->slot, 32 * c->slots_per_frame) << "one paging cycle later";
    std::string view;
    EXPECT_EQ(pcch_identities(tx[0]->tb, &view), (std::vector<uint64_t>{s_tmsi(5), s_tmsi(37)}))
            << view;
    EXPECT_EQ(pcch_identities(tx[1]->tb, &view), (std::vector<uint64_t>{s_tmsi(69)})) << view;
    EXPECT_EQ(queued(), 0u);
}

// Without records, the short messages alone: every PO of every paging frame
// carries them in a P-RNTI DCI without PDSCH while an SI modification (normal
// or eDRX) or a public warning is announced; nothing without any.
TEST_F(NrPagingAir, ShortMessagesWithoutRecords)
{
    build(sa_cell("10000000", ", paging: {cycle: 32, n_frac: 4, pdcch_search_space: 0}"));
    NrCell *c = cell();
    const AirModel m = model({});
    struct Case {
        int mod, edrx, pws, word;
    } cases[] = {
            {1, 0, 0, 0x280},           {0, 1, 0, 0x210},           {1, 1, 0, 0x290},
            {0, 0, NR_PWS_CMAS, 0x240}, {1, 0, NR_PWS_ETWS, 0x2C0}, {0, 0, 0, 0},
    };
    run(1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.word);
        c->si.mod_notifying = (uint8_t)k.mod;
        c->si.edrx_notifying = (uint8_t)k.edrx;
        c->pws.flags = (uint8_t)k.pws;
        dcis.clear();
        run(8);
        const auto tx = of(kPRnti);
        // N = 8 paging frames in 32: every 4th frame.
        EXPECT_EQ(tx.size(), k.word ? 2u : 0u);
        for (const Dci *x : tx) {
            EXPECT_EQ((x->sfn + c->paging.pf_offset) % 4, 0);
            EXPECT_EQ(ssb_of(m, 0, *x), 0);
            EXPECT_EQ(x->smi << 8 | x->sm, k.word);
            EXPECT_FALSE(x->pdsch);
            EXPECT_EQ(x->fdra | x->tdra | x->mcs | x->tbs, 0);
        }
    }
    c->pws.flags = 0;
}

// eDRX of 2048 frames: a record is paged only inside its paging time
// window (frames counted with the hyper-frame number); outside, its POs go
// by without it.
TEST_F(NrPagingAir, EdrxOutsideItsWindowIsNotSent)
{
    build(sa_cell("10000000", ", paging: {cycle: 32, pdcch_search_space: 0}, edrx: true"));
    NrCell *c = cell();
    run(1);
    const int64_t now = (int64_t)c->hfn * 1024 + c->dl_sfn;
    // A's window starts 400 frames from now, B's began 10 frames ago; both
    // 256 frames long.
    const uint32_t a = 7, b = 39; // both PF 7
    PagingEdrx wa = {2048, (uint32_t)((now + 400) % 2048), (uint32_t)((now + 655) % 2048)};
    PagingEdrx wb = {2048, (uint32_t)((now + 2038) % 2048), (uint32_t)((now + 245) % 2048)};
    ASSERT_NE(nr_paging_add_ue(c, s_tmsi(a), &wa, -1, 0), nullptr);
    ASSERT_NE(nr_paging_add_ue(c, s_tmsi(b), &wb, -1, 0), nullptr);
    run(96);
    const auto tx = of(kPRnti);
    ASSERT_EQ(tx.size(), 1u);
    std::string view;
    EXPECT_EQ(pcch_identities(tx[0]->tb, &view), (std::vector<uint64_t>{s_tmsi(b)})) << view;
    EXPECT_EQ(queued(), 1u) << "A still waits for its window";
}

// page_ue "nr": the identity object is required; an eDRX object gives a
// hyper-frame cycle with its window (TS 38.304 7.4: the 13 most significant
// bits of the CRC-32 of the 5G-TMSI) in a cell that allows eDRX, a
// 512-frame cycle is the UE's paging cycle; cells not named get nothing.
TEST_F(NrPagingAir, PageUeRequests)
{
    build(sa_cell("10000000", ", paging: {cycle: 64}, edrx: true"));
    NrCell *c = cell();
    EXPECT_EQ(page_ue("{\"type\": \"nr\", \"cell_id\": [1]}"), "expecting a 5g-s-tmsi object");
    EXPECT_EQ(page_ue("{\"type\": \"nr\", \"cell_id\": [1], \"5g-s-tmsi\": 7}"),
              "expecting a 5g-s-tmsi object");
    EXPECT_EQ(page_ue("{\"type\": \"nr\", \"cell_id\": [2], \"5g-s-tmsi\": {\"amf_set_id\": 1,"
                      " \"amf_pointer\": 2, \"5g-tmsi\": 3}}"),
              "");
    EXPECT_EQ(queued(), 0u);
    // hf2 (2048 frames) with a window of 4 x 1.28 s.
    const uint32_t tmsi = 0x12345678;
    ASSERT_EQ(page_nr(tmsi, ", \"edrx\": {\"edrx_cycle\": \"hf2\", \"paging_time_window\": 4}"),
              "");
    ASSERT_EQ(page_nr(tmsi + 1, ", \"edrx\": {\"edrx_cycle\": \"hfhalf\"}"), "");
    ASSERT_EQ(queued(), 2u);
    const NrPagingRecord *hf2 = nullptr, *half = nullptr;
    for (const ListHead &h : c->paging_lists) {
        const NrPagingRecord *r;
        list_for_each_entry(r, &h, link)(r->identity == s_tmsi(tmsi) ? hf2 : half) = r;
    }
    ASSERT_NE(hf2, nullptr);
    ASSERT_NE(half, nullptr);
    // The FCS of TS 38.304 7.4 bit by bit (generator 0x04C11DB7).
    const uint8_t be[4] = {0x12, 0x34, 0x56, 0x78};
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : be) {
        crc ^= (uint32_t)byte << 24;
        for (int k = 0; k < 8; k++)
            crc = (crc << 1) ^ (0x04C11DB7u & (0u - (crc >> 31)));
    }
    crc = ~crc;
    const uint32_t h = crc >> 19, n = 2;
    const uint32_t start = (h % n) * 1024 + ((h / n) % 8) * 128;
    EXPECT_EQ(hf2->edrx_cycle, 2048u);
    EXPECT_EQ(hf2->edrx_start, start);
    EXPECT_EQ(hf2->edrx_end, (start + 128 * 3 + 127) % 2048);
    EXPECT_EQ(hf2->log2_t, 6);
    EXPECT_EQ(half->edrx_cycle, 512u);
    EXPECT_EQ(half->log2_t, 9);
    EXPECT_EQ(half->pf, (tmsi + 1) % 4096 % 512);
}

// The NG host's paging of an NR cell (NgapHostOps.page_nr) queues the
// record of the request's identity, cycle and access in the NR cell the
// host's index names.
TEST_F(NrPagingAir, NgapPagingReachesTheNrCell)
{
    build(sa_cell("10000000", ", paging: {cycle: 128, pdcch_search_space: 0}"));
    NrCell *c = cell();
    NgapNrCell nc = {};
    nc.cell_id = c->nr_cell_identity;
    NgapHost host = {};
    host.nr_cells = &nc;
    host.nr_cell_count = 1;
    NgapHost *saved = enb->net->ngap;
    enb->net->ngap = &host;
    NgapPaging p = {};
    p.amf_set_ptr = kSet << 6 | kPtr;
    p.tmsi = 0xCAFE;
    p.cycle_exponent = 6;
    p.non_3gpp = 1;
    enb_ngap_page_nr(enb, 0, &p);
    enb_ngap_page_nr(enb, 1, &p); // no such cell
    enb->net->ngap = saved;
    ASSERT_EQ(queued(), 1u);
    const NrPagingRecord *r = nullptr;
    for (const ListHead &h : c->paging_lists)
        if (!list_empty(&h))
            r = list_first_entry(&h, NrPagingRecord, link);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->identity, s_tmsi(0xCAFE));
    EXPECT_EQ(r->log2_t, 6);
    EXPECT_EQ(r->access, 1);
    // On air in its PO with the access type.
    run(70);
    const auto tx = of(kPRnti);
    ASSERT_EQ(tx.size(), 1u);
    std::string view;
    EXPECT_EQ(pcch_identities(tx[0]->tb, &view), (std::vector<uint64_t>{s_tmsi(0xCAFE)}));
    EXPECT_NE(view.find("accessType: non3GPP"), std::string::npos) << view;
}
