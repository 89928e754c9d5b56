// The remote-API `rrc_cnx_reconf` on a connected NR UE of a standalone cell
// whose DL and UL BWPs are #0, #1 (RedCap only) and #2: the refusals with
// their texts and nothing sent; a given MeasConfig sent once in an
// RRCReconfiguration read by tshark's nr-rrc dissector and stored when the
// UE confirms; the RRC-based BWP switch naming the cell's BWP #2, which a
// normal UE knows as its BWP 1 (the RedCap-only BWP is not in its list);
// a dedicated SIB1 with the request's PLMN list and cell identity; the
// operator's SCell list adding cell 2 as SCell, activated and deactivated by
// the MAC CE of the PCell's scheduled slots (with the UL Tx switching flags
// its enabling builds), and released again; the measurement configuration
// and BWP switch of an NR-DC secondary cell group carried by its master, all
// read by tshark.
#include "../nr_cell/nr_rrc_pcap.h"
#include "nr_reconf_fixture.h"
#include "test_util.h"

#include "api/com.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/json_parse.h"
#include "enb/engine/enb_reconf_cmds.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_mac/nr_dl_harq_ack.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_rrc/nr_meas.h"
#include "l2/pdcp.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

const std::string kSs =
        "css: {n_candidates: [0, 0, 1, 0, 0]}, uss: {n_candidates: [0, 2, 1, 0, 0]}";

std::string
dl_bwp(int start, int len, const char *access)
{
    return "{dl_bwp_rb_start: " + std::to_string(start) + ", dl_bwp_l_crb: " + std::to_string(len) +
           ", dl_bwp_access: '" + access + "', pdcch: {" + kSs + "}, pdsch: {}}";
}

std::string
ul_bwp(int start, int len, const char *access, const std::string &more = "")
{
    return "{ul_bwp_rb_start: " + std::to_string(start) + ", ul_bwp_l_crb: " + std::to_string(len) +
           ", ul_bwp_access: '" + access + "', pucch: {}, pusch: {}" + more + "}";
}

const std::string kBwps =
        "dl_bwp: [" + dl_bwp(0, 51, "redcap_only") + ", " + dl_bwp(51, 51, "all_ue") +
        "], ul_bwp: [" + ul_bwp(0, 51, "redcap_only", ", prach: {root_sequence_index: 10}") + ", " +
        ul_bwp(51, 51, "all_ue") + "], redcap_ue: {initial_dl_bwp_id: 1, initial_ul_bwp_id: 1}";

// One NR measurement object on SSB ARFCN 640000 (30 kHz).
const std::string kMeasObject =
        "\"measObjectToAddModList\": [{\"measObjectId\": 2, \"measObject\": {\"measObjectNR\": "
        "{\"ssbFrequency\": 640000, \"ssbSubcarrierSpacing\": \"kHz30\", "
        "\"referenceSignalConfig\": {}, \"quantityConfigIndex\": 1, \"offsetMO\": {}}}}]";

// Cell 2 (PCI 77, another carrier of band 78, the same BWPs): the SCell
// candidate of cell 1 and the cell of an NR-DC secondary cell group.
std::string
cells()
{
    const std::string csi = "csi_rs: {resource_auto: {nzp_csi_rs_period: 20}, csi_report_config:"
                            " [{report_config_type: 'periodic', period: 20}]}";
    std::string c2 = nr_reconf_test::cell("rf_port: 1, " + kBwps + ", " + csi);
    c2.replace(c2.find("cell_id: 1"), 10, "cell_id: 2");
    c2.replace(c2.find("dl_nr_arfcn: 632628"), 19, "dl_nr_arfcn: 640000");
    c2.replace(c2.find("n_id_cell: 500"), 14, "n_id_cell: 77");
    return nr_reconf_test::cell("rf_port: 0, " + kBwps + ", " + csi +
                                ", scell_list: [{cell_id: 2}]") +
           ", " + c2 + "], rf_ports: [{}, {}";
}

// The SCell Activation/Deactivation MAC CE of a DL MAC PDU, read after
// TS 38.321 6.1.2 (subheaders R/F/LCID[/L]) and 6.1.3.10 (octets of
// C7..C1 R, then C15..C8 ... for the four-octet form).
struct ScellCe {
    int lcid = -1;           ///< 58 one octet, 57 four octets, -1 not found
    int reserved = 0;        ///< the R bit
    std::vector<int> active; ///< the indexes i of the Ci set
};

