// A base station with two LTE cells (periodic resource pools, PLMN 00101,
// one MME association set up) and a UE played at the RRC level: UL-CCCH
// SDUs into the base station, the DL-CCCH answers read from SRB0, and a
// UE-side bearer set whose SRB1/SRB2 exchange RLC PDUs with the base
// station's (PDCP MAC-I and ciphering are real). Every DL-CCCH and DL-DCCH
// PDU the base station sends is kept for the tshark check.
#pragma once

#include "../lte_cell/ue_fixture.h"
#include "../../l2/security/vectors.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/hook/hook_host.h"
#include "common/rnd.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc.h"
#include "l2/mac_pdu.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "l2/rlc.h"
#include "network/network.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace rrc_test
{

using Bytes = std::vector<uint8_t>;

/// Unaligned-PER encoding of a value written in value notation.
inline Bytes
encode_text(const ASN1Type *type, const std::string &text)
{
    void *v = nullptr;
    ASN1Error err{};
    if (asn1_gser_decode(&v, type, text.c_str(), text.size(), &err) < 0) {
        ADD_FAILURE() << "value notation: " << err.message << " line " << err.line;
        return {};
    }
    uint8_t *out = nullptr;
    const int64_t n = asn1_uper_encode2(&out, type, v, &err);
    asn1_free_value(type, v);
    if (n < 0) {
        ADD_FAILURE() << "encode: " << err.message;
        return {};
    }
    Bytes b(out, out + n);
    asn1_free(out);
    return b;
}

/// The value-notation text of a PDU ("" when it does not decode).
inline std::string
decode_text(const ASN1Type *type, const Bytes &pdu)
{
    void *v = nullptr;
    if (asn1_uper_decode(&v, type, pdu.data(), pdu.size(), nullptr) < 0)
        return "";
    char *t = nullptr;
    std::string s;
    if (asn1_gser_encode_default(&t, type, v) >= 0)
        s = t;
    asn1_free(t);
    asn1_free_value(type, v);
    return s;
}

/// Value-notation text on one line: every run of white space becomes one
/// space.
inline std::string
flat(const std::string &t)
{
    std::string s;
    bool space = false;
    for (char c : t) {
        if (c == ' ' || c == '\n' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !s.empty())
            s += ' ';
        space = false;
        s += c;
    }
    return s;
}

/// Hex of a byte string (for value-notation octet and bit strings).
inline std::string
hex(const Bytes &b)
{
    std::string s;
    char t[3];
    for (uint8_t x : b) {
        snprintf(t, sizeof t, "%02X", x);
        s += t;
    }
    return s;
}

/// A UL-CCCH RRCConnectionRequest (EPC) with a random value or an S-TMSI.
inline std::string
conn_request_text(int cause, bool s_tmsi = false, uint8_t mmec = 0, uint32_t m_tmsi = 0)
{
    char id[96];
    if (s_tmsi)
        snprintf(id, sizeof id, "s-TMSI: { mmec '%02X'H, m-TMSI '%08X'H }", mmec, m_tmsi);
    else
        snprintf(id, sizeof id, "randomValue: '0123456789'H");
    static const char *const causes[] = {"emergency", "highPriorityAccess", "mt-Access",
                                         "mo-Signalling", "mo-Data", "delayTolerantAccess-v1020",
                                         "mo-VoiceCall-v1280", "spare1"};
    return std::string("{ message c1: rrcConnectionRequest: { criticalExtensions "
                       "rrcConnectionRequest-r8: { ue-Identity ") +
           id + ", establishmentCause " + causes[cause] + ", spare '0'B } } }";
}

/// The same towards the 5G core.
inline std::string
conn_request_5gc_text(int cause, bool part1 = false, uint64_t part1_value = 0)
{
    char id[96];
    if (part1)
        snprintf(id, sizeof id, "ng-5G-S-TMSI-Part1: '%010llX'H",
                 (unsigned long long)part1_value);
    else
        snprintf(id, sizeof id, "randomValue: '0123456789'H");
    static const char *const causes[] = {"emergency", "highPriorityAccess", "mt-Access",
                                         "mo-Signalling", "mo-Data", "mo-VoiceCall",
                                         "spare2", "spare1"};
    return std::string("{ message c1: rrcConnectionRequest: { criticalExtensions "
                       "rrcConnectionRequest-r15: { ue-Identity-r15 ") +
           id + ", establishmentCause-r15 " + causes[cause] + ", spare '0'B } } }";
}

/* ---- Independent security computations (python hmac, the openssl program) ---- */

inline std::string
run(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

inline bool
have_python()
{
    return run("/usr/bin/python3 -c 'import hmac, hashlib; print(1)' 2>/dev/null") == "1" &&
           !run("command -v openssl").empty();
}

// The 3GPP KDF (TS 33.220 B.2) written in python: HMAC-SHA-256(key, FC || P0 || L0 ...).
inline Bytes
py_kdf(const Bytes &key, int fc, const std::vector<Bytes> &params)
{
    char fcs[8];
    snprintf(fcs, sizeof fcs, "%02x", fc);
    std::string hexs = fcs;
    for (const Bytes &p : params) {
        hexs += hex(p);
        char l[8];
        snprintf(l, sizeof l, "%04X", (unsigned)p.size());
        hexs += l;
    }
    const std::string cmd = "/usr/bin/python3 -c \"import hmac, hashlib, binascii; print(hmac.new("
                            "binascii.unhexlify('" +
                            hex(key) + "'), binascii.unhexlify('" + hexs +
                            "'), hashlib.sha256).hexdigest())\"";
    return sec_test::hex(run(cmd));
}

// 128-EIA2 MAC-I (TS 33.401 B.2.3): OpenSSL's AES-CMAC (the openssl
// program) over COUNT, BEARER, DIRECTION, 26 zero bits and the message.
inline uint32_t
eia2(const Bytes &key, uint32_t count, int bearer, int dir, const Bytes &msg)
{
    Bytes m = {(uint8_t)(count >> 24), (uint8_t)(count >> 16), (uint8_t)(count >> 8),
               (uint8_t)count, (uint8_t)(bearer << 3 | dir << 2), 0, 0, 0};
    m.insert(m.end(), msg.begin(), msg.end());
    const std::string cmd = "/usr/bin/python3 -c \"import sys, binascii; "
                            "sys.stdout.buffer.write(binascii.unhexlify('" +
                            hex(m) + "'))\" | openssl mac -cipher AES-128-CBC -macopt hexkey:" +
                            hex(key) + " CMAC 2>/dev/null";
    const Bytes mac = sec_test::hex(run(cmd));
    EXPECT_EQ(mac.size(), 16u);
    if (mac.size() < 4)
        return 0;
    return (uint32_t)mac[0] << 24 | (uint32_t)mac[1] << 16 | (uint32_t)mac[2] << 8 | mac[3];
}

/// What the UE side's bearers hand up. With LTE PDCP on the SRBs the
/// one-byte header sits in front of each SDU and the 4-byte MAC-I behind it
/// (deciphered when the UE's security is active): pdus keeps them whole.
struct UeUpper {
    std::vector<Bytes> sdus;
    std::vector<Bytes> pdus;
    static void deliver(void *o, PacketBuf *first)
    {
        UeUpper *u = static_cast<UeUpper *>(o);
        for (PacketBuf *p = first; p; p = pdcp_sdu_next(p)) {
            u->sdus.emplace_back(p->data, p->data + p->len);
            u->pdus.emplace_back(p->data - 1, p->data + p->len + 4);
        }
        pdcp_sdu_list_free(first);
    }
};

/// A UL-DCCH RRCConnectionSetupComplete (EPC, PLMN entry 1).
inline std::string
setup_complete_epc_text(int tid)
{
    return "{ message c1: rrcConnectionSetupComplete: { rrc-TransactionIdentifier " +
           std::to_string(tid) +
           ", criticalExtensions c1: rrcConnectionSetupComplete-r8: { selectedPLMN-Identity 1, "
           "dedicatedInfoNAS '0741720BF600F110'H } } }";
}

/// The DL-CCCH and DL-DCCH PDUs seen at the RRC hook point (channels 3, 5).
struct DlRecord {
    std::vector<Bytes> ccch, dcch;
    std::vector<int> order; ///< 3 or 5 per PDU, in sending order
    std::vector<Bytes> all;
    // A replacement the test wants the plug-in to give, by channel.
    Bytes replace_dcch;
    static int modify(TvkHookCtx *ctx, TvkHookPoint *p)
    {
        DlRecord *r = static_cast<DlRecord *>(ctx->host_opaque);
        const int ch = p->info[4];
        Bytes b(p->data, p->data + p->data_len);
        if (ch == RRC_HOOK_DL_CCCH)
            r->ccch.push_back(b);
        if (ch == RRC_HOOK_DL_DCCH)
            r->dcch.push_back(b);
        if (ch == RRC_HOOK_DL_CCCH || ch == RRC_HOOK_DL_DCCH) {
            r->order.push_back(ch);
            r->all.push_back(b);
        }
        if (ch == RRC_HOOK_DL_DCCH && !r->replace_dcch.empty()) {
            const int n = (int)r->replace_dcch.size();
            if (p->copy(p, n) == 0) {
                memcpy(p->data, r->replace_dcch.data(), (size_t)n);
            } else {
                // Refused by the copy function: a plug-in that breaks the
                // rules hands its own buffer anyway.
                p->data = r->replace_dcch.data();
                p->data_len = n;
            }
        }
        return 0;
    }
};

struct RrcUeHarness : norvex_test::UeRegistryFixture {
    std::vector<uint8_t> sr_map, cqi_map, srs_map;
    std::vector<int32_t> srs_offsets;
    PlmnEntry plmn_entry[2] = {};
    EnbNetwork *net = nullptr;
    CnNode *mme = nullptr;
    TvkHookCtx *hook = nullptr;
    DlRecord rec;

    void SetUp() override
    {
        UeRegistryFixture::SetUp();
        enb->rnd = rnd_init(4321);
        int i = 0;
        for (LteCell *c : cells) {
            for (ListHead &h : c->uci_lists)
                init_list_head(&h);
            c->ueo.forced_sr_offset = -1;
            c->ueo.forced_meas_gap_offset = -1;
            c->meas.forced_gap_offset = LTE_MEAS_ABSENT;
            c->mac.drx.forced_start_offset = -1;
            c->ueo.rrc_cnx_reject_wait_time = 5;
            for (int32_t &t : c->ueo.rrc_procedure_filter.ttl)
                t = -1;
            CellCommon *cc = &c->cell_common;
            memcpy(plmn_entry[i].plmn, "\x00\xf1\x10", 3); // 001 01
            cc->plmn_list = &plmn_entry[i];
            cc->plmn_count = 1;
            cc->cell_identity = 0x1A2D001u + (uint32_t)i;
            cc->dl_earfcn = 3350 + 100 * i;
            c->dl_mod_cfg.n_id_cell = (uint16_t)(1 + i);
            cc->cipher_algo_count = 2;
            cc->cipher_algo_pref[0] = 2;
            cc->cipher_algo_pref[1] = 1;
            cc->integ_algo_count = 2;
            cc->integ_algo_pref[0] = 2;
            cc->integ_algo_pref[1] = 1;
            i++;
        }
        pools(cells[0]);
        enb->lte_cells = cells;
        enb->lte_cell_count = 2;
        net = static_cast<EnbNetwork *>(calloc(1, sizeof(EnbNetwork)));
        init_list_head(&net->cn_list);
        net->rnd = rnd_init(99);
        enb->net = net;
        mme = add_cn(CN_TYPE_MME, 0x01, 0x8001);
        hook = tvk_hook_ctx_new(&rec);
        hook->modify = DlRecord::modify;
        enb->data_hook = hook;
    }

    void TearDown() override
    {
        free_all_ues();
        for (LteCell *c : cells) {
            lte_cell_res_end(c);
            c->cell_common.plmn_list = nullptr;
            c->cell_common.plmn_count = 0;
        }
        if (ue_set_ready)
            rbs_free(&ue_rbs);
        enb->data_hook = nullptr;
        tvk_hook_ctx_free(hook);
        enb->lte_cells = nullptr;
        enb->lte_cell_count = 0;
        CnNode *n, *t;
        list_for_each_entry_safe(n, t, &net->cn_list, link)
        {
            list_del(&n->link);
            cn_served_clear(&n->served);
            free(n);
        }
        rnd_end(net->rnd);
        free(net);
        enb->net = nullptr;
        rnd_end(enb->rnd);
        enb->rnd = nullptr;
        UeRegistryFixture::TearDown();
    }

    /// A set-up core-network association serving PLMN 00101 (MME: code
    /// @p code, group @p group).
    CnNode *add_cn(int type, uint8_t code, uint16_t group)
    {
        CnNode *n = static_cast<CnNode *>(calloc(1, sizeof(CnNode)));
        n->type = (CnType)type;
        n->net = net;
        n->setup_done = 1;
        n->relative_capacity = 10;
        n->out_streams = 4;
        n->next_stream = 1;
        CnServed *s = &n->served;
        s->plmns = static_cast<uint8_t(*)[3]>(tvk_malloc(3));
        memcpy(s->plmns[0], "\x00\xf1\x10", 3);
        s->plmn_count = 1;
        s->codes = static_cast<uint8_t *>(tvk_malloc(1));
        s->codes[0] = code;
        s->code_count = 1;
        s->group_ids = static_cast<uint16_t *>(tvk_malloc(2));
        s->group_ids[0] = group;
        s->group_count = 1;
        list_add_tail(&n->link, &net->cn_list);
        return n;
    }

    /// SR, CQI and SRS pools of the cell (as the resource tests use).
    void pools(LteCell *c)
    {
        c->sr_period = 20;
        c->n1_pucch_sr_count = 4;
        c->sr_start = 4;
        sr_map.assign(80, 0);
        c->sr_map = sr_map.data();
        c->sr_map_size = (int)sr_map.size();
        c->cqi_period = 40;
        c->scell_cqi_lcm_period = 40;
        c->csi.cqi_index_base = cqi_period_to_index_base(40, 0);
        c->cqi_resource_count = 12;
        cqi_map.assign(40 * 12, 0);
        c->cqi_map = cqi_map.data();
        c->cqi_map_size = (int)cqi_map.size();
        c->n2_per_rb = 12;
        c->delta_pucch_shift = 1;
        c->srs_present = true;
        c->srs_period = 10;
        srs_offsets = {2, 7};
        c->srs_offsets = srs_offsets.data();
        c->srs_offset_count = 2;
        c->srs_freq_count = 2;
        c->srs_unit_width = 4;
        c->srs_total = 8;
        srs_map.assign(8, 0);
        c->srs_map = srs_map.data();
        c->srs_cyclic_shift = -1;
        c->csi.initial_cqi = 5;
    }

    /// A context waiting for Msg3 in cell @p cell.
    LteUeCtx *msg3_ue(int cell = 0)
    {
        LteUeCtx *ue = ue_alloc(cells[cell], -1);
        EXPECT_NE(ue, nullptr);
        enb_set_ue_state(&ue->c, UE_STATE_RECV_MSG3);
        return ue;
    }

    /// The UL-CCCH SDU, as the MAC hands it up.
    void send_ccch(LteUeCtx *ue, const Bytes &sdu)
    {
        enb_rrc_ccch_cb(&ue->c, sdu.data(), (int)sdu.size());
    }

    /// The DL-CCCH messages queued on SRB0.
    std::vector<Bytes> read_srb0(LteUeCtx *ue)
    {
        std::vector<Bytes> out;
        uint8_t buf[9000];
        int n;
        while ((n = rbs_ccch_pop(&ue->c.rbs, buf, (int)sizeof(buf))) >= 0)
            out.emplace_back(buf, buf + n);
        return out;
    }

    /* ---- The UE side ---- */

    Rbs ue_rbs{};
    bool ue_set_ready = false;
    UeUpper ue_up;

    /// Creates the UE side's SRB1 as the UE does from the DL-CCCH message
    /// (its radioResourceConfigDedicated), with the default configuration;
    /// @p nr_pdcp for a UE of the 5G core.
    void ue_create_srb1(bool nr_pdcp = false)
    {
        if (!ue_set_ready) {
            RbsInit in{};
            in.rat = MAC_RAT_LTE;
            in.is_ue = 1;
            in.clock = &enb->wheel;
            rbs_init(&ue_rbs, &in);
            ue_set_ready = true;
        }
        LteRrc_SRB_ToAddMod srb;
        memset(&srb, 0, sizeof(srb));
        srb.srb_Identity = 1;
        srb.rlc_Config_present = 1;
        srb.rlc_Config.choice = 1;
        srb.logicalChannelConfig_present = 1;
        srb.logicalChannelConfig.choice = 1;
        RbParams p{};
        ASSERT_EQ(fill_rbp_from_srb_add(&p, &srb, nullptr, nr_pdcp, nullptr), 0);
        p.deliver = UeUpper::deliver;
        p.deliver_opaque = &ue_up;
        ASSERT_NE(rb_alloc(&ue_rbs, &p), nullptr);
    }

    /// Moves the RLC PDUs of every bearer of @p from to @p to.
    static int pump_once(Rbs *from, Rbs *to)
    {
        uint8_t buf[10000];
        int moved = 0;
        for (Rb *rb = from->rb_list; rb; rb = rb->next) {
            if (!rb->rlc.entity || rb->lcid == 0)
                continue;
            for (int k = 0; k < 64; k++) {
                const uint32_t bit = rb->lc_index < 32 ? 1u << (31 - rb->lc_index) : 0;
                if (!((from->lc_has_data | from->lc_status) & bit))
                    break;
                int nd = 0, poll = 0;
                const int n = rlc_get_pdu(rb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
                if (n < 0)
                    break;
                int act = 0;
                rbs_rx_pdu(to, rb->lcid, buf, n, &act);
                moved++;
            }
        }
        if (moved)
            rbs_rx_batch_end(to);
        return moved;
    }

    /// Whether @p ue is still a context of one of the cells (the removal
    /// timer may have freed it); the pointer is only compared.
    bool alive(const LteUeCtx *ue)
    {
        for (LteCell *cell : cells) {
            UECommon *u;
            list_for_each_entry(u, &cell->cell_common.ue_list, link)
            {
                if (u == &ue->c)
                    return true;
            }
        }
        return false;
    }

    /// Runs both directions for @p ms milliseconds of the base station's
    /// clock, or until the context is freed.
    void pump(LteUeCtx *ue, int ms = 5)
    {
        for (int t = 0; t < ms && alive(ue); t++) {
            pump_once(&ue->c.rbs, &ue_rbs);
            pump_once(&ue_rbs, &ue->c.rbs);
            enb->tti++;
            lte_timer_wheel_run(&enb->wheel, enb->tti + 1);
        }
    }

    /// The DL-DCCH SDUs the UE received.
    std::vector<Bytes> ue_read_dcch(LteUeCtx *ue)
    {
        pump(ue);
        std::vector<Bytes> out = ue_up.sdus;
        ue_up.sdus.clear();
        return out;
    }

    /// Sends one UL-DCCH SDU on the UE's SRB1 and carries it across;
    /// @p unciphered: integrity protection only (the SecurityModeComplete).
    void ue_send_dcch(LteUeCtx *ue, const Bytes &sdu, bool unciphered = false)
    {
        ASSERT_TRUE(alive(ue));
        Rb *rb = rbs_find_rb(&ue_rbs, RB_TYPE_SRB, 1);
        ASSERT_NE(rb, nullptr);
        ASSERT_EQ(rb_send_sdu(rb, pdcp_packet_new(sdu.data(), (int)sdu.size()), unciphered, -1),
                  1);
        pump(ue, 3);
    }

    /// Sends one UL-DCCH SDU on the UE's SRB1 and hands it to the base
    /// station, without running the downlink (what the base station answers
    /// stays queued).
    void ue_send_dcch_up(LteUeCtx *ue, const Bytes &sdu, bool unciphered = false)
    {
        ASSERT_TRUE(alive(ue));
        Rb *rb = rbs_find_rb(&ue_rbs, RB_TYPE_SRB, 1);
        ASSERT_NE(rb, nullptr);
        ASSERT_EQ(rb_send_sdu(rb, pdcp_packet_new(sdu.data(), (int)sdu.size()), unciphered, -1),
                  1);
        pump_once(&ue_rbs, &ue->c.rbs);
    }

    /// A connected UE of cell 0 with SRB1 on both sides, its setup complete
    /// taken (the MME chosen, no Initial UE Message sender installed), the
    /// UE side's received messages and the recorded PDUs cleared.
    LteUeCtx *connected_ue()
    {
        LteUeCtx *ue = msg3_ue();
        send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(3)));
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        if (ue_set_ready) {
            rbs_free(&ue_rbs);
            ue_set_ready = false;
        }
        ue_create_srb1();
        ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message, setup_complete_epc_text(0)));
        EXPECT_EQ(ue->cn_node, mme);
        ue_read_dcch(ue);
        ue_up.pdus.clear();
        rec = DlRecord();
        return ue;
    }

    /// Advances the base station's clock by @p ms (timers fire).
    void advance(int ms)
    {
        for (int t = 0; t < ms; t++) {
            enb->tti++;
            lte_timer_wheel_run(&enb->wheel, enb->tti + 1);
        }
    }

    /// Whether the UE of @p rnti still exists in cell @p cell.
    bool exists(int rnti, int cell = 0)
    {
        return cell_find_ue_by_rnti(&cells[cell]->cell_common, rnti) != nullptr;
    }

    uint32_t counter(int ev, int cell = 0)
    {
        return cevent_get(&cells[cell]->cell_common.counters, ev);
    }

    /// Runs tshark's lte_rrc dissector over @p pdus, exported as DLT 147
    /// (DL-CCCH) or 148 (DL-DCCH) frames; returns one line per frame with
    /// the fields asked for, separated by '|'. Empty when tshark is missing.
    static std::vector<std::string> tshark(const std::vector<Bytes> &pdus,
                                           const std::vector<int> &channels,
                                           const std::vector<std::string> &fields)
    {
        const std::string path = testing::TempDir() + "rrc_" + std::to_string(getpid()) + ".pcap";
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            return {};
        // pcap header with DLT_USER0 (147); each frame names its own channel
        // through the DLT below.
        auto w32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
        auto w16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
        w32(0xa1b2c3d4);
        w16(2);
        w16(4);
        w32(0);
        w32(0);
        w32(65535);
        w32(252); // LINKTYPE_WIRESHARK_UPPER_PDU: each frame names its dissector
        for (size_t i = 0; i < pdus.size(); i++) {
            const std::string proto = channels[i] == RRC_HOOK_DL_CCCH ? "lte_rrc.dl_ccch"
                                                                      : "lte_rrc.dl_dcch";
            std::vector<uint8_t> frame;
            auto tag = [&](uint16_t t, const void *v, uint16_t l) {
                frame.push_back((uint8_t)(t >> 8));
                frame.push_back((uint8_t)t);
                frame.push_back((uint8_t)(l >> 8));
                frame.push_back((uint8_t)l);
                const uint8_t *b = static_cast<const uint8_t *>(v);
                frame.insert(frame.end(), b, b + l);
            };
            tag(12, proto.data(), (uint16_t)proto.size()); // EXP_PDU_TAG_DISSECTOR_NAME
            tag(0, nullptr, 0);
            frame.insert(frame.end(), pdus[i].begin(), pdus[i].end());
            w32((uint32_t)i);
            w32(0);
            w32((uint32_t)frame.size());
            w32((uint32_t)frame.size());
            fwrite(frame.data(), 1, frame.size(), f);
        }
        fclose(f);
        std::string cmd = "tshark -r " + path + " -T fields -E separator='|' -E occurrence=a" +
                          " -E aggregator=','";
        for (const std::string &fl : fields)
            cmd += " -e " + fl;
        cmd += " 2>/dev/null";
        std::vector<std::string> rows;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char line[65536];
            while (fgets(line, sizeof line, p)) {
                std::string s(line);
                if (!s.empty() && s.back() == '\n')
                    s.pop_back();
                rows.push_back(s);
            }
            pclose(p);
        }
        unlink(path.c_str());
        return rows;
    }
};

} // namespace rrc_test
