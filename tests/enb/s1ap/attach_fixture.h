// The fixture of the first attach with user data: the test MME and a test
// S-GW on loopback, the engine's work queue and the DRB up-call, with the
// helpers that build the MME's requests, the UE's capability message and
// the G-PDUs, read the UE side's bearers and capture PDUs for tshark.
#pragma once

#include "gtp_test_peer.h"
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
#include <functional>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace attach_test
{

using namespace s1_test;
using rrc_test::Bytes;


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
// The TOS byte carries the DSCP in its upper six bits, so the tests expect kDscp * 4 = 40 on
// uplink G-PDUs.
constexpr uint8_t kDscp = 10;

// Most fields hold the index of an ASN.1 enumeration value, not the quantity itself: t_reordering
// 7 goes out as ms35, t_poll_retransmit 8 as ms45 and discard_timer 7 as infinity. The priority 11
// and the logical channel group 3 are plain numbers. FirstAttachWithUserData looks for these
// values in the reconfiguration's text, so a change here needs the same change there.
inline LteDrbConfig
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

// The capability extensions up to Release 13 with the long PDCP SNs:
// pdcp-SN-Extension-r11 (15 bits) and pdcp-SN-Extension-18bits-r13.
inline std::string
cap_long_pdcp_sn_ext()
{
    // The text begins with a comma because cap_info() appends it after the last Release 8 member,
    // inside the still open capability braces. Each later release nests in the
    // nonCriticalExtension of the one before, so the levels that carry nothing must still be
    // opened to reach v1130 and v1310.
    std::string s = ", nonCriticalExtension { phyLayerParameters-v920 { }, "
                    "interRAT-ParametersGERAN-v920 { }, csg-ProximityIndicationParameters-r9 { }, "
                    "neighCellSI-AcquisitionParameters-r9 { }, son-Parameters-r9 { }, "
                    // v940, v1020, v1060, v1090, v1130
                    "nonCriticalExtension { nonCriticalExtension { nonCriticalExtension { "
                    "nonCriticalExtension { nonCriticalExtension { "
                    "pdcp-Parameters-v1130 { pdcp-SN-Extension-r11 supported }, "
                    "rf-Parameters-v1130 { }, measParameters-v1130 { }, "
                    "interRAT-ParametersCDMA2000-v1130 { }, otherParameters-r11 { }, "
                    // v1170, v1180, v11a0, v1250, v1260, v1270, v1280, v1310
                    "nonCriticalExtension { nonCriticalExtension { nonCriticalExtension { "
                    "nonCriticalExtension { nonCriticalExtension { nonCriticalExtension { "
                    "nonCriticalExtension { nonCriticalExtension { "
                    "pdcp-Parameters-v1310 { pdcp-SN-Extension-18bits-r13 supported }, "
                    "rlc-Parameters-v1310 { }, interRAT-ParametersWLAN-r13 { }, "
                    "wlan-IW-Parameters-v1310 { }, lwip-Parameters-r13 { } ";
    // Closes the nonCriticalExtension levels left open above: 1 for v920, 5 for v940 to v1130 and
    // 8 for v1170 to v1310, together 14. Adding a level to the text means raising this count.
    s += std::string(14, '}');
    return s;
}

// A UECapabilityInformation with one eutra container (Release 8,
// category 4, band 7); with @p long_pdcp_sn the UE also supports the 15-
// and 18-bit PDCP SNs.
inline Bytes
cap_info(int tid, bool long_pdcp_sn = false)
{
    // The capability is encoded on its own first, because the outer message carries it as an
    // opaque octet string and not as nested ASN.1.
    const Bytes cap = rrc_test::encode_text(
            asn1_type_lte_rrc_UE_EUTRA_Capability,
            "{ accessStratumRelease rel8, ue-Category 4, pdcp-Parameters { supportedROHC-Profiles "
            "{ profile0x0001-r15 FALSE, profile0x0002-r15 FALSE, profile0x0003-r15 FALSE, "
            "profile0x0004-r15 FALSE, profile0x0006-r15 FALSE, profile0x0101-r15 FALSE, "
            "profile0x0102-r15 FALSE, profile0x0103-r15 FALSE, profile0x0104-r15 FALSE } }, "
            "phyLayerParameters { ue-TxAntennaSelectionSupported FALSE, "
            "ue-SpecificRefSigsSupported FALSE }, rf-Parameters { supportedBandListEUTRA { { "
            "bandEUTRA 7, halfDuplex FALSE } } }, measParameters { bandListEUTRA { { "
            "interFreqBandList { { interFreqNeedForGaps FALSE } } } } }, interRAT-Parameters { }" +
                    (long_pdcp_sn ? cap_long_pdcp_sn_ext() : std::string()) + " }");
    // The inner encoding goes in as a hex string. The tid must be the one of the
    // UECapabilityEnquiry being answered, which callers take with transaction_id().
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
inline int
transaction_id(const std::string &t)
{
    // The label with its trailing space is 26 characters long, so t[i + 26] is the first digit of
    // the value. One digit is enough, as the identifier ranges from 0 to 3. A text without the
    // label gives -1.
    const size_t i = t.find("rrc-TransactionIdentifier ");
    return i == std::string::npos ? -1 : t[i + 26] - '0';
}

// A G-PDU (TS 29.281 5.1): version 1, PT 1, no optional fields.
inline Bytes
gpdu(uint32_t teid, const Bytes &payload)
{
    // The length field counts only what follows the 8-byte header, here the payload: 300 bytes
    // give 0x01 0x2C. It has 16 bits, so the payload must stay below 65536 bytes.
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
inline Bytes
ip_packet(uint8_t seed, int len)
{
    // The length must be at least 1, since the first byte is written unconditionally below.
    Bytes b((size_t)len);
    // The pattern wraps modulo 256 and depends on the seed, so packets with different seeds
    // differ: seed 0x11 gives 0x11, 0x18, 0x1F and so on.
    for (int i = 0; i < len; i++)
        b[(size_t)i] = (uint8_t)(seed + i * 7);
    // Version 4 with a header of five 32-bit words; this replaces the first byte of the pattern.
    b[0] = 0x45;
    return b;
}

// One capture of S1AP and GTP-U PDUs in exported-PDU frames (link type
// 252: each frame names its dissector), read back by tshark: one line per
// frame with the fields asked for, '|' between fields. Empty without tshark.
inline std::vector<std::string>
tshark_capture(const std::vector<std::pair<std::string, Bytes>> &frames,
               const std::vector<std::string> &fields)
{
    // An empty result also stands for a capture file that could not be created, and the attach
    // test turns it into a skip.
    if (rrc_test::run("command -v tshark").empty())
        return {};
    // The process id keeps test processes that run in parallel from overwriting each other's
    // capture.
    const std::string path = testing::TempDir() + "attach_" + std::to_string(getpid()) + ".pcap";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return {};
    // Both helpers write in host byte order. That is valid for pcap, whose reader learns the byte
    // order from the magic number.
    auto w32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto w16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    // The pcap file header: magic, version 2.4, time zone and accuracy 0, a snapshot length of
    // 65535 and the link type.
    w32(0xa1b2c3d4);
    w16(2);
    w16(4);
    w32(0);
    w32(0);
    w32(65535);
    w32(252);
    for (size_t i = 0; i < frames.size(); i++) {
        Bytes fr;
        // Appends one exported-PDU tag: a 16-bit type, a 16-bit length and the value. These are
        // big-endian whatever the host, unlike the pcap headers around them.
        auto tag = [&](uint16_t t, const void *v, uint16_t l) {
            fr.push_back((uint8_t)(t >> 8));
            fr.push_back((uint8_t)t);
            fr.push_back((uint8_t)(l >> 8));
            fr.push_back((uint8_t)l);
            const uint8_t *b = static_cast<const uint8_t *>(v);
            fr.insert(fr.end(), b, b + l);
        };
        const std::string &proto = frames[i].first;
        // For "s1ap" the frame starts 00 0C 00 04 73 31 61 70, then 00 00 00 00 as the end-of-tags
        // mark, then the PDU. Without that end mark the dissector would read the PDU's bytes as
        // further tags.
        tag(12, proto.data(), (uint16_t)proto.size()); // dissector name
        tag(0, nullptr, 0);
        fr.insert(fr.end(), frames[i].second.begin(), frames[i].second.end());
        // The record header: a timestamp in seconds and microseconds, one second apart per frame,
        // then the captured and the original length, equal because nothing is cut off.
        w32(1000 + (uint32_t)i);
        w32(0);
        w32((uint32_t)fr.size());
        w32((uint32_t)fr.size());
        fwrite(fr.data(), 1, fr.size(), f);
    }
    fclose(f);
    // With occurrence=a a field found several times in a frame prints all its values. A field that
    // is absent prints as nothing between its separators, so a row whose last field is empty ends
    // in '|', which the attach test uses to see that _ws.malformed is not set.
    std::string cmd = "tshark -r " + path + " -T fields -E separator='|' -E occurrence=a";
    for (const std::string &fl : fields)
        cmd += " -e " + fl;
    cmd += " 2>/dev/null";
    std::vector<std::string> rows;
    if (FILE *pp = popen(cmd.c_str(), "r")) {
        char line[65536];
        while (fgets(line, sizeof line, pp)) {
            std::string r(line);
            // The newline has to go, or the last character of a row would not be the separator the
            // callers look at. Blank lines are kept as rows, so that row i still belongs to frame
            // i.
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
        // The opaque pointer is the DrbUpper that ue_apply_drbs() stored in deliver_opaque; it
        // must stay alive while the bearer can still deliver.
        DrbUpper *u = static_cast<DrbUpper *>(o);
        // The bytes are copied out, because the callback has to free the whole list it is handed
        // and the tests look at the SDUs later.
        for (PacketBuf *p = first; p; p = pdcp_sdu_next(p))
            u->sdus.emplace_back(p->data, p->data + p->len);
        pdcp_sdu_list_free(first);
    }
};

using gtp_test::Sgw;

// SetUp() connects the engine's parts that user data needs; the request builders return PDUs for
// mme_send(), and the ue_ helpers play the UE. A procedure runs in a fixed order: send the MME's
// request, read the resulting RRC message with ue_texts(), apply its DRBs with ue_apply_drbs(),
// answer with complete() using its transaction id, then take the S1AP response with next().
struct Attach : S1TestMme {
    // The cells point straight at this array and do not copy it, which is why TearDown() clears
    // their pointers. The test's E-RABs use QCI 9 to match its single entry.
    LteDrbConfig tmpl[1] = {drb_template(9)};
    Sgw sgw;
    DrbUpper ue_drb_up;
    // TearDown() also runs after a SetUp() that stopped early, so this tells it whether there is a
    // queue to end.
    bool queue_up = false;

    void SetUp() override
    {
        S1TestMme::SetUp();
        // A skip or fatal failure in the base class only returns from the base SetUp(), so it has
        // to be checked here before enb is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The engine's work queue, which the DRBs' RLC entities post to.
        lte_deadline_queue_init(&enb->queue);
        // Set at once, so that the skip or the failed assertion further down still leads to the
        // queue being ended.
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
        // The previous map is released before its pointer is overwritten, and dscp_count must
        // match the number of entries in the new one.
        tvk_free(n->dscp_map);
        n->dscp_map = static_cast<CnDscpMap *>(tvk_malloc(sizeof(CnDscpMap)));
        n->dscp_map[0].qos_id = 9;
        n->dscp_map[0].dscp = kDscp;
        n->dscp_count = 1;
    }
    void TearDown() override
    {
        // The UEs go before the queue, because the RLC entities of their DRBs post to it.
        if (loop)
            free_all_ues();
        if (queue_up)
            lte_deadline_queue_end(&enb->queue);
        // The up-call is not tied to an eNB object, so it would otherwise stay set for the next
        // test.
        enb_rrc_set_drb_deliver_fn(nullptr);
        for (LteCell *c : cells) {
            c->drb_config = nullptr;
            c->drb_config_count = 0;
        }
        S1TestMme::TearDown();
    }

    // Writes the S-GW's end of the tunnel. The address is held in host order and goes out most
    // significant byte first, so 0x7F000002 becomes 7F 00 00 02. The bit string's length is given
    // in bits (32), the octet string's in bytes (4).
    void set_sgw(ASN1BitString *addr, ASN1OctetString *teid, uint32_t t) const
    {
        const uint8_t a[4] = {(uint8_t)(sgw.addr >> 24), (uint8_t)(sgw.addr >> 16),
                              (uint8_t)(sgw.addr >> 8), (uint8_t)sgw.addr};
        asn1_set_bit_string_bytes(addr, a, 32);
        asn1_set_octet_string_int(teid, 4, t);
    }

    // The MME UE S1AP ID is a parameter because the engine learns it only from this request; the
    // later builders read it back from ue->mme_ue_id.
    MmePdu initial_context_setup(LteUeCtx *ue, uint32_t mme_id, const Bytes &nas) const
    {
        MmePdu p(AP_INITIATING_MESSAGE, kInitialContextSetup,
                 asn1_type_s1ap_InitialContextSetupRequest, 0);
        p.ids(mme_id, ue->c.enb_ue_id);
        auto *a = p.add<S1ap_UEAggregateMaximumBitrate>(
                66, asn1_type_s1ap_UEAggregateMaximumBitrate, 0);
        // The rates are in bit/s: 100 Mbit/s downlink and 50 Mbit/s uplink.
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateDL, 100000000);
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateUL, 50000000);
        auto *l = p.add<ApIeList>(24, asn1_type_s1ap_E_RABToBeSetupListCtxtSUReq, 0);
        // Zeroed memory leaves the presence flags of optional members off unless they are set
        // below.
        auto *it = static_cast<S1ap_E_RABToBeSetupItemCtxtSUReq *>(
                tvk_mallocz(sizeof(S1ap_E_RABToBeSetupItemCtxtSUReq)));
        it->e_RAB_ID = 5;
        it->e_RABlevelQoSParameters.qCI = 9;
        it->e_RABlevelQoSParameters.allocationRetentionPriority.priorityLevel = 9;
        it->e_RABlevelQoSParameters.allocationRetentionPriority.pre_emptionCapability = 1;
        it->e_RABlevelQoSParameters.allocationRetentionPriority.pre_emptionVulnerability = 1;
        set_sgw(&it->transportLayerAddress, &it->gTP_TEID, kSgwTeid);
        // The NAS PDU is optional in this item, so without the flag it would not be encoded and
        // the UE would not get it in its reconfiguration.
        it->nAS_PDU_present = 1;
        asn1_set_octet_string_bytes(&it->nAS_PDU, nas.data(), nas.size());
        s1ap_ie_list_append(l, it, 52, asn1_type_s1ap_E_RABToBeSetupItemCtxtSUReq, 0);
        auto *s = p.add<S1ap_UESecurityCapabilities>(107, asn1_type_s1ap_UESecurityCapabilities, 0);
        // The first bit stands for algorithm 1, as the null algorithm has no bit. 0xE0 therefore
        // offers EEA1 to EEA3 and 0xC0 offers EIA1 and EIA2; the attach test expects the engine to
        // pick eea2 and eia2 from them.
        const uint8_t eea[2] = {0xE0, 0x00}, eia[2] = {0xC0, 0x00};
        asn1_set_bit_string_bytes(&s->encryptionAlgorithms, eea, 16);
        asn1_set_bit_string_bytes(&s->integrityProtectionAlgorithms, eia, 16);
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(73, asn1_type_s1ap_SecurityKey, 0),
                                  kKey.data(), 256);
        return p;
    }

    // Usable only once the Initial Context Setup Request has given the UE its MME UE S1AP ID. The
    // erab_id should be one the UE does not hold yet; the fixture's first bearer is 5.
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

    // The UE must already have its MME UE S1AP ID here too. The engine answers only after the UE
    // completes the reconfiguration that releases the DRB.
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
        // The emptiness test comes first, since back() on an empty record is undefined. Both an
        // empty record and a failed decode give nullptr.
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
        // Call this while the newest recorded DL-DCCH message is the RRCConnectionReconfiguration,
        // as its union members are read without looking at the choice. The result is -1 without a
        // decodable message and 0 when it adds no DRB.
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
                // A DRB whose parameters cannot be filled in is left out of the count, so the
                // caller's comparison with the expected number shows it.
                if (fill_rbp_from_drb_add(&p, &l.elems[i], &args, nullptr) != 0)
                    continue;
                p.deliver = DrbUpper::deliver;
                p.deliver_opaque = up;
                if (rb_alloc(&ue_rbs, &p))
                    added++;
            }
        }
        // Freed only here, because r8 and l refer to memory inside the decoded message.
        asn1_free_value(asn1_type_lte_rrc_DL_DCCH_Message, m);
        return added;
    }

    // The tid must repeat that of the reconfiguration being completed. This message is what lets
    // the engine answer the MME's pending request, so the UE side should have applied its DRBs
    // before it is sent.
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

    /// An attached UE of cell 0 with one QCI 9 E-RAB (id 5) whose DRB the
    /// UE side holds, security active and capabilities known; @p mme_id is
    /// its MME UE S1AP ID and *@p teid our S1-U TEID of the E-RAB.
    LteUeCtx *attached_with_erab(uint32_t mme_id, uint32_t *teid, bool long_pdcp_sn = false)
    {
        const Bytes nas = {0x07, 0x41, 0x71, 0x08, 0x09};
        LteUeCtx *ue = attach(nas);
        // Takes the Initial UE Message off the MME's queue; each later next() relies on the
        // earlier PDUs having been taken.
        EXPECT_EQ(next().code(), kInitialUeMessage);
        rec = rrc_test::DlRecord();
        EXPECT_TRUE(mme_send(initial_context_setup(ue, mme_id, {0x27, 0x01}), false));
        auto texts = ue_texts(ue);
        // ASSERT macros cannot be used in a function that returns a value, so the check is
        // repeated with an explicit return to keep texts[0] from being read out of an empty
        // vector.
        EXPECT_EQ(texts.size(), 1u);
        if (texts.size() != 1)
            return nullptr;
        // The UE side takes the keys only after the SecurityModeCommand has been read and before
        // its answer, which already needs a MAC-I. The two 2s are the selected EIA2 and EEA2.
        rbs_set_security(&ue_rbs, 2, 2, kKey.data());
        ue_up.pdus.clear();
        // The final argument sends the message with a MAC-I but unciphered, as ciphering starts
        // only after SecurityModeComplete.
        ue_send_dcch(ue,
                     rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                           "{ message c1: securityModeComplete: { "
                                           "rrc-TransactionIdentifier " +
                                                   std::to_string(transaction_id(texts[0])) +
                                                   ", criticalExtensions securityModeComplete-r8: "
                                                   "{} } }"),
                     true);
        texts = ue_texts(ue);
        EXPECT_EQ(texts.size(), 1u);
        if (texts.size() != 1)
            return nullptr;
        ue_send_dcch(ue, cap_info(transaction_id(texts[0]), long_pdcp_sn));
        texts = ue_texts(ue);
        EXPECT_EQ(texts.size(), 1u);
        if (texts.size() != 1)
            return nullptr;
        // The capability indication crosses a real SCTP socket, so the loop has to run until it
        // arrives. It is taken before the reconfiguration completes, or the next() below would
        // return it instead of the context setup response.
        run([&] { return pending() > 0; });
        EXPECT_EQ(next().code(), kUeCapabilityInfoIndication);
        EXPECT_EQ(ue_apply_drbs(&ue_drb_up), 1);
        complete(ue, transaction_id(texts[0]));
        Pdu resp = next();
        EXPECT_EQ(resp.code(), kInitialContextSetup);
        Erab *e = ue_find_erab_by_id(&ue->c, 5);
        EXPECT_NE(e, nullptr);
        // On this and the other early returns *teid is left untouched, so callers must check the
        // returned pointer before using it.
        if (!e || !e->tunnel[0])
            return nullptr;
        *teid = static_cast<GtpuTunnel *>(e->tunnel[0])->teid;
        return ue;
    }

    // Runs the network and the radio until @p done (bounded by 5 s).
    bool run_radio(LteUeCtx *ue, const std::function<bool()> &done)
    {
        // Each turn exchanges radio data only while the UE still exists, since a release may free
        // it during the run.
        return run([&] {
            if (alive(ue))
                pump(ue, 1);
            // A wait of 0 handles what is due and returns without blocking, so the network loop
            // and the radio keep taking turns.
            lte_deadline_queue_wait(&enb->queue, 0, nullptr);
            return done();
        });
    }
};


} // namespace attach_test