ScellCe
scell_ce_of(const Bytes &pdu)
{
    ScellCe ce;
    size_t pos = 0;
    while (pos < pdu.size()) {
        const int lcid = pdu[pos] & 0x3f;
        const bool f = pdu[pos] & 0x40;
        pos++;
        if (lcid == 63)
            break; // padding up to the end
        if (lcid == 58 || lcid == 57) {
            const size_t n = lcid == 58 ? 1 : 4;
            if (pos + n > pdu.size())
                break;
            ce.lcid = lcid;
            ce.reserved = pdu[pos] & 1;
            for (size_t o = 0; o < n; o++)
                for (int b = 0; b < 8; b++)
                    if ((o > 0 || b > 0) && ((pdu[pos + o] >> b) & 1))
                        ce.active.push_back((int)(8 * o) + b);
            pos += n;
        } else if (lcid == 62) {
            pos += 6; // UE contention resolution identity
        } else if (lcid == 61) {
            pos += 1; // timing advance command
        } else if (lcid <= 32) {
            // A logical channel: 8-bit L, or 16-bit with F.
            if (pos + (f ? 2 : 1) > pdu.size())
                break;
            const size_t l = f ? (size_t)pdu[pos] << 8 | pdu[pos + 1] : pdu[pos];
            pos += (f ? 2 : 1) + l;
        } else {
            ADD_FAILURE() << "unexpected LCID " << lcid;
            break;
        }
    }
    return ce;
}

// A band combination of @p n_cc DL carriers of band 78 (two layers each)
// with one UL carrier.
BandComb *
band_comb_78(int n_cc)
{
    auto *bc = static_cast<BandComb *>(tvk_mallocz(sizeof(BandComb)));
    bc->count = 1;
    bc->bands = static_cast<BandCombBand *>(tvk_mallocz(sizeof(BandCombBand)));
    BandCombBand *b = &bc->bands[0];
    b->band = 78;
    b->nr = 1;
    b->n_dl = 1;
    b->dl = static_cast<BandCombDl *>(tvk_mallocz(sizeof(BandCombDl)));
    b->dl[0].n_cc_dl = (uint8_t)n_cc;
    for (int i = 0; i < n_cc; i++)
        b->dl[0].mimo[i] = 2;
    b->n_ul = 1;
    b->ul = static_cast<BandCombUl *>(tvk_mallocz(sizeof(BandCombUl)));
    b->ul[0].n_cc_ul = 1;
    b->ul[0].mimo_ul = 1;
    return bc;
}

