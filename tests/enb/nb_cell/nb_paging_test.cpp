// NB-IoT paging of the shipped anchor: paging frames, occasions and
// carriers recomputed by a python script written from TS 36.304 7.1 / 7.2
// (NB-IoT, with paging weights), record refresh and the record budget of a
// Paging-NB, the Paging-NB decoded by tshark (lte_rrc.pcch.nb), the
// modification indication and the direct indication of an empty occasion,
// and the NWUS cut to a power of two.
#include "enb/nb_cell/nb_paging.h"

#include "nb_ra_test_fixture.h"

#include "common/asn1/lte_rrc.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

using namespace nbra_test;

namespace
{

void
put32(std::string &s, uint32_t v)
{
    s.append(reinterpret_cast<const char *>(&v), 4);
}

// An exported-PDU capture (link type 252) of @p pdus for dissector @p proto.
void
write_export_pcap(const std::string &path, const std::string &proto,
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
        pkt += '\x0c'; // EXP_PDU_TAG_DISSECTOR_NAME
        pkt += (char)(len >> 8);
        pkt += (char)(len & 0xff);
        pkt += proto + std::string(pad, '\0');
        pkt += std::string(4, '\0'); // end of options
        pkt.append(reinterpret_cast<const char *>(p.data()), p.size());
        put32(f, 0);
        put32(f, 0);
        put32(f, (uint32_t)pkt.size());
        put32(f, (uint32_t)pkt.size());
        f += pkt;
    }
    std::ofstream(path, std::ios::binary) << f;
}

PagingUeIdentity
s_tmsi(int mmec, uint32_t m)
{
    PagingUeIdentity id;
    memset(&id, 0, sizeof(id));
    id.type = PAGING_ID_S_TMSI;
    id.u.s_tmsi.mmec = (uint8_t)mmec;
    id.u.s_tmsi.m_tmsi = m;
    return id;
}

class NbPaging : public NbRa
{
  protected:
    void start(int nb = 2)
    {
        make();
        ASSERT_NE(cell->sib2, nullptr);
        cell->sib2->radioResourceConfigCommon_r13.pcch_Config_r13.nB_r13 = (uint32_t)nb;
    }
    std::vector<NbPagingRecord *> records()
    {
        std::vector<NbPagingRecord *> v;
        if (!cell->ra_ready)
            return v;
        for (int i = 0; i < 32; i++)
            for (ListHead *p = cell->paging_frames[i].next; p != &cell->paging_frames[i];
                 p = p->next)
                v.push_back(list_entry(p, NbPagingRecord, frame_link));
        return v;
    }
    // The taken P-RNTI transfer, null when none.
    NbCommonTransfer *paging_transfer()
    {
        if (!cell->common_transfers)
            return nullptr;
        for (int i = 0; i < NB_COMMON_TRANSFERS; i++)
            if (cell->common_transfers[i].in_use && cell->common_transfers[i].rnti == NB_RNTI_P)
                return &cell->common_transfers[i];
        return nullptr;
    }
    // Occasion step at (frame, subframe).
    void occasion(int frame, int sf)
    {
        set_time((int64_t)frame * 10 + sf);
        nb_paging_occasion_step(cell);
    }
};

// nB = T, T = 128, UE_ID 300: SFN mod 128 = 44, subframe 9; nB = 4T:
// i_s 2, subframe 5; nB = T/4 with T = 256: t = (UE_ID mod 64) x 4 and
// frames not divisible by 4 hold no paging frame.
TEST_F(NbPaging, FrameAndOccasion)
{
    struct Case {
        int nb, d, ue_id, t, i_s, sf;
    };
    const Case cases[] = {{2, 7, 300, 44, 0, 9}, {0, 7, 300, 44, 2, 5}, {4, 8, 300, 176, 0, 9}};
    for (const Case &k : cases) {
        start(k.nb);
        const PagingUeIdentity id = s_tmsi(1, 0x12345678);
        add_paging_ue_nb(cell, k.ue_id, &id, 0, 0, nullptr, k.d, 0, 255, 0);
        auto v = records();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0]->t, k.t);
        EXPECT_EQ(v[0]->i_s, k.i_s);
        EXPECT_EQ(v[0]->carrier, NB_PAGING_CARRIER_ANCHOR);
        EXPECT_EQ(records().size(), 1u);
        // One frame early: nothing; the right subframe of the paging frame
        // (one cycle later, too) sends it.
        occasion(k.t + (1 << k.d) - 1, k.sf);
        EXPECT_EQ(paging_transfer(), nullptr);
        occasion(k.t + (1 << k.d), (k.sf + 1) % 10);
        EXPECT_EQ(paging_transfer(), nullptr);
        occasion(k.t + (1 << k.d), k.sf);
        EXPECT_NE(paging_transfer(), nullptr) << k.nb;
        EXPECT_TRUE(records().empty());
        release();
    }
    // A non-anchor carrier queues nothing.
    start();
    cell->is_nac = 1;
    const PagingUeIdentity id = s_tmsi(1, 1);
    EXPECT_EQ(add_paging_ue_nb(cell, 1, &id, 0, 0, nullptr, 7, 0, 255, 0), -1);
    cell->is_nac = 0;
    EXPECT_TRUE(records().empty());
}

