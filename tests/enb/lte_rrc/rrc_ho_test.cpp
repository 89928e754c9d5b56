// The intra-eNB handover end to end: the RRC-level test UE attaches in cell
// 0 through the test MME with one E-RAB, downlink G-PDUs of the test S-GW
// reach it, the handover towards the neighbour cell 1 (PCI 2) starts, the
// RRCConnectionReconfiguration with mobilityControlInfo leaves the source
// from the timer wheel, the UE re-keys itself with K_eNB* computed here by
// python's hmac over the TS 33.401 A.5 inputs and completes in the target
// cell, whose context takes over the E-RAB, its PDCP state and its DL
// tunnel (same TEID); the G-PDUs sent before, during and after arrive once
// and in order, and the uplink reaches the S-GW. Also: the relocation
// timer expiry, a completion without source, the start refusals, the
// containers read by tshark's lte_rrc and by the ASN.1 runtime.
#include "../s1ap/attach_fixture.h"
#include "rrc_ho_cells.h"

#include "common/asn1/lte_rrc.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "l2/crypto_kdf.h"
#include "api/com.h"
#include "api/mon.h"
#include "common/json_parse.h"

#include <stdarg.h>

#include <string>
#include <vector>

using namespace attach_test;
using namespace ho_test;

namespace
{

constexpr uint32_t kMmeId = 0x2345;
constexpr int kTargetPci = 2, kTargetEarfcn = 3100;

struct Handover : Attach {
    LteNcell ncell{};
    CellSibs sibs[2];

    void SetUp() override
    {
        Attach::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        handover_timers_default(&enb->ho_timers);
        const int dl[2] = {3350, kTargetEarfcn};
        for (int i = 0; i < 2; i++) {
            band7(cells[i], dl[i]);
            sibs[i].install(cells[i], 200 + 10 * i);
            ASSERT_FALSE(HasFatalFailure());
        }
        // Cell 1 is cell 0's neighbour and handover target.
        ncell.type = NCELL_TYPE_EUTRA;
        ncell.n_id_cell = kTargetPci;
        ncell.dl_earfcn = kTargetEarfcn;
        memset(ncell.plmn, 0xff, 3);
        memset(ncell.tac_plmn, 0xff, 3);
        ncell.tac = cells[0]->cell_common.tac;
        ncell.tac_5gc = -1;
        ncell.csg_id = -1;
        ncell.cell_id = cells[1]->cell_common.cell_identity;
        ncell.handover_target = 1;
        list_add_tail(&ncell.link, &cells[0]->cell_common.ncell_list);
    }

    void TearDown() override
    {
        if (ncell.link.next)
            list_del(&ncell.link);
        if (loop)
            free_all_ues();
        for (CellSibs &c : sibs)
            c.remove();
        Attach::TearDown();
    }

    /// An attached UE of cell 0 with one QCI 9 E-RAB (id 5) whose DRB the
    /// UE side holds; *@p teid is our S1-U TEID of it.
    LteUeCtx *attached(uint32_t *teid) { return attached_with_erab(kMmeId, teid); }

    /// The target context in cell 1.
    LteUeCtx *target()
    {
        CellCommon *cc = &cells[1]->cell_common;
        if (list_empty(&cc->ue_list))
            return nullptr;
        return lte_ue(list_first_entry(&cc->ue_list, UECommon, link));
    }

    /// Sends @p n G-PDUs to our TEID and waits until the UE's DRB holds
    /// @p want SDUs, pumping @p ue's bearers.
    void send_dl(uint32_t teid, uint8_t seed, LteUeCtx *ue, size_t want)
    {
        sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(seed, 200)));
        EXPECT_TRUE(run_radio(ue, [&] { return ue_drb_up.sdus.size() >= want; }))
                << "DL SDU " << want << " not delivered";
    }

    /// K_eNB* of TS 33.401 A.5 by python's hmac: FC 0x13, the target PCI and
    /// the DL EARFCN (2 octets up to 65535, else 3).
    static Bytes py_kenb_star(const Bytes &key, int pci, int earfcn)
    {
        Bytes e = earfcn > 65535 ? Bytes{(uint8_t)(earfcn >> 16), (uint8_t)(earfcn >> 8),
                                         (uint8_t)earfcn}
                                 : Bytes{(uint8_t)(earfcn >> 8), (uint8_t)earfcn};
        return rrc_test::py_kdf(key, 0x13, {{(uint8_t)(pci >> 8), (uint8_t)pci}, e});
    }
};

} // namespace

