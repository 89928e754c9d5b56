// The first LTE attach with user data, end to end: the RRC-level test UE
// (real MAC-I and ciphering), the test MME over SCTP and a test S-GW UDP
// socket on loopback. RRCConnectionSetupComplete, Initial UE Message,
// Initial Context Setup with one QCI 9 E-RAB, SecurityModeCommand and its
// complete, the capability transfer, the first RRCConnectionReconfiguration
// (SRB2, the DRB of the cell's template, the NAS PDU) and its complete, the
// Initial Context Setup Response with our GTP-U endpoint; a G-PDU of the
// S-GW reaches the UE's DRB, an uplink SDU of the UE reaches the S-GW with
// its TEID and the TOS of the QCI's DSCP (read with IP_RECVTOS); then E-RAB
// Setup, E-RAB Release and UE Context Release (TS 36.413 8.2, 8.3; TS 36.331
// 5.3.3 to 5.3.5; TS 29.281 for the G-PDU). tshark reads one capture of the
// S1AP and GTP-U PDUs: the response's TEID and address, the G-PDUs' TEIDs.
#include "s1_test_mme.h"

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/tunnel_cb.h"
#include "libcutils/alloc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace s1_test;
using rrc_test::Bytes;

namespace
{

// S1AP procedure codes and IE identities (TS 36.413 9.3.6, 9.3.7).
constexpr int kErabSetup = 5, kErabRelease = 7, kInitialContextSetup = 9, kInitialUeMessage = 12,
              kUeCapabilityInfoIndication = 22, kUeContextRelease = 23;
constexpr int kIeErabSetupListCtxtSURes = 51, kIeSetupListBearerSURes = 28,
              kIeReleaseListBearerRelComp = 69;

// K_eNB of the test (32 arbitrary bytes).
const Bytes kKey = {0x2b, 0xd6, 0x45, 0x9f, 0x82, 0xc5, 0xb3, 0x00, 0x95, 0x2c, 0x49,
                    0x10, 0x48, 0x81, 0xff, 0x48, 0x4a, 0xd5, 0x13, 0x22, 0xf1, 0x14,
                    0x93, 0x44, 0x5b, 0x8e, 0x0c, 0x32, 0x8a, 0x3b, 0xe1, 0x0e};

// The S-GW's TEIDs of the test's E-RABs, and the QCI 9 DSCP of the MME's
// qci_dscp_mapping (AF11).
constexpr uint32_t kSgwTeid = 0x0A0B0C0D, kSgwTeid2 = 0x0A0B0C0E;
constexpr uint8_t kDscp = 10;

LteDrbConfig
drb_template(int qci)
{
    LteDrbConfig d = {};
    d.qci = (uint8_t)qci;
    d.discard_timer_present = 1;
    d.discard_timer = 7;
    d.logical_channel_group_present = 1;
    d.logical_channel_group = 3;
    d.t_poll_retransmit = 8;
    d.poll_pdu = 7;
    d.poll_byte = 14;
    d.max_retx_threshold = 7;
    d.t_reordering = 7;
    d.priority = 11;
    d.prioritised_bit_rate = 7;
    d.bucket_size_duration = 5;
    d.tx_fifo_size = 10485760; // the configuration's default
    return d;
}

// A UECapabilityInformation with one eutra container (Release 8,
// category 4, band 7).
Bytes
cap_info(int tid)
{
    const Bytes cap = rrc_test::encode_text(
            asn1_type_lte_rrc_UE_EUTRA_Capability,
            "{ accessStratumRelease rel8, ue-Category 4, pdcp-Parameters { supportedROHC-Profiles "
            "{ profile0x0001-r15 FALSE, profile0x0002-r15 FALSE, profile0x0003-r15 FALSE, "
            "profile0x0004-r15 FALSE, profile0x0006-r15 FALSE, profile0x0101-r15 FALSE, "
            "profile0x0102-r15 FALSE, profile0x0103-r15 FALSE, profile0x0104-r15 FALSE } }, "
            "phyLayerParameters { ue-TxAntennaSelectionSupported FALSE, "
            "ue-SpecificRefSigsSupported FALSE }, rf-Parameters { supportedBandListEUTRA { { "
            "bandEUTRA 7, halfDuplex FALSE } } }, measParameters { bandListEUTRA { { "
            "interFreqBandList { { interFreqNeedForGaps FALSE } } } } }, interRAT-Parameters { } "
            "}");
    return rrc_test::encode_text(
            asn1_type_lte_rrc_UL_DCCH_Message,
            "{ message c1: ueCapabilityInformation: { rrc-TransactionIdentifier " +
                    std::to_string(tid) +
                    ", criticalExtensions c1: ueCapabilityInformation-r8: { "
                    "ue-CapabilityRAT-ContainerList { { rat-Type eutra, "
                    "ueCapabilityRAT-Container '" +
                    rrc_test::hex(cap) + "'H } } } } }");
}

// The rrc-TransactionIdentifier of a DL-DCCH message's text.
int
transaction_id(const std::string &t)
{
    const size_t i = t.find("rrc-TransactionIdentifier ");
    return i == std::string::npos ? -1 : t[i + 26] - '0';
}

// A G-PDU (TS 29.281 5.1): version 1, PT 1, no optional fields.
Bytes
gpdu(uint32_t teid, const Bytes &payload)
{
    Bytes b = {0x30,
               0xff,
               (uint8_t)(payload.size() >> 8),
               (uint8_t)payload.size(),
               (uint8_t)(teid >> 24),
               (uint8_t)(teid >> 16),
               (uint8_t)(teid >> 8),
               (uint8_t)teid};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// An IPv4/UDP packet as a user would send it (contents are opaque to the
// bearers; only byte equality matters).
Bytes
ip_packet(uint8_t seed, int len)
{
    Bytes b((size_t)len);
    for (int i = 0; i < len; i++)
        b[(size_t)i] = (uint8_t)(seed + i * 7);
    b[0] = 0x45;
    return b;
}

// One capture of S1AP and GTP-U PDUs in exported-PDU frames (link type
// 252: each frame names its dissector), read back by tshark: one line per
// frame with the fields asked for, '|' between fields. Empty without tshark.
std::vector<std::string>
tshark_capture(const std::vector<std::pair<std::string, Bytes>> &frames,
               const std::vector<std::string> &fields)
{
    if (rrc_test::run("command -v tshark").empty())
        return {};
    const std::string path = testing::TempDir() + "attach_" + std::to_string(getpid()) + ".pcap";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return {};
    auto w32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto w16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    w32(0xa1b2c3d4);
    w16(2);
    w16(4);
    w32(0);
    w32(0);
    w32(65535);
    w32(252);
    for (size_t i = 0; i < frames.size(); i++) {
        Bytes fr;
        auto tag = [&](uint16_t t, const void *v, uint16_t l) {
            fr.push_back((uint8_t)(t >> 8));
            fr.push_back((uint8_t)t);
            fr.push_back((uint8_t)(l >> 8));
            fr.push_back((uint8_t)l);
            const uint8_t *b = static_cast<const uint8_t *>(v);
            fr.insert(fr.end(), b, b + l);
        };
        const std::string &proto = frames[i].first;
        tag(12, proto.data(), (uint16_t)proto.size()); // dissector name
        tag(0, nullptr, 0);
        fr.insert(fr.end(), frames[i].second.begin(), frames[i].second.end());
        w32(1000 + (uint32_t)i);
        w32(0);
        w32((uint32_t)fr.size());
        w32((uint32_t)fr.size());
        fwrite(fr.data(), 1, fr.size(), f);
    }
    fclose(f);
    std::string cmd = "tshark -r " + path + " -T fields -E separator='|' -E occurrence=a";
    for (const std::string &fl : fields)
        cmd += " -e " + fl;
    cmd += " 2>/dev/null";
    std::vector<std::string> rows;
    if (FILE *pp = popen(cmd.c_str(), "r")) {
        char line[65536];
        while (fgets(line, sizeof line, pp)) {
            std::string r(line);
            if (!r.empty() && r.back() == '\n')
                r.pop_back();
            rows.push_back(r);
        }
        pclose(pp);
    }
    unlink(path.c_str());
    return rows;
}

// What the UE's DRB hands up.
struct DrbUpper {
    std::vector<Bytes> sdus;
    static void deliver(void *o, PacketBuf *first)
    {
        DrbUpper *u = static_cast<DrbUpper *>(o);
        for (PacketBuf *p = first; p; p = pdcp_sdu_next(p))
            u->sdus.emplace_back(p->data, p->data + p->len);
        pdcp_sdu_list_free(first);
    }
};

// The test S-GW: a UDP socket on a loopback address of its own, port 2152
// (the S1-U peer of an E-RAB is an address only), receiving the TOS byte.
struct Sgw {
    int fd = -1;
    uint32_t addr = 0; // host order
    bool open()
    {
        // 127.x.y.1 from the process identifier: parallel runs do not meet.
        const uint32_t p = (uint32_t)getpid();
        for (int k = 0; k < 16 && fd < 0; k++) {
            addr = 0x7F000001u | ((40 + (p + (uint32_t)k) % 200) << 16) |
                   (((p / 200 + (uint32_t)k) % 250 + 1) << 8);
            const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (s < 0)
                return false;
            const int one = 1;
            setsockopt(s, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(2152);
            a.sin_addr.s_addr = htonl(addr);
            if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                fd = s;
            else
                close(s);
        }
        return fd >= 0;
    }
    ~Sgw()
    {
        if (fd >= 0)
            close(fd);
    }
    void send_to(const sockaddr_storage &to, const Bytes &d) const
    {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof(sockaddr_in));
    }
    // One datagram with its TOS, when one is there.
    bool recv(Bytes *d, int *tos) const
    {
        uint8_t buf[65536];
        alignas(cmsghdr) char ctl[64];
        iovec iov = {buf, sizeof buf};
        msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        const ssize_t n = recvmsg(fd, &m, 0);
        if (n < 0)
            return false;
        *tos = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                *tos = *reinterpret_cast<uint8_t *>(CMSG_DATA(c));
        d->assign(buf, buf + n);
        return true;
    }
};

struct Attach : S1TestMme {
    LteDrbConfig tmpl[1] = {drb_template(9)};
    Sgw sgw;
    DrbUpper ue_drb_up;
    bool queue_up = false;

    void SetUp() override
    {
        S1TestMme::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The engine's work queue, which the DRBs' RLC entities post to.
        lte_deadline_queue_init(&enb->queue);
        queue_up = true;
        // The engine's up-call of received DRB SDUs: into the E-RAB's tunnel.
        enb_rrc_set_drb_deliver_fn(drb_ul_deliver_cb);
        if (!sgw.open())
            GTEST_SKIP() << "no loopback address for the test S-GW on port 2152";
        for (LteCell *c : cells) {
            c->drb_config = tmpl;
            c->drb_config_count = 1;
        }
        // The local S1-U endpoint the answers carry: where the GTP-U
        // socket is bound.
        socklen_t l = sizeof enb->gtp_addr;
        ASSERT_EQ(getsockname(real_net->gtp->fd, reinterpret_cast<sockaddr *>(&enb->gtp_addr), &l),
                  0);
        // qci_dscp_mapping of the MME: QCI 9 → DSCP 10.
        CnNode *n = node();
        tvk_free(n->dscp_map);
        n->dscp_map = static_cast<CnDscpMap *>(tvk_malloc(sizeof(CnDscpMap)));
        n->dscp_map[0].qos_id = 9;
        n->dscp_map[0].dscp = kDscp;
        n->dscp_count = 1;
    }
    void TearDown() override
    {
        if (loop)
            free_all_ues();
        if (queue_up)
            lte_deadline_queue_end(&enb->queue);
        enb_rrc_set_drb_deliver_fn(nullptr);
        for (LteCell *c : cells) {
            c->drb_config = nullptr;
            c->drb_config_count = 0;
        }
        S1TestMme::TearDown();
    }

    void set_sgw(ASN1BitString *addr, ASN1OctetString *teid, uint32_t t) const
    {
        const uint8_t a[4] = {(uint8_t)(sgw.addr >> 24), (uint8_t)(sgw.addr >> 16),
                              (uint8_t)(sgw.addr >> 8), (uint8_t)sgw.addr};
        asn1_set_bit_string_bytes(addr, a, 32);
        asn1_set_octet_string_int(teid, 4, t);
    }

    MmePdu initial_context_setup(LteUeCtx *ue, uint32_t mme_id, const Bytes &nas) const
    {
        MmePdu p(AP_INITIATING_MESSAGE, kInitialContextSetup,
                 asn1_type_s1ap_InitialContextSetupRequest, 0);
        p.ids(mme_id, ue->c.enb_ue_id);
        auto *a = p.add<S1ap_UEAggregateMaximumBitrate>(
                66, asn1_type_s1ap_UEAggregateMaximumBitrate, 0);
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateDL, 100000000);
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateUL, 50000000);
        auto *l = p.add<ApIeList>(24, asn1_type_s1ap_E_RABToBeSetupListCtxtSUReq, 0);
        auto *it = static_cast<S1ap_E_RABToBeSetupItemCtxtSUReq *>(
                tvk_mallocz(sizeof(S1ap_E_RABToBeSetupItemCtxtSUReq)));
        it->e_RAB_ID = 5;
        it->e_RABlevelQoSParameters.qCI = 9;
        it->e_RABlevelQoSParameters.allocationRetentionPriority.priorityLevel = 9;
        it->e_RABlevelQoSParameters.allocationRetentionPriority.pre_emptionCapability = 1;
        it->e_RABlevelQoSParameters.allocationRetentionPriority.pre_emptionVulnerability = 1;
        set_sgw(&it->transportLayerAddress, &it->gTP_TEID, kSgwTeid);
        it->nAS_PDU_present = 1;
        asn1_set_octet_string_bytes(&it->nAS_PDU, nas.data(), nas.size());
        s1ap_ie_list_append(l, it, 52, asn1_type_s1ap_E_RABToBeSetupItemCtxtSUReq, 0);
        auto *s = p.add<S1ap_UESecurityCapabilities>(107, asn1_type_s1ap_UESecurityCapabilities, 0);
        const uint8_t eea[2] = {0xE0, 0x00}, eia[2] = {0xC0, 0x00};
        asn1_set_bit_string_bytes(&s->encryptionAlgorithms, eea, 16);
        asn1_set_bit_string_bytes(&s->integrityProtectionAlgorithms, eia, 16);
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(73, asn1_type_s1ap_SecurityKey, 0),
                                  kKey.data(), 256);
        return p;
    }

    MmePdu erab_setup(LteUeCtx *ue, int erab_id, uint32_t teid, const Bytes &nas) const
    {
        MmePdu p(AP_INITIATING_MESSAGE, kErabSetup, asn1_type_s1ap_E_RABSetupRequest, 0);
        p.ids(ue->mme_ue_id, ue->c.enb_ue_id);
        auto *list = reinterpret_cast<ApIeList *>(p.add<S1ap_E_RABToBeSetupListBearerSUReq>(
                16, asn1_type_s1ap_E_RABToBeSetupListBearerSUReq, 0));
        auto *it = static_cast<S1ap_E_RABToBeSetupItemBearerSUReq *>(
                s1ap_add_ie(list, 17, asn1_type_s1ap_E_RABToBeSetupItemBearerSUReq, 0));
        it->e_RAB_ID = erab_id;
        it->e_RABlevelQoSParameters.qCI = 9;
        it->e_RABlevelQoSParameters.allocationRetentionPriority.priorityLevel = 9;
        it->e_RABlevelQoSParameters.allocationRetentionPriority.pre_emptionCapability = 1;
        it->e_RABlevelQoSParameters.allocationRetentionPriority.pre_emptionVulnerability = 1;
        set_sgw(&it->transportLayerAddress, &it->gTP_TEID, teid);
        asn1_set_octet_string_bytes(&it->nAS_PDU, nas.data(), nas.size());
        return p;
    }

    static MmePdu erab_release(LteUeCtx *ue, int erab_id)
    {
        MmePdu p(AP_INITIATING_MESSAGE, kErabRelease, asn1_type_s1ap_E_RABReleaseCommand, 0);
        p.ids(ue->mme_ue_id, ue->c.enb_ue_id);
        auto *list = reinterpret_cast<ApIeList *>(
                p.add<S1ap_E_RABList>(33, asn1_type_s1ap_E_RABList, 1));
        auto *it =
                static_cast<S1ap_E_RABItem *>(s1ap_add_ie(list, 35, asn1_type_s1ap_E_RABItem, 1));
        it->e_RAB_ID = erab_id;
        it->cause.choice = 2; // nas
        it->cause.u.nas = 0;  // normal-release
        return p;
    }

    // The DL-DCCH messages the UE received since the last call, as text.
    std::vector<std::string> ue_texts(LteUeCtx *ue)
    {
        std::vector<std::string> out;
        for (const Bytes &b : ue_read_dcch(ue))
            out.push_back(
                    rrc_test::flat(rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b)));
        return out;
    }

    // The last DL-DCCH PDU recorded, decoded; the caller frees it.
    LteRrc_DL_DCCH_Message *last_dcch()
    {
        void *v = nullptr;
        if (rec.dcch.empty() ||
            asn1_uper_decode(&v, asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch.back().data(),
                             rec.dcch.back().size(), nullptr) < 0)
            return nullptr;
        return static_cast<LteRrc_DL_DCCH_Message *>(v);
    }

    // The UE applies the DRBs of the last reconfiguration to its bearer
    // set (TS 36.331 5.3.10.3); returns how many it added.
    int ue_apply_drbs(DrbUpper *up)
    {
        LteRrc_DL_DCCH_Message *m = last_dcch();
        if (!m)
            return -1;
        int added = 0;
        const auto &r8 = m->message.u.c1.u.rrcConnectionReconfiguration.criticalExtensions.u.c1.u
                                 .rrcConnectionReconfiguration_r8;
        if (r8.radioResourceConfigDedicated_present &&
            r8.radioResourceConfigDedicated.drb_ToAddModList_present) {
            const auto &l = r8.radioResourceConfigDedicated.drb_ToAddModList;
            for (uint64_t i = 0; i < l.count; i++) {
                DrbFillArgs args = {};
                args.mirror = 1;
                args.tx_fifo_size = 1 << 20;
                RbParams p;
                memset(&p, 0, sizeof p);
                if (fill_rbp_from_drb_add(&p, &l.elems[i], &args, nullptr) != 0)
                    continue;
                p.deliver = DrbUpper::deliver;
                p.deliver_opaque = up;
                if (rb_alloc(&ue_rbs, &p))
                    added++;
            }
        }
        asn1_free_value(asn1_type_lte_rrc_DL_DCCH_Message, m);
        return added;
    }

    void complete(LteUeCtx *ue, int tid)
    {
        ue_send_dcch(ue, rrc_test::encode_text(
                                 asn1_type_lte_rrc_UL_DCCH_Message,
                                 "{ message c1: rrcConnectionReconfigurationComplete: { "
                                 "rrc-TransactionIdentifier " +
                                         std::to_string(tid) +
                                         ", criticalExtensions "
                                         "rrcConnectionReconfigurationComplete-r8: { } } }"));
    }

    // Runs the network and the radio until @p done (bounded by 5 s).
    bool run_radio(LteUeCtx *ue, const std::function<bool()> &done)
    {
        return run([&] {
            if (alive(ue))
                pump(ue, 1);
            lte_deadline_queue_wait(&enb->queue, 0, nullptr);
            return done();
        });
    }
};

} // namespace