// PF, i_s and paging carrier for UE_ID 0..4095, every nB with N >= 1,
// T = 128 and 256, without paging weights and with the weights of the
// carrier test (anchor 2, one non-anchor carrier 1), against TS 36.304 7.1.
TEST_F(NbPaging, FramesOccasionsCarriersAgainstTs36304)
{
    if (!have_python()) {
        NORVEX_SKIP("/usr/bin/python3 missing");
    }
    start();
    std::vector<NbCell> nacs(2);
    for (auto &n : nacs)
        memset(&n, 0, sizeof(n));
    const std::vector<std::vector<int>> weights = {{0}, {2, 1}};
    std::string in;
    for (size_t w = 0; w < weights.size(); w++) {
        cell->paging_weight = (uint8_t)weights[w][0];
        cell->nb_nacs_paging = (uint8_t)(weights[w].size() - 1);
        int total = weights[w][0];
        for (size_t i = 1; i < weights[w].size(); i++) {
            nacs[i - 1].paging_weight = (uint8_t)weights[w][i];
            cell->paging_nacs[i - 1] = &nacs[i - 1];
            total += weights[w][i];
        }
        cell->paging_weight_total = (uint8_t)total;
        for (int d = 7; d <= 8; d++)
            for (int n = 0; n <= 12 && n - 2 <= d; n++) {
                cell->sib2->radioResourceConfigCommon_r13.pcch_Config_r13.nB_r13 = (uint32_t)n;
                for (int ue = 0; ue < 4096; ue++) {
                    const PagingUeIdentity id = s_tmsi(2, (uint32_t)ue);
                    add_paging_ue_nb(cell, ue, &id, 0, 3, nullptr, d, 0, 255, 0);
                }
                for (NbPagingRecord *r : records())
                    in += std::to_string(w) + " " + std::to_string(d) + " " + std::to_string(n) +
                          " " + std::to_string(r->ue_id) + " " + std::to_string(r->t) + " " +
                          std::to_string(r->i_s) + " " +
                          std::to_string(r->carrier == 255 ? 0 : r->carrier + 1) + "\n";
                nb_paging_records_free(cell);
                for (int i = 0; i < 32; i++)
                    init_list_head(&cell->paging_frames[i]);
            }
    }
    cell->nb_nacs_paging = 0;
    const char *py = R"(
import sys
W = [[0], [2, 1]]
n = bad = 0
for line in sys.stdin:
    w, d, nb, ue, t, i_s, car = map(int, line.split())
    T = 2 ** d
    nB = 4 * T / 2 ** nb          # 4T, 2T, T, T/2, ... (TS 36.331 PCCH-Config-NB)
    N = int(min(T, nB))
    Ns = int(max(1, nB / T))
    pf = (T // N) * (ue % N)       # SFN mod T = (T div N) * (UE_ID mod N)
    want_is = (ue // N) % Ns
    ws = W[w]
    want_car = 0
    if len(ws) > 1 and sum(ws) > 0:
        v = (ue // (N * Ns)) % sum(ws)
        acc = 0
        for i, x in enumerate(ws):
            acc += x
            if v < acc:
                want_car = i
                break
    n += 1
    if (pf, want_is, want_car) != (t, i_s, car):
        bad += 1
        if bad < 10:
            print('mismatch', line.strip(), (pf, want_is, want_car))
print('checked', n, 'bad', bad)
)";
    const std::string out = py_run(dir, py, in);
    int lines = 0;
    for (char ch : in)
        lines += ch == '\n';
    EXPECT_EQ(lines, 2 * (10 + 11) * 4096);
    EXPECT_NE(out.find("checked " + std::to_string(lines) + " bad 0"), std::string::npos) << out;
}

// A repeated identity refreshes its record; at most 16 records count, and
// fewer when the block is smaller.
TEST_F(NbPaging, RefreshAndRecordBudget)
{
    start();
    const PagingUeIdentity id = s_tmsi(1, 77);
    add_paging_ue_nb(cell, 5, &id, 0, 0, nullptr, 7, 0, 255, 0);
    add_paging_ue_nb(cell, 5, &id, 1, 0, nullptr, 7, 0, 255, 3);
    auto v = records();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->cn_domain, 1);
    EXPECT_EQ(v[0]->reserved, 3);
    const PagingUeIdentity other = s_tmsi(1, 78);
    add_paging_ue_nb(cell, 5, &other, 0, 0, nullptr, 7, 0, 255, 0);
    EXPECT_EQ(records().size(), 2u);
    nb_paging_records_free(cell);
    for (int i = 0; i < 32; i++)
        init_list_head(&cell->paging_frames[i]);

    ListHead l;
    init_list_head(&l);
    std::vector<NbPagingRecord> rs(17);
    for (auto &r : rs) {
        memset(&r, 0, sizeof(r));
        r.identity = s_tmsi(1, 1);
        list_add_tail(&r.carrier_link, &l);
    }
    int n = -1;
    // 9 + 16 x 43 bits.
    EXPECT_EQ(nb_paging_records_fit(&n, &l, 1000), (9 + 16 * 43 + 7) / 8);
    EXPECT_EQ(n, 16);
    nb_paging_records_fit(&n, &l, 85);
    EXPECT_EQ(n, (85 * 8 - 9) / 43);
    nb_paging_records_fit(&n, &l, 15);
    EXPECT_EQ(n, 2);
    ListHead e;
    init_list_head(&e);
    EXPECT_EQ(nb_paging_records_fit(&n, &e, 85), 2);
    EXPECT_EQ(n, 0);
}

// The Paging-NB of one occasion decodes in tshark with the identities
// queued (S-TMSI, IMSI); "rrc_paging_nb" is counted and the RRC trace shows
// "PCCH-NB: Paging"; the transfer's NPDCCH carries DCI N2 with the P-RNTI.
TEST_F(NbPaging, PagingNbDecodes)
{
    start();
    open_log();
    const PagingUeIdentity a = s_tmsi(0x2a, 0xdeadbeef);
    PagingUeIdentity b;
    memset(&b, 0, sizeof(b));
    b.type = PAGING_ID_IMSI;
    strcpy(b.u.imsi, "001010123456789");
    add_paging_ue_nb(cell, 44, &a, 0, 0, nullptr, 7, 0, 255, 0);
    add_paging_ue_nb(cell, 44 + 128 * 3, &b, 0, 0, nullptr, 7, 0, 255, 0);
    const uint32_t before = cevent_get(&cell->cell_common.counters, CEV_RRC_PAGING_NB);
    occasion(44, 9);
    NbCommonTransfer *t = paging_transfer();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->data, nullptr);
    const std::vector<uint8_t> pdu(t->data, t->data + t->tb_len);
    EXPECT_EQ(cevent_get(&cell->cell_common.counters, CEV_RRC_PAGING_NB), before + 1);
    EXPECT_TRUE(records().empty());
    // The NPDCCH: DCI N2 (flag 1), P-RNTI.
    int dci_len = 0, rnti = 0, first = -1;
    for (int i = 0; i < 200 && !dci_len; i++)
        tti([&](const NbDlSubframeDesc *d) {
            if (d->sf_type == LTE_NB_SF_NPDCCH_START) {
                dci_len = d->u.npdcch_start.npdcch[0].dci_len;
                rnti = d->u.npdcch_start.npdcch[0].rnti;
                first = d->u.npdcch_start.npdcch[0].dci[0] >> 7;
            }
        });
    EXPECT_EQ(dci_len, 15);
    EXPECT_EQ(rnti, NB_RNTI_P);
    EXPECT_EQ(first, 1);
    const std::string text = log_text();
    EXPECT_NE(text.find("PCCH-NB: Paging"), std::string::npos) << text;
    if (access("/usr/bin/tshark", X_OK) != 0) {
        NORVEX_SKIP("/usr/bin/tshark missing");
    }
    write_export_pcap(dir + "/p.pcap", "lte_rrc.pcch.nb", {pdu});
    const std::string out = run("/usr/bin/tshark -r " + dir + "/p.pcap -V 2>&1");
    EXPECT_NE(out.find("pagingRecordList-r13: 2 items"), std::string::npos) << out;
    EXPECT_NE(out.find("mmec: 2a"), std::string::npos) << out;
    EXPECT_NE(out.find("m-TMSI: deadbeef"), std::string::npos) << out;
    std::string digits;
    for (size_t q = out.find("IMSI-Digit: "); q != std::string::npos;
         q = out.find("IMSI-Digit: ", q + 1))
        digits += out[q + 12];
    EXPECT_EQ(digits, "001010123456789") << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info"), std::string::npos) << out;
}