TEST_F(Handover, IntraEnbEndToEnd)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached(&teid);
    ASSERT_NE(src, nullptr);
    const int enb_ue_id = src->c.enb_ue_id;
    const int src_rnti = src->c.rnti;

    // ---- Before: the first G-PDU reaches the UE in the source cell ----
    send_dl(teid, 0x10, src, 1);

    // ---- Start: the target context waits in cell 1 ----
    rec = rrc_test::DlRecord();
    capture_log();
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_AUTO, kTargetPci, kTargetEarfcn), 0);
    EXPECT_EQ(src->ho_state, HO_SOURCE_ONGOING);
    LteUeCtx *tgt = target();
    ASSERT_NE(tgt, nullptr);
    EXPECT_EQ(tgt->c.state, UE_STATE_STOPPED);
    EXPECT_EQ(tgt->ho_state, HO_TARGET_WAITING);
    EXPECT_EQ(tgt->ho_type, HO_TYPE_INTRA);
    EXPECT_NE(tgt->c.rnti, 0);
    EXPECT_TRUE(rec.dcch.empty()) << "the command leaves from the timer wheel";
    // A second start for the same UE is refused.
    EXPECT_EQ(enb_start_handover(src, HO_TYPE_AUTO, kTargetPci, kTargetEarfcn), -1);

    // The target's key: K_eNB* from K_eNB with the target PCI and EARFCN.
    if (rrc_test::have_python()) {
        const Bytes k = py_kenb_star(kKey, kTargetPci, kTargetEarfcn);
        ASSERT_EQ(k.size(), 32u);
        EXPECT_EQ(Bytes(tgt->k_enb, tgt->k_enb + 32), k);
    }
    uint8_t kstar[32];
    derive_kenb_star(kstar, kKey.data(), kTargetPci, kTargetEarfcn);

    // ---- The command reaches the UE on the source's SRB1 ----
    auto texts = ue_texts(src);
    ASSERT_EQ(texts.size(), 1u);
    const std::string &cmd = texts[0];
    EXPECT_NE(cmd.find("mobilityControlInfo { targetPhysCellId 2, carrierFreq { dl-CarrierFreq "
                       "3100 }"),
              std::string::npos)
            << cmd;
    char id[64];
    snprintf(id, sizeof id, "newUE-Identity '%04X'H", tgt->c.rnti);
    EXPECT_NE(cmd.find(id), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("t304 ms500"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("rootSequenceIndex 210"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("securityConfigHO { handoverType intraLTE: { keyChangeIndicator FALSE, "
                       "nextHopChainingCount 0 } }"),
              std::string::npos)
            << cmd;
    EXPECT_EQ(cmd.find("carrierBandwidth"), std::string::npos) << "same bandwidth: " << cmd;
    EXPECT_EQ(src->ho_phase, HO_PHASE_EXECUTION);
    EXPECT_EQ(counter(CEV_HANDOVER_COMMAND, 0), 1u);
    EXPECT_EQ(counter(CEV_HANDOVER_PREPARATION, 1), 1u);

    // ---- During: a G-PDU now waits in the source's PDCP ----
    const size_t before = ue_drb_up.sdus.size();
    Erab *se = ue_find_erab_by_id(&src->c, 5);
    ASSERT_NE(se, nullptr);
    ASSERT_NE(se->drb, nullptr);
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x20, 200)));
    ASSERT_NE(se->drb->pdcp.entity, nullptr);
    PdcpEntity *spdcp = se->drb->pdcp.entity->entity;
    ASSERT_TRUE(run_radio(src, [&] { return pdcp_has_data(spdcp) != 0; }))
            << "the G-PDU did not reach the source's PDCP";
    EXPECT_EQ(ue_drb_up.sdus.size(), before) << "the source does not send during execution";

    // ---- The UE applies the command: re-established bearers, K_eNB* ----
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar);
    const int tid = transaction_id(cmd);
    complete(tgt, tid);
    EXPECT_EQ(tgt->ho_state, HO_NONE);
    EXPECT_EQ(tgt->c.enb_ue_id, enb_ue_id);
    EXPECT_EQ(tgt->mme_ue_id, kMmeId);
    EXPECT_EQ(counter(CEV_HANDOVER_SOURCE_SUCCESS, 0), 1u);
    EXPECT_EQ(counter(CEV_HANDOVER_TARGET_SUCCESS, 1), 1u);
    advance(2); // the old context's removal
    EXPECT_FALSE(exists(src_rnti, 0));
    enb_set_ue_state(&tgt->c, UE_STATE_CONNECTED); // the MAC saw the UE's random access

    // The E-RAB moved with its TEID and S-GW endpoint.
    Erab *e = ue_find_erab_by_id(&tgt->c, 5);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->tunnel[0], nullptr);
    EXPECT_EQ(static_cast<GtpuTunnel *>(e->tunnel[0])->teid, teid);
    EXPECT_EQ(e->s1u_peer.teid, kSgwTeid);
    ASSERT_NE(e->drb, nullptr);

    // ---- After: the waiting G-PDU and a new one, in order, once each ----
    ASSERT_TRUE(run_radio(tgt, [&] { return ue_drb_up.sdus.size() >= 2; }));
    send_dl(teid, 0x30, tgt, 3);
    ASSERT_EQ(ue_drb_up.sdus.size(), 3u);
    EXPECT_EQ(ue_drb_up.sdus[0], ip_packet(0x10, 200));
    EXPECT_EQ(ue_drb_up.sdus[1], ip_packet(0x20, 200));
    EXPECT_EQ(ue_drb_up.sdus[2], ip_packet(0x30, 200));

    // Uplink through the target reaches the S-GW with its TEID.
    const Bytes ul = ip_packet(0x5A, 120);
    Rb *udrb = rbs_find_rb(&ue_rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(udrb, nullptr);
    ASSERT_EQ(rb_send_sdu(udrb, pdcp_packet_new(ul.data(), (int)ul.size()), false, -1), 1);
    Bytes got;
    int tos = -1;
    ASSERT_TRUE(run_radio(tgt, [&] { return sgw.recv(&got, &tos); })) << "no uplink G-PDU";
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ((uint32_t)got[4] << 24 | (uint32_t)got[5] << 16 | (uint32_t)got[6] << 8 | got[7],
              kSgwTeid);
    EXPECT_EQ(Bytes(got.begin() + ((got[0] & 0x07) ? 12 : 8), got.end()), ul);

    // ---- The target's first SRB1 message: its MAC-I holds under K_eNB* ----
    ASSERT_EQ(enb_send_ue_information_request(&tgt->c, UE_INFO_REQ_RLF), 0);
    texts = ue_texts(tgt);
    ASSERT_EQ(texts.size(), 1u) << "the UE did not accept the target's SRB1 PDU";
    EXPECT_NE(texts[0].find("ueInformationRequest-r9"), std::string::npos) << texts[0];
    // A UE left on the source's key drops the next one (its MAC-I fails).
    rbs_set_security(&ue_rbs, 2, 2, kKey.data());
    ASSERT_EQ(enb_send_ue_information_request(&tgt->c, UE_INFO_REQ_RLF), 0);
    EXPECT_TRUE(ue_texts(tgt).empty()) << "accepted under the old key";

    // ---- tshark's lte_rrc reads the command ----
    const auto rows = rrc_test::RrcUeHarness::tshark(
            rec.dcch, std::vector<int>(rec.dcch.size(), RRC_HOOK_DL_DCCH),
            {"lte-rrc.targetPhysCellId", "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the command was not checked";
    ASSERT_EQ(rows.size(), rec.dcch.size());
    EXPECT_EQ(rows[0], "2|") << "malformed or no targetPhysCellId";
}

namespace
{

// S1AP UE Context Release Request (TS 36.413 9.3.6).
constexpr int kUeContextReleaseRequest = 18;

// The UE is handed the command; returns the target context.
LteUeCtx *
command_delivered(Handover &t, LteUeCtx *src)
{
    if (enb_start_handover(src, HO_TYPE_AUTO, kTargetPci, kTargetEarfcn) != 0)
        return nullptr;
    t.ue_texts(src);
    return t.target();
}

} // namespace

TEST_F(Handover, RelocOverallExpiryCancelsAndReleases)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached(&teid);
    ASSERT_NE(src, nullptr);
    LteUeCtx *tgt = command_delivered(*this, src);
    ASSERT_NE(tgt, nullptr);
    ASSERT_EQ(src->ho_phase, HO_PHASE_EXECUTION);
    const int tgt_rnti = tgt->c.rnti;
    capture_log();
    // T_RELOC_OVERALL runs from the command's delivery.
    const int64_t left = src->ho_timer.expiry - enb->wheel.tick;
    EXPECT_GT(left, enb->ho_timers.intra_t_reloc_overall - 20);
    advance((int)left - 2);
    EXPECT_EQ(src->ho_state, HO_SOURCE_ONGOING) << "not before T_RELOC_OVERALL";

    EXPECT_EQ(src->c.state, UE_STATE_DISCONNECTED) << "the source stopped after 500 ms";
    advance(4);
    EXPECT_EQ(logged("Handover T_RELOC_OVERALL expiry"), 1);
    EXPECT_EQ(src->ho_state, HO_NONE);
    EXPECT_EQ(counter(CEV_HANDOVER_SOURCE_CANCEL, 0), 1u);
    EXPECT_EQ(counter(CEV_HANDOVER_TARGET_CANCEL, 1), 1u);
    advance(2);
    EXPECT_FALSE(exists(tgt_rnti, 1)) << "the target context is removed";
    // The source's connection goes: failure-in-radio-interface-procedure.
    Pdu req = next();
    EXPECT_EQ(req.code(), kUeContextReleaseRequest);
    EXPECT_EQ(req.cause(), std::make_pair(0, 26));
}

// The source stops serving the UE a while after the command: 500 ms, and
// 2000 ms for a bandwidth-reduced UE with its repetitions.
class HandoverDisconnect : public Handover, public testing::WithParamInterface<int>
{
};

TEST_P(HandoverDisconnect, SourceStopsAfterTheCommand)
{
    const int br = GetParam(), ms = br ? 2000 : 500;
    uint32_t teid = 0;
    LteUeCtx *src = attached(&teid);
    ASSERT_NE(src, nullptr);
    src->br = (uint8_t)br;
    const int64_t start = enb->wheel.tick;
    LteUeCtx *tgt = command_delivered(*this, src);
    ASSERT_NE(tgt, nullptr);
    ASSERT_EQ(src->ho_phase, HO_PHASE_EXECUTION);
    ASSERT_TRUE(lte_timer_is_active(&src->disconnect_timer));
    const int64_t end = src->disconnect_timer.expiry;
    EXPECT_GE(end - start, ms);
    EXPECT_LE(end - start, ms + 20) << "sent from the timer wheel within a few ticks";
    src->br = 0;
    advance((int)(end - enb->wheel.tick) - 2);
    EXPECT_NE(src->c.state, UE_STATE_DISCONNECTED) << "not before its time";
    advance(3);
    EXPECT_EQ(src->c.state, UE_STATE_DISCONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Br, HandoverDisconnect, testing::Values(0, 1));

TEST_F(Handover, CompletionWithoutSource)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached(&teid);
    ASSERT_NE(src, nullptr);
    LteUeCtx *tgt = command_delivered(*this, src);
    ASSERT_NE(tgt, nullptr);
    const int tid = tgt->c.rrc_trans[0].kind == RRC_TRANS_RECONFIGURATION ? 0 : -1;
    ASSERT_EQ(tid, 0);
    tgt->ho_other_rnti = (uint16_t)(src->c.rnti + 1); // the old context is gone
    uint8_t kstar[32];
    derive_kenb_star(kstar, kKey.data(), kTargetPci, kTargetEarfcn);
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar);
    const int tgt_rnti = tgt->c.rnti;
    capture_log();
    complete(tgt, tid);
    EXPECT_EQ(logged("Cannot find old UE for intra eNB handover"), 1);
    // The target, with no core-network context, is released at once.
    EXPECT_FALSE(exists(tgt_rnti, 1)) << "the target context is removed";
    EXPECT_EQ(counter(CEV_HANDOVER_TARGET_SUCCESS, 1), 0u);
    EXPECT_EQ(counter(CEV_HANDOVER_SOURCE_SUCCESS, 0), 0u);
    EXPECT_EQ(src->ho_state, HO_SOURCE_ONGOING) << "the source waits for its timer";
}