TEST_F(Attach, FirstAttachWithUserData)
{
    // EMM Attach request + PDN connectivity request as the UE's first NAS
    // message (its contents are opaque to the base station).
    const Bytes attach_req = {0x07, 0x41, 0x71, 0x08, 0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76,
                              0x98, 0x02, 0xE0, 0x60, 0x00, 0x04, 0x02, 0x01, 0xD0, 0x11};
    // The MME's answer, integrity protected and ciphered (TS 24.301 9.1).
    const Bytes attach_accept = {0x27, 0x1A, 0x2B, 0x3C, 0x4D, 0x01, 0x9E, 0x55,
                                 0x13, 0xC4, 0x80, 0x2F, 0x61, 0x07, 0xAA, 0x3B};
    constexpr uint32_t kMmeId = 0x1234;

    // ---- RRCConnectionSetupComplete → Initial UE Message ----
    LteUeCtx *ue = attach(attach_req);
    Pdu init = next();
    ASSERT_EQ(init.code(), kInitialUeMessage);
    EXPECT_EQ(init.enb_ue_id(), ue->c.enb_ue_id);
    EXPECT_EQ(init.nas(), attach_req);

    // ---- Initial Context Setup Request → SecurityModeCommand ----
    rec = rrc_test::DlRecord();
    const Bytes ics = initial_context_setup(ue, kMmeId, attach_accept).encode();
    ASSERT_TRUE(mme_send_bytes(ics, false));
    EXPECT_EQ(pending(), 0u) << "no failure";
    EXPECT_EQ(ue->mme_ue_id, kMmeId);
    EXPECT_EQ(ue->ambr_dl, 100000000u);
    auto texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_NE(texts[0].find("securityModeCommand"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("integrityProtAlgorithm eia2"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("cipheringAlgorithm eea2"), std::string::npos) << texts[0];
    const int smc_tid = transaction_id(texts[0]);

    // The UE keys itself from K_eNB and checks the command's MAC-I; with
    // python and openssl also against 128-EIA2 computed independently.
    ASSERT_EQ(ue_up.pdus.size(), 1u);
    rbs_set_security(&ue_rbs, 2, 2, kKey.data());
    {
        Rb *usrb1 = rbs_find_rb(&ue_rbs, RB_TYPE_SRB, 1);
        ASSERT_NE(usrb1, nullptr);
        Bytes pdu = ue_up.pdus[0];
        EXPECT_EQ(pdcp_srb_integrity_check(usrb1->pdcp.entity->entity, pdu.data(),
                                           (int)pdu.size() - 4),
                  1);
        if (rrc_test::have_python()) {
            const Bytes k = rrc_test::py_kdf(kKey, 0x15, {{0x04}, {0x02}}); // K_RRCint, EIA2
            ASSERT_EQ(k.size(), 32u);
            const Bytes krrc(k.begin() + 16, k.end());
            const size_t n = pdu.size();
            const uint32_t mac = (uint32_t)pdu[n - 4] << 24 | (uint32_t)pdu[n - 3] << 16 |
                                 (uint32_t)pdu[n - 2] << 8 | pdu[n - 1];
            // The first PDU of SRB1 downlink: COUNT 0, BEARER 0, DIRECTION 1.
            EXPECT_EQ(mac, rrc_test::eia2(krrc, 0, 0, 1, Bytes(pdu.begin(), pdu.end() - 4)));
        }
    }
    ue_up.pdus.clear();

    // ---- SecurityModeComplete (MAC-I, not ciphered) → UECapabilityEnquiry ----
    ue_send_dcch(ue,
                 rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                       "{ message c1: securityModeComplete: { "
                                       "rrc-TransactionIdentifier " +
                                               std::to_string(smc_tid) +
                                               ", criticalExtensions securityModeComplete-r8: "
                                               "{} } }"),
                 true);
    EXPECT_EQ(ue->security_active, 1);
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_NE(texts[0].find("ueCapabilityEnquiry"), std::string::npos) << texts[0];

    // ---- UECapabilityInformation → RRCConnectionReconfiguration (reason 1) ----
    const size_t before_caps = received();
    ue_send_dcch(ue, cap_info(transaction_id(texts[0])));
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    const std::string &rc = texts[0];
    ASSERT_NE(rc.find("rrcConnectionReconfiguration"), std::string::npos) << rc;
    EXPECT_NE(rc.find("srb-ToAddModList { { srb-Identity 2"), std::string::npos) << rc;
    EXPECT_NE(rc.find("drb-ToAddModList { { eps-BearerIdentity 5, drb-Identity 1"),
              std::string::npos)
            << rc;
    EXPECT_NE(rc.find("logicalChannelIdentity 3"), std::string::npos) << rc;
    EXPECT_NE(rc.find("dedicatedInfoNASList { '" + rrc_test::hex(attach_accept) + "'H }"),
              std::string::npos)
            << rc;
    // The template's values, by their TS 36.331 enumeration indices.
    for (const char *v :
         {"discardTimer infinity", "t-PollRetransmit ms45", "pollPDU pInfinity",
          "pollByte kBinfinity", "maxRetxThreshold t32", "t-Reordering ms35", "priority 11",
          "prioritisedBitRate infinity", "bucketSizeDuration ms1000", "logicalChannelGroup 3"})
        EXPECT_NE(rc.find(v, rc.find("drb-ToAddModList")), std::string::npos) << v;
    const int reconf_tid = transaction_id(rc);
    // The capability indication goes up; the context setup is answered
    // only after the reconfiguration completes (the next PDU below).
    ASSERT_TRUE(run([&] { return received() > before_caps; }));
    EXPECT_EQ(next().code(), kUeCapabilityInfoIndication);
    EXPECT_EQ(pending(), 0u);

    // ---- The UE takes the DRB and completes → Initial Context Setup Response ----
    ASSERT_EQ(ue_apply_drbs(&ue_drb_up), 1);
    complete(ue, reconf_tid);
    Pdu resp = next();
    ASSERT_EQ(resp.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(resp.code(), kInitialContextSetup);
    EXPECT_EQ(resp.mme_ue_id(), kMmeId);
    EXPECT_EQ(resp.enb_ue_id(), ue->c.enb_ue_id);
    const auto *l =
            resp.ie<ApIeList>(kIeErabSetupListCtxtSURes, asn1_type_s1ap_E_RABSetupListCtxtSURes);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 1u);
    const auto *it = static_cast<const S1ap_E_RABSetupItemCtxtSURes *>(l->elems[0].value.value);
    EXPECT_EQ(it->e_RAB_ID, 5);
    ASSERT_EQ(it->transportLayerAddress.len, 32u);
    EXPECT_EQ(memcmp(it->transportLayerAddress.buf, "\x7F\x00\x00\x01", 4), 0);
    ASSERT_EQ(it->gTP_TEID.len, 4u);
    const uint32_t enb_teid = (uint32_t)it->gTP_TEID.buf[0] << 24 |
                              (uint32_t)it->gTP_TEID.buf[1] << 16 |
                              (uint32_t)it->gTP_TEID.buf[2] << 8 | it->gTP_TEID.buf[3];
    EXPECT_NE(enb_teid, 0u);
    Erab *e = ue_find_erab_by_id(&ue->c, 5);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->tunnel[0], nullptr);
    EXPECT_EQ(static_cast<GtpuTunnel *>(e->tunnel[0])->teid, enb_teid);
    EXPECT_EQ(e->s1u_peer.teid, kSgwTeid);
    EXPECT_EQ(e->tos, kDscp * 4);

    // ---- Downlink: a G-PDU of the S-GW reaches the UE's DRB ----
    const Bytes dl = ip_packet(0x11, 300);
    const Bytes dl_gpdu = gpdu(enb_teid, dl);
    sgw.send_to(enb->gtp_addr, dl_gpdu);
    ASSERT_TRUE(run_radio(ue, [&] { return !ue_drb_up.sdus.empty(); }))
            << "the G-PDU did not reach the UE's DRB";
    ASSERT_EQ(ue_drb_up.sdus.size(), 1u);
    EXPECT_EQ(ue_drb_up.sdus[0], dl);

    // ---- Uplink: an SDU of the UE reaches the S-GW with its TEID and TOS ----
    const Bytes ul = ip_packet(0x5A, 200);
    Rb *udrb = rbs_find_rb(&ue_rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(udrb, nullptr);
    ASSERT_EQ(rb_send_sdu(udrb, pdcp_packet_new(ul.data(), (int)ul.size()), false, -1), 1);
    Bytes got;
    int tos = -1;
    ASSERT_TRUE(run_radio(ue, [&] { return sgw.recv(&got, &tos); }))
            << "no uplink G-PDU at the S-GW";
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got[0] & 0xE0, 0x20); // version 1
    EXPECT_EQ(got[1], 0xFF);        // G-PDU
    EXPECT_EQ((uint32_t)got[4] << 24 | (uint32_t)got[5] << 16 | (uint32_t)got[6] << 8 | got[7],
              kSgwTeid);
    const size_t off = (got[0] & 0x07) ? 12 : 8;
    ASSERT_GE(got.size(), off);
    EXPECT_EQ(Bytes(got.begin() + (long)off, got.end()), ul);
    EXPECT_EQ(tos, kDscp * 4);
    const Bytes ul_gpdu = got;

    // ---- E-RAB Setup: answered after the reconfiguration completes ----
    const Bytes nas2 = {0x27, 0x5E, 0x6F, 0x70, 0x81, 0x02, 0xD1, 0x8B, 0x44, 0x0F};
    ASSERT_TRUE(mme_send(erab_setup(ue, 6, kSgwTeid2, nas2), false));
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_ERAB_SETUP);
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("drb-ToAddModList { { eps-BearerIdentity 6, drb-Identity 2"),
              std::string::npos)
            << texts[0];
    EXPECT_NE(texts[0].find("dedicatedInfoNASList { '" + rrc_test::hex(nas2) + "'H }"),
              std::string::npos)
            << texts[0];
    EXPECT_EQ(pending(), 0u) << "answered before the reconfiguration completed";
    DrbUpper drb2_up;
    ASSERT_EQ(ue_apply_drbs(&drb2_up), 1);
    complete(ue, transaction_id(texts[0]));
    Pdu sr = next();
    ASSERT_EQ(sr.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(sr.code(), kErabSetup);
    const auto *sl =
            sr.ie<ApIeList>(kIeSetupListBearerSURes, asn1_type_s1ap_E_RABSetupListBearerSURes);
    ASSERT_NE(sl, nullptr);
    ASSERT_EQ(sl->count, 1u);
    const auto *si = static_cast<const S1ap_E_RABSetupItemBearerSURes *>(sl->elems[0].value.value);
    EXPECT_EQ(si->e_RAB_ID, 6);
    ASSERT_EQ(si->gTP_TEID.len, 4u);
    const uint32_t teid2 = (uint32_t)si->gTP_TEID.buf[0] << 24 |
                           (uint32_t)si->gTP_TEID.buf[1] << 16 |
                           (uint32_t)si->gTP_TEID.buf[2] << 8 | si->gTP_TEID.buf[3];
    EXPECT_NE(teid2, 0u);
    EXPECT_NE(teid2, enb_teid);

    // ---- E-RAB Release of the second bearer ----
    ASSERT_TRUE(mme_send(erab_release(ue, 6), false));
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_NE(texts[0].find("rrcConnectionReconfiguration"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("drb-ToReleaseList { 2 }"), std::string::npos) << texts[0];
    complete(ue, transaction_id(texts[0]));
    Pdu rr = next();
    ASSERT_EQ(rr.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(rr.code(), kErabRelease);
    const auto *rl = rr.ie<ApIeList>(kIeReleaseListBearerRelComp,
                                     asn1_type_s1ap_E_RABReleaseListBearerRelComp);
    ASSERT_NE(rl, nullptr);
    ASSERT_EQ(rl->count, 1u);
    EXPECT_EQ(*static_cast<const int32_t *>(rl->elems[0].value.value), 6);
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 6), nullptr);
    EXPECT_NE(ue_find_erab_by_id(&ue->c, 5), nullptr);

    // ---- UE Context Release ----
    MmePdu rel(AP_INITIATING_MESSAGE, kUeContextRelease, asn1_type_s1ap_UEContextReleaseCommand, 0);
    auto *ids = rel.add<S1ap_UE_S1AP_IDs>(99, asn1_type_s1ap_UE_S1AP_IDs, 0);
    ids->choice = 0;
    ids->u.uE_S1AP_ID_pair.mME_UE_S1AP_ID = kMmeId;
    ids->u.uE_S1AP_ID_pair.eNB_UE_S1AP_ID = (uint32_t)ue->c.enb_ue_id;
    auto *cause = rel.add<S1ap_Cause>(2, asn1_type_s1ap_Cause, 1);
    cause->choice = 2; // nas
    cause->u.nas = 0;  // normal-release
    ASSERT_TRUE(mme_send(rel, true));
    Pdu rc2 = next();
    EXPECT_EQ(rc2.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(rc2.code(), kUeContextRelease);
    EXPECT_EQ(rc2.mme_ue_id(), kMmeId);
    bool released = false;
    for (const std::string &t : ue_texts(ue))
        released |= t.find("rrcConnectionRelease") != std::string::npos;
    EXPECT_TRUE(released);
    EXPECT_TRUE(!alive(ue) || ue_is_being_removed(&ue->c));

    // ---- One capture of the S1AP and GTP-U PDUs, read by tshark ----
    char teid_hex[16], gtp_dl[32], gtp_ul[32];
    snprintf(teid_hex, sizeof teid_hex, "%08x", enb_teid);
    snprintf(gtp_dl, sizeof gtp_dl, "|0xff|0x%08x|", enb_teid);
    snprintf(gtp_ul, sizeof gtp_ul, "|0xff|0x%08x|", kSgwTeid);
    const auto rows =
            tshark_capture({{"s1ap", init.bytes},
                            {"s1ap", ics},
                            {"s1ap", resp.bytes},
                            {"gtp", dl_gpdu},
                            {"gtp", ul_gpdu}},
                           {"s1ap.procedureCode", "s1ap.gTP_TEID", "s1ap.transportLayerAddressIPv4",
                            "gtp.message", "gtp.teid", "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the capture was not checked";
    // Every DL-DCCH message of the attach decodes in tshark's lte_rrc.
    const auto rrc_rows = rrc_test::RrcUeHarness::tshark(
            rec.dcch, std::vector<int>(rec.dcch.size(), RRC_HOOK_DL_DCCH), {"_ws.malformed"});
    EXPECT_EQ(rrc_rows.size(), rec.dcch.size());
    for (const std::string &r : rrc_rows)
        EXPECT_TRUE(r.empty()) << "malformed DL-DCCH: " << r;
    ASSERT_EQ(rows.size(), 5u);
    for (const std::string &r : rows)
        EXPECT_EQ(r.back(), '|') << "malformed: " << r; // _ws.malformed empty
    // The response: procedure 9, our TEID and IPv4 address.
    EXPECT_EQ(rows[2].rfind("9|", 0), 0u) << rows[2];
    EXPECT_NE(rows[2].find(std::string("|") + teid_hex + "|127.0.0.1|"), std::string::npos)
            << rows[2];
    // The G-PDUs (message type 255) on that TEID downlink, on the S-GW's uplink.
    EXPECT_NE(rows[3].find(gtp_dl), std::string::npos) << rows[3];
    EXPECT_NE(rows[4].find(gtp_ul), std::string::npos) << rows[4];
}