// An empty occasion during a modification period: a Paging-NB with only
// systemInfoModification-r13, or a direct indication (DCI N2 with flag 0
// and bit 1 set) with paging_direct_indication.
TEST_F(NbPaging, EmptyOccasionIndications)
{
    for (int di : {0, 1}) {
        start();
        cell->si_mod_flag = 1;
        cell->paging_direct_indication = (uint8_t)di;
        occasion(100, 9);
        NbCommonTransfer *t = paging_transfer();
        ASSERT_NE(t, nullptr) << di;
        if (di) {
            EXPECT_EQ(t->data, nullptr);
            EXPECT_EQ(t->direct_indication, 1);
        } else {
            ASSERT_NE(t->data, nullptr);
            // PCCH-NB c1 paging-r13 with only systemInfoModification-r13 (TS
            // 36.331 UPER): the c1 choice bit 0, then the four optional-field
            // bits 0 1 0 0 of Paging-NB.
            EXPECT_EQ(t->data[0] >> 3, 0x04);
        }
        int dci = -1, len = 0;
        for (int i = 0; i < 200 && dci < 0; i++)
            tti([&](const NbDlSubframeDesc *d) {
                if (d->sf_type == LTE_NB_SF_NPDCCH_START &&
                    d->u.npdcch_start.npdcch[0].rnti == NB_RNTI_P) {
                    dci = d->u.npdcch_start.npdcch[0].dci[0] << 8 |
                          d->u.npdcch_start.npdcch[0].dci[1];
                    len = d->u.npdcch_start.npdcch[0].dci_len;
                }
            });
        EXPECT_EQ(len, 15);
        // Flag (1 bit), then the direct indication 0b00000001 (TS 36.212
        // 6.4.3.3) or I_SF.
        if (di) {
            EXPECT_EQ(dci >> 7, 0x01);
        } else {
            EXPECT_EQ(dci >> 15, 1);
        }
        release();
    }
}