// An E-RAB whose downlink tunnel is gone still moves to the target, which
// says so; the handover completes.
TEST_F(Handover, CompletionWithoutDownlinkTunnel)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached(&teid);
    ASSERT_NE(src, nullptr);
    LteUeCtx *tgt = command_delivered(*this, src);
    ASSERT_NE(tgt, nullptr);
    ASSERT_EQ(tgt->c.rrc_trans[0].kind, RRC_TRANS_RECONFIGURATION);
    Erab *se = ue_find_erab_by_id(&src->c, 5);
    ASSERT_NE(se, nullptr);
    ASSERT_NE(se->tunnel[0], nullptr);
    gtp_u_tunnel_free(enb->net->gtp, static_cast<GtpuTunnel *>(se->tunnel[0]));
    se->tunnel[0] = nullptr;
    uint8_t kstar[32];
    derive_kenb_star(kstar, kKey.data(), kTargetPci, kTargetEarfcn);
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar);
    capture_log();
    complete(tgt, 0);
    EXPECT_EQ(logged("No DL GTP TEID for ERAB 5"), 1);
    EXPECT_EQ(tgt->ho_state, HO_NONE);
    EXPECT_EQ(counter(CEV_HANDOVER_TARGET_SUCCESS, 1), 1u);
    Erab *e = ue_find_erab_by_id(&tgt->c, 5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tunnel[0], nullptr);
    EXPECT_NE(e->drb, nullptr);
}

