// An in-process standalone NR cell with DRB templates of 5QI 9 (AM, 18-bit
// SNs), 7 (AM, 12-bit SNs, ROHC, short extended discard timer) and 1 (UM,
// 12-bit SNs), and NR UEs of the 5G core brought through RRCSetup, with
// their PDU sessions and QoS flows and the DL-DCCH messages queued on SRB1.
#pragma once

#include "../nr_cell/nr_cell_fixture.h"

#include "common/log.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_rrc_setup.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/mac_pdu.h"
#include "l2/rb.h"
#include "l2/rlc.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace nr_reconf_test
{

inline const std::string drb7 =
        "{qci: 7, pdcp_config: {discardTimer: 100, pdcp_SN_SizeUL: 12, pdcp_SN_SizeDL: 12,"
        " statusReportRequired: false, outOfOrderDelivery: true, discardTimerExt_r16: '2',"
        " headerCompression: {maxCID: 15, profile0x0001: true, profile0x0002: true,"
        " profile0x0004: false}},"
        " rlc_config: {ul_am: {sn_FieldLength: 12, t_PollRetransmit: 45, pollPDU: 16,"
        " pollByte: 25, maxRetxThreshold: 8}, dl_am: {sn_FieldLength: 12, t_Reassembly: 40,"
        " t_StatusProhibit: 20}}, logical_channel_config: {priority: 7,"
        " prioritisedBitRate: 16, bucketSizeDuration: 50, logicalChannelGroup: 2,"
        " logicalChannelSR_Mask: true}}";

inline const std::string drb1 =
        "{qci: 1, pdcp_config: {discardTimer: 100, pdcp_SN_SizeUL: 12, pdcp_SN_SizeDL: 12,"
        " statusReportRequired: false, outOfOrderDelivery: false},"
        " rlc_config: {ul_um: {sn_FieldLength: 12}, dl_um: {sn_FieldLength: 12, t_Reassembly: 50}},"
        " logical_channel_config: {priority: 6, prioritisedBitRate: 64, bucketSizeDuration: 100,"
        " logicalChannelGroup: 1}}";

// A standalone TDD cell with the three templates and @p extra keys.
inline std::string
cell(const std::string &extra = "")
{
    std::string keys = nr_cell_test::nr_cell_keys;
    const std::string one = "drb_config: [" + nr_cell_test::nr_test_drb9 + "]";
    keys.replace(keys.find(one), one.size(),
                 "drb_config: [" + nr_cell_test::nr_test_drb9 + ", " + drb7 + ", " + drb1 + "]");
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

inline bool
have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0;
}

class NrBearerTest : public nr_cell_test::NrCellEnb
{
  protected:
    void SetUp() override
    {
        log = lte_log_new(0);
        log_file = open_memstream(&log_buf, &log_size);
        log->file = log_file;
    }
    void TearDown() override
    {
        for (NrUeCtx *u : ues)
            nr_ue_free(u);
        NrCellEnb::TearDown();
        log->file = nullptr;
        fclose(log_file);
        free(log_buf);
        lte_log_free(log);
    }
    NrCell *cell0()
    {
        return nr_cell(0);
    }
    // A UE of the 5G core past RRCSetup (SRB1 created, SRB0 drained),
    // connected.
    NrUeCtx *setup_ue()
    {
        NrUeCtx *u = nr_ue_alloc1(cell0(), -1, nullptr, 0, 0);
        EXPECT_NE(u, nullptr);
        if (!u)
            return nullptr;
        ues.push_back(u);
        u->c.log = log;
        enb_set_ue_state(&u->c, UE_STATE_RECV_MSG3);
        EXPECT_EQ(nr_ue_allocate_periodic_csi(u), 0);
        enb_send_rrc_setup_nr(u);
        uint8_t b[4096];
        while (rbs_ccch_pop(&u->c.rbs, b, (int)sizeof(b)) > 0) {
        }
        ue_rrc_transaction_free(&u->c, &u->c.rrc_trans[0]);
        u->c.rrc_trans[0].kind = 0;
        enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
        u->c.cn_5gc = 1;
        return u;
    }
    // Session @p id in state set-up with admitted flows of QFI 1, 2, ...
    // and the given 5QIs; the first is the default flow.
    PduSession *session(NrUeCtx *u, int id, const std::vector<int> &five_qis)
    {
        PduSession *s = enb_pdu_session_alloc(&u->c, id);
        EXPECT_NE(s, nullptr);
        s->state = PDU_SESSION_STATE_SETUP;
        for (size_t i = 0; i < five_qis.size(); i++) {
            QosFlow *f = enb_qos_flow_alloc(s, (int)i + 1);
            EXPECT_NE(f, nullptr);
            f->five_qi = (uint8_t)five_qis[i];
            f->state = QOS_FLOW_STATE_ADMITTED;
        }
        s->first_qfi = 1;
        return s;
    }
    // The DL-DCCH messages queued on SRB1: each RLC AMD PDU of a whole SDU
    // (2-byte header with SI 00, 12-bit SN) holds one PDCP PDU of SRB1
    // (2-byte header, MAC-I of 4 bytes behind).
    std::vector<std::vector<uint8_t>> srb1_msgs(NrUeCtx *u)
    {
        std::vector<std::vector<uint8_t>> out;
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        EXPECT_NE(rb, nullptr);
        if (!rb)
            return out;
        uint8_t buf[10000];
        for (int k = 0; k < 16; k++) {
            const uint32_t bit = rb->lc_index < 32 ? 1u << (31 - rb->lc_index) : 0;
            if (!(u->c.rbs.lc_has_data & bit))
                break;
            int nd = 0, poll = 0;
            const int n = rlc_get_pdu(rb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
            if (n <= 8)
                break;
            EXPECT_EQ(buf[0] & 0xb0, 0x80) << "AMD PDU of a whole SDU";
            out.emplace_back(buf + 4, buf + n - 4);
        }
        return out;
    }
    int logged(const char *text)
    {
        fflush(log_file);
        int n = 0;
        for (const char *p = log_buf; p && (p = strstr(p, text)); p++)
            n++;
        return n;
    }
    std::vector<NrUeCtx *> ues;
    LogCtx *log = nullptr;
    FILE *log_file = nullptr;
    char *log_buf = nullptr;
    size_t log_size = 0;
};

} // namespace nr_reconf_test