// A WUS of up to 4 subframes (40 ms before the occasion) whose walk meets a
// taken subframe after three placed ones is cut to two; the record then
// waits in its paging frame's list, and the NWUS subframes carry their
// repetition index and the paging occasion.
TEST_F(NbPaging, NwusCutToPowerOfTwo)
{
    start();
    WusConfig &w = cell->cell_common.wus;
    w.time_offset = 0;
    w.max_rep = 2;
    w.num_po = 0;
    w.group_mode = 1;
    w.resources = 1;
    const PagingUeIdentity id = s_tmsi(3, 99);
    add_paging_ue_nb(cell, 300, &id, 0, 0, nullptr, 7, 1, 255, 0);
    auto v = records();
    ASSERT_EQ(v.size(), 1u);
    NbPagingRecord *r = v[0];
    ASSERT_TRUE(r->wus_pending);
    EXPECT_EQ(r->t, 44);
    // A time of the WUS start whose first four free subframes have no SIB1-NB
    // or SI subframe among them.
    std::vector<int> P;
    int64_t at = -1;
    for (int j = 0; j < 64 && at < 0; j++) {
        const int64_t a = (int64_t)(r->wus_frame + 128 * j) * 10 + r->wus_sf;
        P.clear();
        bool clean = true;
        for (int64_t x = a; (int)P.size() < 4 && x < a + 100; x++) {
            const int hfn = (int)(x / 10240), sfn = (int)(x / 10 % 1024), sf = (int)(x % 10);
            const bool sib1 =
                    nb_sib1_subframe_index(hfn, sfn, sf, cell->r_sib1, cell->n_id_ncell) >= 0;
            const bool si = nb_si_subframe_test(cell, (int)(x / 10240), sfn, sf);
            if (sib1 || si) {
                clean = false;
                break;
            }
            if (nb_dl_sf_usable(cell, sfn, sf) &&
                cell->dl_sf_alloc[x % NB_SF_CIRCLE] == NB_DL_SF_EMPTY)
                P.push_back((int)(x % NB_SF_CIRCLE));
        }
        if (clean && P.size() == 4)
            at = a;
    }
    ASSERT_GE(at, 0);
    cell->dl_sf_alloc[P[3]] = NB_DL_SF_NPDCCH;
    set_time(at);
    nb_nwus_place(cell);
    ASSERT_NE(cell->nwus, nullptr);
    EXPECT_EQ(cell->nwus->duration, 2);
    EXPECT_EQ(cell->dl_sf_alloc[P[0]], NB_DL_SF_NWUS);
    EXPECT_EQ(cell->dl_sf_alloc[P[1]], NB_DL_SF_NWUS);
    EXPECT_EQ(cell->dl_sf_alloc[P[2]], NB_DL_SF_EMPTY);
    EXPECT_FALSE(r->wus_pending);
    EXPECT_EQ(cell->nwus->po % 10, 9);
    EXPECT_EQ(cell->nwus->po / 10 % 128, 44);
    // The NWUS subframes.
    NbDlSubframeDesc d{};
    cell->cur_desc = &d;
    set_time(at);
    for (int k = 0; k < 2; k++) {
        while (cell->sf_pos != P[k])
            set_time(cell->sf_count + 1);
        memset(&d, 0, sizeof(d));
        nb_nwus_subframe(cell);
        EXPECT_EQ(d.sf_type, LTE_NB_SF_NWUS);
        EXPECT_EQ(d.u.nwus.rep_index, k);
        EXPECT_EQ(d.u.nwus.po_subframe, 9);
    }
    cell->cur_desc = nullptr;
}

} // namespace