static void
capture(void *opaque, const char *format, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

TEST_F(Handover, StartRefusalsAndOperatorCommands)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached(&teid);
    ASSERT_NE(src, nullptr);
    // Not a neighbour, not a handover target, no path of the kind asked,
    // another tracking area.
    EXPECT_EQ(enb_start_handover(src, HO_TYPE_AUTO, 7, kTargetEarfcn), -2);
    ncell.handover_target = 0;
    EXPECT_EQ(enb_start_handover(src, HO_TYPE_AUTO, kTargetPci, kTargetEarfcn), -2);
    ncell.handover_target = 1;
    EXPECT_EQ(enb_start_handover(src, HO_TYPE_X2, kTargetPci, kTargetEarfcn), -3);
    ncell.tac = (uint16_t)(cells[0]->cell_common.tac + 1);
    EXPECT_EQ(enb_start_handover(src, HO_TYPE_AUTO, kTargetPci, kTargetEarfcn), 0);
    EXPECT_EQ(src->ho_type, HO_TYPE_S1)
            << "another TAC is not handed over inside the base station";
    enb_handover_cancel(src, HO_CANCEL_OTHER);
    ncell.tac = cells[0]->cell_common.tac;
    EXPECT_EQ(target(), nullptr);
    EXPECT_EQ(src->ho_state, HO_NONE);

    // Console.
    const std::string id = std::to_string(src->c.enb_ue_id);
    static const MonCmd rows[] = {
            {"handover", "RAN_UE_ID pci [arfcn]", "start a handover", mon_cmd_handover, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(rows, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, capture, &out);
    auto con = [&](const std::string &line) {
        out.clear();
        mon_exec(mon, line.c_str());
        return out;
    };
    EXPECT_NE(con("handover").find("Syntax"), std::string::npos);
    EXPECT_EQ(con("handover 999999 2"), "UE context not found\n");
    EXPECT_EQ(con("handover " + id + " 7"), "ARFCN 3350 PCI 7 not found in Neighbour Cell List\n");
    EXPECT_EQ(con("handover " + id + " 0x7 3100"),
              "ARFCN 3100 PCI 7 not found in Neighbour Cell List\n");
    src->security_active = 0;
    EXPECT_EQ(con("handover " + id + " 2 3100"), "UE security not established\n");
    src->security_active = 1;

    // Remote API.
    JSONParseContext *ctx = json_parse_ctx_new(1);
    auto call = [&](const std::string &json) {
        ComRequest r{};
        r.msg = json_parse_string(ctx, json.c_str());
        r.reply = json_new_object();
        r.opaque = enb;
        r.state = COM_STATE_MAIN;
        com_msg_handover(&r, COM_CALL_MAIN);
        std::string err = r.error_text ? r.error_text : "";
        tvk_free(r.error_text);
        json_free(r.msg);
        json_free(r.reply);
        return err;
    };
    EXPECT_EQ(call("{\"ran_ue_id\": 999999, \"pci\": 2}"), "UE context not found");
    // An NB-IoT UE is not handed over (the check comes before any use of
    // the context as an LTE one).
    src->c.type = UE_TYPE_NBIOT;
    EXPECT_EQ(call("{\"ran_ue_id\": " + id + ", \"pci\": 2}"),
              "Handover not supported for NB-IoT UE");
    EXPECT_EQ(con("handover " + id + " 2 3100"), "Handover not supported for NB-IoT UE\n");
    src->c.type = UE_TYPE_LTE;
    EXPECT_EQ(src->ho_state, HO_NONE);
    EXPECT_EQ(call("{\"ran_ue_id\": " + id + ", \"pci\": 2, \"type\": \"warp\"}"),
              "Bad handover type: warp");
    EXPECT_EQ(call("{\"ran_ue_id\": " + id + ", \"pci\": 7, \"dl_earfcn\": 3100}"),
              "ARFCN 3100 PCI 7 not found in Neighbour Cell List");
    EXPECT_EQ(call("{\"ran_ue_id\": " + id + ", \"pci\": 2, \"dl_earfcn\": 3100, \"type\": "
                   "\"x2\"}"),
              "Handover could not be started");
    // S1 towards an NR cell: the NR PCI range, and no such NR neighbour.
    src->c.eutra_caps.sa_nr_r15 = 1;
    EXPECT_EQ(call("{\"ran_ue_id\": " + id + ", \"pci\": 700, \"type\": \"s1\", "
                   "\"ssb_nr_arfcn\": 632628}"),
              "Handover could not be started");
    src->c.eutra_caps.sa_nr_r15 = 0;
    EXPECT_EQ(src->ho_state, HO_NONE);
    EXPECT_EQ(call("{\"enb_ue_id\": " + id + ", \"pci\": 2, \"dl_earfcn\": 3100, \"type\": "
                   "\"intra\"}"),
              "");
    EXPECT_NE(target(), nullptr);
    EXPECT_EQ(src->ho_state, HO_SOURCE_ONGOING);
    // A UE already in handover.
    EXPECT_EQ(call("{\"ran_ue_id\": " + id + ", \"pci\": 2, \"dl_earfcn\": 3100}"),
              "Handover could not be started");
    EXPECT_EQ(con("handover " + id + " 2 3100"), "handover could not be started\n");
    json_parse_ctx_free(ctx);
    mon_destroy(mon);
}

// The PDCP COUNT of a DRB close to wrapping: the UE is handed over to its
// own cell under K_eNB* of its own PCI and EARFCN, keeps its E-RAB and
// tunnel, and the downlink goes on.
TEST_F(Handover, CountWrapKeyRefreshInTheSameCell)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached(&teid);
    ASSERT_NE(src, nullptr);
    send_dl(teid, 0x41, src, 1);
    Erab *se = ue_find_erab_by_id(&src->c, 5);
    ASSERT_NE(se, nullptr);
    capture_log();
    ue_pdcp_count_wrap_cb(&src->c, se->drb, &src->c.rbs);
    EXPECT_EQ(logged("KeNB key refresh procedure for DRB1"), 1);
    EXPECT_EQ(src->ho_state, HO_SOURCE_ONGOING);
    LteUeCtx *tgt = nullptr;
    UECommon *u;
    list_for_each_entry(u, &cells[0]->cell_common.ue_list, link)
    {
        if (u != &src->c)
            tgt = lte_ue(u);
    }
    ASSERT_NE(tgt, nullptr);
    EXPECT_EQ(tgt->ho_state, HO_TARGET_WAITING);
    uint8_t kstar[32];
    derive_kenb_star(kstar, kKey.data(), 1, 3350);
    EXPECT_EQ(Bytes(tgt->k_enb, tgt->k_enb + 32), Bytes(kstar, kstar + 32));
    if (rrc_test::have_python()) {
        EXPECT_EQ(Bytes(kstar, kstar + 32), py_kenb_star(kKey, 1, 3350));
    }

    auto texts = ue_texts(src);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("mobilityControlInfo { targetPhysCellId 1, t304 ms500"),
              std::string::npos)
            << "same carrier: no carrierFreq, no carrierBandwidth: " << texts[0];
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar);
    complete(tgt, transaction_id(texts[0]));
    EXPECT_EQ(tgt->ho_state, HO_NONE);
    EXPECT_EQ(counter(CEV_HANDOVER_TARGET_SUCCESS, 0), 1u);
    Erab *e = ue_find_erab_by_id(&tgt->c, 5);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->tunnel[0], nullptr);
    EXPECT_EQ(static_cast<GtpuTunnel *>(e->tunnel[0])->teid, teid);
    send_dl(teid, 0x42, tgt, 2);
    ASSERT_EQ(ue_drb_up.sdus.size(), 2u);
    EXPECT_EQ(ue_drb_up.sdus[1], ip_packet(0x42, 200));
}