class NrReconfCmds : public nr_reconf_test::NrBearerTest
{
  protected:
    void SetUp() override
    {
        NrBearerTest::SetUp();
        build(cells());
        ctx = json_parse_ctx_new(1);
        u = setup_ue();
        ASSERT_NE(u, nullptr);
        id = std::to_string(u->c.enb_ue_id);
    }
    void TearDown() override
    {
        json_parse_ctx_free(ctx);
        NrBearerTest::TearDown();
    }
    // `rrc_cnx_reconf` for the UE with @p extra members: the error text, ""
    // when accepted.
    std::string call(const std::string &extra)
    {
        const std::string json = "{\"enb_ue_id\": " + id + extra + "}";
        ComRequest r{};
        r.msg = json_parse_string(ctx, json.c_str());
        r.msg_ctx = ctx;
        EXPECT_NE(r.msg, nullptr) << json;
        r.reply = json_new_object();
        r.opaque = enb;
        r.state = COM_STATE_MAIN;
        enb_com_rrc_cnx_reconf(&r, COM_CALL_MAIN);
        std::string err = r.error_text ? r.error_text : "";
        if (!r.error_text && (r.pending & 0x4))
            err = "reader error";
        tvk_free(r.error_text);
        json_free(r.msg);
        json_free(r.reply);
        return err;
    }
    // The transaction of the reconfiguration waiting for @p x, -1 none.
    static int pending_tid(const NrUeCtx *x)
    {
        for (int t = 0; t < 4; t++)
            if (x->c.rrc_trans[t].kind == RRC_TRANS_RECONFIGURATION)
                return t;
        return -1;
    }
    void tick(int ms)
    {
        lte_timer_wheel_run(&enb->wheel, enb->wheel.tick + ms);
    }
    // An NR-DC secondary cell group of the UE in cell 2.
    NrUeCtx *link_scg()
    {
        NrUeCtx *scg = nr_ue_alloc1(nr_cell(1), -1, &u->c, 0, 0);
        EXPECT_NE(scg, nullptr);
        if (!scg)
            return nullptr;
        scg->c.log = log;
        EXPECT_EQ(nr_ue_allocate_periodic_csi(scg), 0);
        enb_set_ue_state(&scg->c, UE_STATE_CONNECTED);
        u->other_cg_ue = &scg->c;
        u->mrdc_type = MRDC_TYPE_MCG;
        u->c.mrdc_peer = &scg->c;
        u->c.mrdc_master = 1;
        scg->c.mrdc_peer = &u->c;
        return scg;
    }
    void complete(int tid)
    {
        void *v = nullptr;
        ASN1Error e = {};
        const std::string text =
                "{ message c1: rrcReconfigurationComplete: { rrc-TransactionIdentifier " +
                std::to_string(tid) + ", criticalExtensions rrcReconfigurationComplete: { } } }";
        ASSERT_GE(asn1_gser_decode(&v, asn1_type_nr_rrc_UL_DCCH_Message, text.c_str(), text.size(),
                                   &e),
                  0);
        uint8_t *buf = nullptr;
        const int64_t n = asn1_uper_encode(&buf, asn1_type_nr_rrc_UL_DCCH_Message, v);
        asn1_free_value(asn1_type_nr_rrc_UL_DCCH_Message, v);
        ASSERT_GT(n, 0);
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        ASSERT_NE(rb, nullptr);
        rb->deliver(rb->deliver_opaque, pdcp_packet_new(buf, (int)n));
        asn1_free(buf);
    }
    std::string view(const Bytes &m)
    {
        return nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", m.data(), m.size());
    }
    // Slots of the UE's PCell run as the engine runs them (slot start, the
    // per-slot scheduler, the slot's DL preparation) until one sends a
    // PDSCH to the UE (at most 40 slots); the UE then acknowledges every
    // transport block its HARQ-ACK slot reports, as the PUCCH reception
    // hands them on. @return the MAC PDU of that PDSCH, empty when none
    Bytes pdsch_acked(NrUeCtx *x)
    {
        NrCell *c = x->serv_cells[0]->cell;
        RfPort *port = c->cell_common.rf_port;
        const int uspf = 10 << c->ul_mu;
        for (int k = 0; k < 40; k++, slots++) {
            const int ul = 5 * uspf + slots;
            nr_cell_slot_event(c, (ul / uspf) % 1024, ul % uspf, (int64_t)(slots + 1) * 23040);
            nr_cell_slot_start(c);
            nr_mac_scheduler(c);
            nr_prepare_dl_tx(c);
            pdu.clear();
            rnti = x->c.rnti;
            if (EnbDlPortList *h = port->dl_list) {
                port->dl_list = nullptr;
                nr_dl_port_for_each_slot(&h->nr, take_pdsch, this);
                nr_dl_port_desc_free(&h->nr);
                tvk_free(h);
            }
            if (pdu.empty())
                continue;
            slots++;
            NrUeServCell *pc = x->serv_cells[0];
            for (int h = 0; h < pc->n_dl_harq_process; h++) {
                const NrDlDataTransfer &d = pc->dl_harq[h];
                if (d.state != DL_DT_WAIT_ACK)
                    continue;
                const std::vector<uint8_t> bits(nr_ue_ansf_ack_bits(x, d.an_slot), 1);
                EXPECT_EQ(nr_ue_apply_dl_harq_ack(x, d.an_slot, bits.data(), (int)bits.size()), 0);
            }
            return pdu;
        }
        return {};
    }
    static void take_pdsch(void *opaque, const NrCell *, int, int, const NrSlotDesc *d)
    {
        auto *self = static_cast<NrReconfCmds *>(opaque);
        for (int p = 0; p < d->n_pdsch; p++)
            if (d->pdsch[p].rnti == self->rnti)
                self->pdu.assign(d->pdsch[p].cw[0].tb,
                                 d->pdsch[p].cw[0].tb + d->pdsch[p].cw[0].tb_len);
    }
    int slots = 0;
    int rnti = 0;
    Bytes pdu;
    JSONParseContext *ctx = nullptr;
    NrUeCtx *u = nullptr;
    std::string id;
};