// A change of the carrier's subframe map under a paging transfer in flight
// (its NPDCCH repetitions no longer marked) gives the transfer up with an
// error line; the base station goes on.
TEST_F(NbPaging, TransferWhoseSubframesChangedIsGivenUp)
{
    start();
    cell->paging_params_set = 1;
    cell->npdcch_paging_n_rep = 3; // 8 repetitions
    cell->npdcch_paging_cand = 3;
    open_log();
    const PagingUeIdentity a = s_tmsi(0x2a, 0xdeadbeef);
    add_paging_ue_nb(cell, 44, &a, 0, 0, nullptr, 7, 0, 255, 0);
    occasion(44, 9);
    NbCommonTransfer *t = paging_transfer();
    ASSERT_NE(t, nullptr);
    bool started = false;
    for (int i = 0; i < 200 && !started; i++)
        tti([&](const NbDlSubframeDesc *d) { started = d->sf_type == LTE_NB_SF_NPDCCH_START; });
    ASSERT_TRUE(started);
    ASSERT_EQ(t->state, NB_CT_NPDCCH_REP);
    // The rest of its NPDCCH subframes are taken back, as a new layout would.
    for (int k = 0; k < NB_SF_CIRCLE; k++)
        if (cell->dl_sf_alloc[k] == NB_DL_SF_NPDCCH)
            cell->dl_sf_alloc[k] = NB_DL_SF_EMPTY;
    for (int i = 0; i < 40 && paging_transfer(); i++)
        tti([](const NbDlSubframeDesc *) {});
    EXPECT_EQ(paging_transfer(), nullptr);
    const std::string text = log_text();
    EXPECT_NE(text.find("paging transfer to RNTI 0xfffe dropped"), std::string::npos) << text;
}