// Shared by the intra-cell cases: the target context in cell 0 besides the
// source.
static LteUeCtx *
same_cell_target(LteCell *cell, LteUeCtx *src)
{
    UECommon *u;
    list_for_each_entry(u, &cell->cell_common.ue_list, link)
    {
        if (u != &src->c && lte_ue(u)->ho_state == HO_TARGET_WAITING)
            return lte_ue(u);
    }
    return nullptr;
}

// The TTI-bundling handover switches bundling on in the new context and
// signals it; the key refresh of a COUNT wrap keeps a UE's bundling, and
// leaves it off for a UE without.
enum BundlingTrigger {
    BUNDLING_HANDOVER,
    KEY_REFRESH_BUNDLED,
    KEY_REFRESH_UNBUNDLED,
};

class HandoverBundling : public Handover, public testing::WithParamInterface<BundlingTrigger>
{
};

TEST_P(HandoverBundling, NewContextBundlesAsTheTriggerWants)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached(&teid);
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(src->ttib, 0);
    const bool want = GetParam() != KEY_REFRESH_UNBUNDLED;
    if (GetParam() == BUNDLING_HANDOVER) {
        ASSERT_EQ(intra_enb_handover(src, cells[0], 1), 0);
    } else {
        // A UE whose uplink runs bundled (as left by an earlier bundling
        // handover).
        src->ttib = GetParam() == KEY_REFRESH_BUNDLED ? 1 : 0;
        Erab *se = ue_find_erab_by_id(&src->c, 5);
        ASSERT_NE(se, nullptr);
        ue_pdcp_count_wrap_cb(&src->c, se->drb, &src->c.rbs);
    }
    LteUeCtx *tgt = same_cell_target(cells[0], src);
    ASSERT_NE(tgt, nullptr);
    EXPECT_EQ(tgt->ttib, want ? 1 : 0);
    auto texts = ue_texts(src);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("mobilityControlInfo { targetPhysCellId 1,"), std::string::npos)
            << texts[0];
    EXPECT_EQ(texts[0].find("ttiBundling TRUE") != std::string::npos, want) << texts[0];
}