// Refusals in the order the request is read; none sends anything or leaves
// a pending change behind.
TEST_F(NrReconfCmds, RefusalsSendNothing)
{
    NrUeServCell *pc = u->serv_cells[0];
    const struct {
        const char *what;
        std::string extra;
        std::string error;
    } cases[] = {
            {"nothing asked", "", ""},
            {"a gap in the configuration",
             ", \"meas_config\": {" + kMeasObject + ", \"measGapConfig\": {}}",
             "meas_config object cannot contain a gap configuration"},
            {"secondary without SCG", ", \"cell_group\": \"secondary\", \"meas_config\": {}",
             "UE should be configured with MR-DC to accept meas_config with cell_group "
             "secondary"},
            {"bad cell group", ", \"cell_group\": \"other\", \"dl_bwp_id\": 2",
             "field 'cell_group': expecting 'master' or 'secondary'"},
            {"SCell list of an absent SCG",
             ", \"cell_group\": \"secondary\", \"nr_secondary_cell_list\": []",
             "UE should be configured with MR-DC to accept secondary cell group "
             "reconfiguration"},
            {"BWP of an absent SCG", ", \"cell_group\": \"secondary\", \"dl_bwp_id\": 2",
             "UE should be configured with MR-DC to accept secondary cell group "
             "reconfiguration"},
            {"unknown DL BWP", ", \"dl_bwp_id\": 5", "DL BWP #5 does not exist"},
            {"RedCap DL BWP", ", \"dl_bwp_id\": 1", "DL BWP #1 is not suitable for this UE"},
            {"unknown UL BWP", ", \"dl_bwp_id\": 2, \"ul_bwp_id\": 7", "UL BWP #7 does not exist"},
            {"RedCap UL BWP", ", \"ul_bwp_id\": 1", "UL BWP #1 is not suitable for this UE"},
            {"unknown SCell", ", \"bwp_scell_id\": 9, \"dl_bwp_id\": 2",
             "Cell 9 is not present among UE secondary cells"},
            {"BWP id out of range", ", \"dl_bwp_id\": 10", "reader error"},
            {"SCell list not an array", ", \"nr_secondary_cell_list\": {}",
             "nr_secondary_cell_list expected to be an array"},
            {"SCell entry without cell", ", \"nr_secondary_cell_list\": [{}]",
             "Invalid secondary_cell_list"},
            {"SCell not in the PCell's list", ", \"nr_secondary_cell_list\": [{\"cell_id\": 9}]",
             "Cell 9 of reconfiguration secondary_cell_list not found in initial scell_list of "
             "the current PCell or PSCell"},
            {"SIB1 not an object", ", \"sib1\": 1", "field 'sib1': must be an object"},
            {"cell identity beyond 36 bits", ", \"sib1\": {\"cell_identity\": 68719476736}",
             "reader error"},
            {"bad PLMN list", ", \"sib1\": {\"plmn_list\": [{\"plmn\": \"0010x\", \"tac\": 1}]}",
             "reader error"},
            {"bad SIB1 after a MeasConfig",
             ", \"meas_config\": {" + kMeasObject + "}, \"sib1\": {\"cell_identity\": -1}",
             "reader error"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(call(k.extra), k.error);
        EXPECT_TRUE(srb1_msgs(u).empty());
        EXPECT_EQ(u->pending_reconf.flags, 0);
        EXPECT_EQ(u->op_meas_config, nullptr);
        EXPECT_EQ(u->op_sib1, nullptr);
        EXPECT_EQ(u->reconf_scell_list_set, 0);
        EXPECT_EQ(u->scell_release_req, 0);
    }
    CellCommon *cm = &cell0()->cell_common;
    const int n_scells = cm->scell_count;
    cm->scell_count = 0;
    EXPECT_EQ(call(", \"nr_secondary_cell_list\": []"), "UE cannot do CA");
    cm->scell_count = n_scells;
    EXPECT_TRUE(srb1_msgs(u).empty());
    pc->bwp_switch_state = 1;
    EXPECT_EQ(call(", \"dl_bwp_id\": 2"), "BWP switch already in progress");
    pc->bwp_switch_state = 0;
    NrCell *cell = cell0();
    ASSERT_EQ(cell->allow_rrc_bwp_switch, 1) << "a normal dedicated BWP allows it";
    cell->allow_rrc_bwp_switch = 0;
    EXPECT_EQ(call(", \"dl_bwp_id\": 2"),
              "NR cell should allow RRC-based BWP switch for PCell BWP switch");
    cell->allow_rrc_bwp_switch = 1;
    EXPECT_EQ(pc->cur_dl_bwp->dl_bwp->bwp_id, 0);
    EXPECT_TRUE(srb1_msgs(u).empty());
    EXPECT_EQ(u->c.rrc_trans[0].kind, 0);
}

// The given MeasConfig goes in one message and becomes the stored
// configuration at the completion; while it waits for a free transaction a
// second request is refused.
TEST_F(NrReconfCmds, MeasConfigSentAndStored)
{
    std::vector<UeRrcTransaction *> busy;
    while (UeRrcTransaction *t = ue_rrc_transaction_alloc(&u->c, RRC_TRANS_RECONFIGURATION))
        busy.push_back(t);
    EXPECT_EQ(call(", \"meas_config\": {" + kMeasObject + "}"), "");
    EXPECT_TRUE(srb1_msgs(u).empty()) << "no transaction slot";
    EXPECT_EQ(call(", \"dl_bwp_id\": 2"), "Manual RRC reconfiguration already in progress");
    for (UeRrcTransaction *t : busy) {
        ue_rrc_transaction_free(&u->c, t);
        t->kind = 0;
    }
    u->pending_reconf.flags = 0;
    EXPECT_EQ(call(", \"meas_config\": {" + kMeasObject + "}"), "");
    const auto m = srb1_msgs(u);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(u->pending_reconf.flags, 0) << "taken by the message";
    EXPECT_EQ(u->op_meas_config, nullptr);
    int tid = -1;
    for (int t = 0; t < 4; t++)
        if (u->c.rrc_trans[t].kind == RRC_TRANS_RECONFIGURATION)
            tid = t;
    ASSERT_GE(tid, 0);
    complete(tid);
    ASSERT_NE(u->meas_config, nullptr);
    ASSERT_EQ(u->meas_config->mc.measObjectToAddModList.count, 1u);
    EXPECT_EQ(u->meas_config->mc.measObjectToAddModList.elems[0].measObjectId, 2u);
    EXPECT_EQ(u->meas_given, 1);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
    nr_rrc_pcap::expect_in_order(view(m[0]), {"rrcReconfiguration", "measConfig", "measObjectId: 2",
                                              "ssbFrequency: 640000", "quantityConfigIndex: 1"});
}

// The RRC-based switch to the cell's BWP #2 in both directions: one
// RRCReconfiguration whose masterCellGroup names the UE's BWP 1, and the
// UE's active BWPs follow.
TEST_F(NrReconfCmds, BwpSwitchByRrc)
{
    NrUeServCell *pc = u->serv_cells[0];
    ASSERT_EQ(pc->dl_bwp_count, 2) << "#0 and #2: the RedCap-only BWP is not the UE's";
    EXPECT_EQ(call(", \"cell_group\": \"master\", \"dl_bwp_id\": 2, \"ul_bwp_id\": 2"), "");
    const auto m = srb1_msgs(u);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(pc->cur_dl_bwp->dl_bwp->bwp_id, 2);
    EXPECT_EQ(pc->ul.cur_ul_bwp->ul_bwp->bwp_id, 2);
    EXPECT_EQ(u->pending_reconf.flags, 0);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
    nr_rrc_pcap::expect_in_order(view(m[0]), {"masterCellGroup", "firstActiveDownlinkBWP-Id: 1",
                                              "firstActiveUplinkBWP-Id: 1"});
}

// A dedicated SIB1: the cell's SIB1 with the request's PLMN list and cell
// identity in its CellAccessRelatedInfo, in dedicatedSIB1-Delivery of one
// RRCReconfiguration without masterCellGroup; with the identity alone the
// cell's own PLMN list carries it.
TEST_F(NrReconfCmds, DedicatedSib1)
{
    EXPECT_EQ(call(", \"sib1\": {\"plmn_list\": [{\"plmn\": \"20893\", \"reserved\": false, "
                   "\"tac\": 7}], \"cell_identity\": 68719476735}"),
              "");
    auto m = srb1_msgs(u);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(u->pending_reconf.flags, 0);
    EXPECT_EQ(u->op_sib1, nullptr);
    ASSERT_GE(pending_tid(u), 0);
    complete(pending_tid(u));
    EXPECT_EQ(call(", \"sib1\": {\"cell_identity\": 4660}"), "");
    const auto m2 = srb1_msgs(u);
    ASSERT_EQ(m2.size(), 1u);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
    const std::string out = view(m[0]);
    nr_rrc_pcap::expect_in_order(
            out, {"rrcReconfiguration", "dedicatedSIB1-Delivery", "cellSelectionInfo",
                  "plmn-IdentityInfoList: 1 item", "mcc: 3 items", "MCC-MNC-Digit: 2",
                  "MCC-MNC-Digit: 0", "MCC-MNC-Digit: 8", "mnc: 2 items", "MCC-MNC-Digit: 9",
                  "MCC-MNC-Digit: 3", "trackingAreaCode: 000007", "decimal value 68719476735",
                  "servingCellConfigCommon", "ue-TimersAndConstants"});
    EXPECT_EQ(out.find("masterCellGroup"), std::string::npos) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    nr_rrc_pcap::expect_in_order(view(m2[0]), {"dedicatedSIB1-Delivery", "mnc: 2 items",
                                               "MCC-MNC-Digit: 0", "MCC-MNC-Digit: 1",
                                               "trackingAreaCode: 000001", "decimal value 4660"});
}

// The SCell list of the operator: cell 2 becomes an SCell by a
// reconfiguration of reason 10 (sCellToAddModList, PCI 77); at the
// completion the PCell's scheduler sends the SCell Activation/Deactivation
// MAC CE (read here after TS 38.321), whose acknowledgement enables the SCell
// 25 ms later; the empty list then deactivates it first (the CE without C1,
// nothing sent until its acknowledgement and the activation timer), then
// releases it (sCellToReleaseList).
TEST_F(NrReconfCmds, ScellListAddsThenReleases)
{
    lte_log_set_level(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
    u->caps.band_combs = band_comb_78(2);
    u->caps.band_comb_count = 1;
    EXPECT_EQ(call(", \"nr_secondary_cell_list\": [{\"cell_id\": 2}]"), "");
    const auto add = srb1_msgs(u);
    ASSERT_EQ(add.size(), 1u);
    ASSERT_EQ(u->n_serv_cells, 2);
    NrUeServCell *sc = u->serv_cells[1];
    EXPECT_EQ(sc->cell, nr_cell(1));
    ASSERT_GE(pending_tid(u), 0);
    complete(pending_tid(u));
    ASSERT_EQ(sc->serv_cell_index, 1);
    EXPECT_EQ(u->scell_activation_pending, 1);
    // The PCell's next PDSCH carries the activation command (C1 set); its
    // acknowledgement puts it in force and the SCell is enabled 25 ms on.
    const ScellCe on = scell_ce_of(pdsch_acked(u));
    EXPECT_EQ(on.lcid, 58) << "one-octet form";
    EXPECT_EQ(on.reserved, 0);
    EXPECT_EQ(on.active, std::vector<int>{1});
    EXPECT_EQ(u->scell_activation_pending, 0);
    EXPECT_EQ(u->serv_cells[0]->dl_scell_ad_pending, 0);
    EXPECT_EQ(sc->state, 0) << "not before the activation delay";
    tick(30);
    EXPECT_EQ(sc->state, 1);
    EXPECT_GE(sc->sched_elem_index, 0) << "scheduled from now on";
    EXPECT_EQ(logged("enabling scell 1"), 1);
    EXPECT_EQ(scell_ce_of(pdsch_acked(u)).lcid, -1) << "sent once";

    EXPECT_EQ(call(", \"nr_secondary_cell_list\": []"), "");
    EXPECT_TRUE(srb1_msgs(u).empty()) << "the SCell is deactivated first";
    EXPECT_EQ(u->scell_activation_mask, 0u);
    EXPECT_EQ(u->scell_activation_pending, 1);
    EXPECT_EQ(call(", \"nr_secondary_cell_list\": []"), "") << "waits with the first";
    tick(60);
    // (The RLC may repeat the first message meanwhile: what is sent is told
    // by the transactions.)
    EXPECT_EQ(pending_tid(u), -1) << "not before the deactivation is in force";
    EXPECT_EQ(u->n_serv_cells, 2);
    // The deactivation command (no Ci set), acknowledged: in force at once.
    const ScellCe off = scell_ce_of(pdsch_acked(u));
    EXPECT_EQ(off.lcid, 58);
    EXPECT_TRUE(off.active.empty());
    EXPECT_EQ(sc->state, 2);
    EXPECT_LT(sc->sched_elem_index, 0);
    EXPECT_EQ(logged("disabling scell 1"), 1);
    srb1_msgs(u);
    tick(30);
    const int tid = pending_tid(u);
    ASSERT_GE(tid, 0);
    const auto rel = srb1_msgs(u);
    ASSERT_FALSE(rel.empty());
    EXPECT_EQ(u->n_serv_cells, 1);
    tick(120);
    int pending = 0;
    for (const UeRrcTransaction &t : u->c.rrc_trans)
        pending += t.kind == RRC_TRANS_RECONFIGURATION;
    EXPECT_EQ(pending, 1) << "one reconfiguration";
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
    const std::string a = view(add[0]);
    nr_rrc_pcap::expect_in_order(
            a, {"masterCellGroup", "sCellToAddModList: 1 item", "sCellIndex: 1", "physCellId: 77"});
    EXPECT_EQ(a.find("sCellToReleaseList"), std::string::npos) << a;
    const std::string r = view(rel.back());
    nr_rrc_pcap::expect_in_order(
            r, {"masterCellGroup", "sCellToReleaseList: 1 item", "SCellIndex: 1"});
    EXPECT_EQ(r.find("sCellToAddModList"), std::string::npos) << r;
}

// UL Tx switching between the PCell's UL (first carrier) and the SCell's
// (second carrier, UL in slots 4 and 5 of every 10, switching periods on
// both): the SCell's enabling builds the flags of both carriers, hand
// derived from the rules (second carrier: bit 0 outside its UL slots, the
// run's first slot bit 2 and its last bit 1; first carrier: bit 0 in the
// other's UL slots, bit 1 on the slot before each, bit 2 on the slot after
// each); a second activation rebuilds nothing; the SCell's deactivation
// ends switching.
TEST_F(NrReconfCmds, UlTxSwitchingFollowsTheScell)
{
    lte_log_set_level(log, LOG_LAYER_MAC, LOG_LEVEL_INFO);
    u->caps.band_combs = band_comb_78(2);
    u->caps.band_comb_count = 1;
    EXPECT_EQ(call(", \"nr_secondary_cell_list\": [{\"cell_id\": 2}]"), "");
    ASSERT_EQ(u->n_serv_cells, 2);
    ASSERT_GE(pending_tid(u), 0);
    complete(pending_tid(u));
    NrUeServCell *pc = u->serv_cells[0], *sc = u->serv_cells[1];
    NrCell *c1 = cell0(), *c2 = nr_cell(1);
    ASSERT_EQ(c1->ul_mu, 1);
    ASSERT_EQ(c2->ul_mu, 1);
    const NrUlTxSwitch saved1 = c1->ul_tx_switch, saved2 = c2->ul_tx_switch;
    c1->ul_tx_switch.role = 0;
    c1->ul_tx_switch.period_location = 1;
    c1->ul_tx_switch.activation = 0;
    c2->ul_tx_switch.role = 1;
    c2->ul_tx_switch.period_location = 1;
    c2->ul_tx_switch.activation = 0;
    for (int i = 0; i < 40; i++)
        c2->ul_tx_switch.carrier2_slot[i] = i % 10 == 4 || i % 10 == 5;
    pc->ul.ul_tx_switch.configured = 1;
    sc->ul.ul_tx_switch.configured = 1;
    const std::string first = "0002354000", second = "1111421111";
    auto flags = [](const NrUeUlCarrier &ul) {
        std::string f;
        for (int i = 0; ul.ul_tx_switch.slot_flags && i < 40; i++)
            f += (char)('0' + ul.ul_tx_switch.slot_flags[i]);
        return f;
    };

    EXPECT_EQ(scell_ce_of(pdsch_acked(u)).active, std::vector<int>{1});
    EXPECT_EQ(pc->ul.ul_tx_switch.activated, 0) << "not before the SCell is enabled";
    tick(30);
    ASSERT_EQ(sc->state, 1);
    EXPECT_EQ(logged("activating UL Tx Switching"), 1);
    EXPECT_EQ(pc->ul.ul_tx_switch.activated, 1);
    EXPECT_EQ(sc->ul.ul_tx_switch.activated, 1);
    EXPECT_EQ(flags(pc->ul), first + first + first + first);
    EXPECT_EQ(flags(sc->ul), second + second + second + second);
    const uint8_t *kept = sc->ul.ul_tx_switch.slot_flags;
    nr_ue_ul_tx_switch_activate(u);
    EXPECT_EQ(sc->ul.ul_tx_switch.slot_flags, kept) << "already activated";
    EXPECT_EQ(logged("activating UL Tx Switching"), 1);

    EXPECT_EQ(call(", \"nr_secondary_cell_list\": []"), "");
    EXPECT_TRUE(scell_ce_of(pdsch_acked(u)).active.empty());
    EXPECT_EQ(sc->state, 2);
    EXPECT_EQ(sc->ul.ul_tx_switch.activated, 1) << "until the SCell is idle";
    tick(30);
    EXPECT_EQ(pc->ul.ul_tx_switch.activated, 0);
    EXPECT_EQ(pc->ul.ul_tx_switch.slot_flags, nullptr);
    c1->ul_tx_switch = saved1;
    c2->ul_tx_switch = saved2;
}

// An NR-DC master: the SCG's measurement configuration, then its first
// active BWP, each carried in the SCG part (mrdc-SecondaryCellGroupConfig
// with the RRCReconfiguration of the SCG) of the master's reconfiguration;
// the SCG's SCell list likewise with its cell group of reason 10.
TEST_F(NrReconfCmds, SecondaryCellGroupThroughTheMaster)
{
    NrUeCtx *scg = link_scg();
    ASSERT_NE(scg, nullptr);
    // While the SCG's change waits for a transaction of the master, further
    // requests are refused.
    std::vector<UeRrcTransaction *> busy;
    while (UeRrcTransaction *t = ue_rrc_transaction_alloc(&u->c, RRC_TRANS_RECONFIGURATION))
        busy.push_back(t);
    EXPECT_EQ(call(", \"cell_group\": \"secondary\", \"dl_bwp_id\": 2"), "");
    EXPECT_NE(scg->pending_reconf.flags, 0);
    EXPECT_EQ(call(", \"sib1\": {}"), "Manual RRC reconfiguration already in progress");
    for (UeRrcTransaction *t : busy) {
        ue_rrc_transaction_free(&u->c, t);
        t->kind = 0;
    }
    scg->pending_reconf.flags = 0;
    EXPECT_TRUE(srb1_msgs(u).empty());
    EXPECT_EQ(call(", \"cell_group\": \"secondary\", \"meas_config\": {" + kMeasObject + "}"), "");
    const auto meas = srb1_msgs(u);
    ASSERT_EQ(meas.size(), 1u);
    EXPECT_EQ(scg->pending_reconf.flags, 0);
    EXPECT_EQ(scg->op_meas_config, nullptr);
    ASSERT_NE(scg->meas_config, nullptr);
    EXPECT_EQ(scg->meas_config->mc.measObjectToAddModList.elems[0].measObjectId, 2u);
    EXPECT_EQ(scg->meas_given, 1);
    EXPECT_EQ(u->meas_config, nullptr) << "the master's own stays";
    ASSERT_GE(pending_tid(u), 0);
    complete(pending_tid(u));

    NrUeServCell *ps = scg->serv_cells[0];
    EXPECT_EQ(call(", \"cell_group\": \"secondary\", \"dl_bwp_id\": 2"), "");
    const auto bwp = srb1_msgs(u);
    ASSERT_EQ(bwp.size(), 1u);
    EXPECT_EQ(ps->cur_dl_bwp->dl_bwp->bwp_id, 2);
    EXPECT_EQ(u->serv_cells[0]->cur_dl_bwp->dl_bwp->bwp_id, 0) << "the master's BWP stays";
    ASSERT_GE(pending_tid(u), 0);
    complete(pending_tid(u));

    // The SCG's SCell list: its PSCell's cell has none.
    EXPECT_EQ(call(", \"cell_group\": \"secondary\", \"nr_secondary_cell_list\": []"),
              "UE cannot do CA");
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
    const std::string m = view(meas[0]);
    nr_rrc_pcap::expect_in_order(m, {"mrdc-SecondaryCellGroupConfig", "setup", "nr-SCG",
                                     "measConfig", "measObjectId: 2", "ssbFrequency: 640000"});
    EXPECT_EQ(m.find("masterCellGroup"), std::string::npos) << m;
    const std::string b = view(bwp[0]);
    nr_rrc_pcap::expect_in_order(b, {"mrdc-SecondaryCellGroupConfig", "nr-SCG",
                                     "secondaryCellGroup", "cellGroupId: 1", "servCellIndex",
                                     "firstActiveDownlinkBWP-Id: 1"});
    EXPECT_EQ(b.find("masterCellGroup"), std::string::npos) << b;
}

} // namespace