INSTANTIATE_TEST_SUITE_P(Trigger, HandoverBundling,
                         testing::Values(BUNDLING_HANDOVER, KEY_REFRESH_BUNDLED,
                                         KEY_REFRESH_UNBUNDLED));

// E-RAB Setup with no DRB identity left: an intra-cell handover, then the
// request is replayed on the new context and answered there.
TEST_F(Handover, DrbIdentitiesExhaustedHandOverAndReplay)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached(&teid);
    ASSERT_NE(src, nullptr);
    src->c.rbs.drb_mask = 0xFFFFFFFFu; // no identity left
    capture_log();
    const Bytes nas = {0x27, 0x5E, 0x6F};
    ASSERT_TRUE(mme_send(erab_setup(src, 6, kSgwTeid2, nas), false));
    EXPECT_EQ(logged("no more unused DRB id left, trigger an intra cell HO or release connection"),
              1);
    EXPECT_EQ(pending(), 0u) << "not answered before the handover";
    LteUeCtx *tgt = same_cell_target(cells[0], src);
    ASSERT_NE(tgt, nullptr);
    auto texts = ue_texts(src);
    ASSERT_EQ(texts.size(), 1u);
    uint8_t kstar[32];
    derive_kenb_star(kstar, kKey.data(), 1, 3350);
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar);
    complete(tgt, transaction_id(texts[0]));
    EXPECT_EQ(tgt->ho_state, HO_NONE);
    // The replayed request: the new DRB in a reconfiguration of the new
    // context, the answer after its completion.
    texts = ue_texts(tgt);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("drb-ToAddModList { { eps-BearerIdentity 6"), std::string::npos)
            << texts[0];
    complete(tgt, transaction_id(texts[0]));
    Pdu r = next();
    EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(r.code(), kErabSetup);
    EXPECT_EQ(r.enb_ue_id(), tgt->c.enb_ue_id);
    EXPECT_NE(ue_find_erab_by_id(&tgt->c, 6), nullptr);
}
