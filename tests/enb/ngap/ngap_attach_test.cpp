// An LTE UE of the ng-eNB on the 5G core, end to end: the test AMF over
// SCTP (NG Setup done by the fixture), a test UPF UDP socket on loopback and
// the RRC-level test UE (real MAC-I and ciphering). RRCConnectionRequest-r15,
// setup complete, Initial UE Message, Downlink NAS Transport, Initial
// Context Setup with one PDU session (one QoS flow, 5QI 9), security mode,
// capability transfer, the reconfiguration whose DRB carries NR PDCP and
// SDAP (nr-RadioBearerConfig1-r15), the Initial Context Setup Response with
// our NG-U endpoint; a downlink G-PDU with its QFI in a PDU Session
// Container reaches the flow's DRB behind an SDAP header, an uplink SDU
// reaches the UPF with a UL PDU Session Container; then PDU Session Resource
// Setup and Release of a second session and UE Context Release (TS 38.413
// 8.2, 8.3, 8.6; TS 36.331 5.3.10.3; TS 37.324 6.2; TS 38.415 5.5).
#include "ng_test_amf.h"

#include "common/asn1/nr_rrc.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "libcutils/alloc.h"

#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ng_test;
using rrc_test::Bytes;

namespace
{

// NGAP procedure codes and IE ids (TS 38.413 9.4.7).
constexpr int kDlNas = 4, kInitialContextSetup = 14, kInitialUe = 15, kPduRelease = 28,
              kPduSetup = 29, kUeContextRelease = 41, kErrorIndication = 9,
              kCapabilityInfo = 44, kUlNas = 46;

// K_gNB of the test (32 arbitrary bytes).
const Bytes kKey = {0x3c, 0x14, 0x9a, 0x01, 0x72, 0xee, 0x55, 0x10, 0x2b, 0x66, 0x81,
                    0x90, 0x4d, 0x0f, 0xa7, 0x31, 0x18, 0xc2, 0x5e, 0x73, 0x09, 0xbb,
                    0x44, 0x2a, 0x6d, 0x80, 0x1f, 0xe4, 0x35, 0x97, 0xc8, 0x02};
// Two uplink TEIDs that differ in the last octet, one per session. The tests with two sessions
// need distinct tunnels, since the eNB finds a session by the UPF's address and TEID and both
// sessions share the address.
constexpr uint32_t kUpfTeid = 0x0B0C0D0E, kUpfTeid2 = 0x0B0C0D0F;
// Bit 32 is set on purpose: cut to 32 bits this value would read 0x123, so the comparisons of
// ue->amf_ue_id and amf_ue_id() also show that the identity is carried in more than 32 bits.
constexpr uint64_t kAmfId = 0x0100000123ull; // 40 bits
// A session's NAS PDU: integrity protected and ciphered (opaque to tshark).
const Bytes kSmNas = {0x7E, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x7E, 0x00, 0x68};

// A UECapabilityInformation with one eutra container declaring NR PDCP
// (pdcp-ParametersNR-r15).
Bytes
cap_info(int tid)
{
    // The capability is encoded first, as a message of its own, because the outer
    // UECapabilityInformation carries it as an opaque octet string. Its text stops before the
    // later release extensions, so the eNB finds no NR PDCP support in it and the tests set
    // pdcp_nr_present by hand.
    const Bytes cap = rrc_test::encode_text(
            asn1_type_lte_rrc_UE_EUTRA_Capability,
            "{ accessStratumRelease rel15, ue-Category 4, pdcp-Parameters { supportedROHC-Profiles "
            "{ profile0x0001-r15 FALSE, profile0x0002-r15 FALSE, profile0x0003-r15 FALSE, "
            "profile0x0004-r15 FALSE, profile0x0006-r15 FALSE, profile0x0101-r15 FALSE, "
            "profile0x0102-r15 FALSE, profile0x0103-r15 FALSE, profile0x0104-r15 FALSE } }, "
            "phyLayerParameters { ue-TxAntennaSelectionSupported FALSE, "
            "ue-SpecificRefSigsSupported FALSE }, rf-Parameters { supportedBandListEUTRA { { "
            "bandEUTRA 7, halfDuplex FALSE } } }, measParameters { bandListEUTRA { { "
            "interFreqBandList { { interFreqNeedForGaps FALSE } } } } }, interRAT-Parameters { } "
            "}");
    // The transaction id has to be that of the enquiry being answered, so callers pass
    // transaction_id() of the message they just read. The inner encoding is pasted in as a hex
    // string literal of the ASN.1 value notation.
    return rrc_test::encode_text(
            asn1_type_lte_rrc_UL_DCCH_Message,
            "{ message c1: ueCapabilityInformation: { rrc-TransactionIdentifier " +
                    std::to_string(tid) +
                    ", criticalExtensions c1: ueCapabilityInformation-r8: { "
                    "ue-CapabilityRAT-ContainerList { { rat-Type eutra, "
                    "ueCapabilityRAT-Container '" +
                    rrc_test::hex(cap) + "'H } } } } }");
}

// Reads the RRC transaction id out of a decoded message text, or gives -1 when the text has none.
// The tests echo it in their completes.
int
transaction_id(const std::string &t)
{
    // The search string is 26 characters long with its trailing blank, so t[i + 26] is the digit
    // after it. One digit is enough because the RRC transaction identifier ranges from 0 to 3.
    const size_t i = t.find("rrc-TransactionIdentifier ");
    return i == std::string::npos ? -1 : t[i + 26] - '0';
}

// A G-PDU with a DL PDU Session Container carrying @p qfi (TS 29.281 5.2,
// TS 38.415 5.5.2.1).
Bytes
gpdu_dl(uint32_t teid, uint8_t qfi, const Bytes &payload)
{
    // The GTP-U length counts what follows the 8-octet mandatory header: 4 octets of sequence
    // number, N-PDU number and next type, 4 octets of extension header, then the payload. A
    // 200-octet packet gives 208, sent as 0x00 0xD0.
    const size_t len = payload.size() + 8;
    // 0x34 is version 1, protocol type GTP and the E flag, without S or PN; the four optional
    // octets must still be there because E is set. 0xFF is the G-PDU message type.
    Bytes b = {0x34, 0xff, (uint8_t)(len >> 8), (uint8_t)len, (uint8_t)(teid >> 24),
               (uint8_t)(teid >> 16), (uint8_t)(teid >> 8), (uint8_t)teid,
               0x00, 0x00, 0x00, 0x85, // seq, N-PDU, next type: PDU Session Container
               0x01, 0x00, qfi, 0x00}; // length 1, type 0 (DL), QFI, no next
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Makes a recognisable payload rather than a valid IP packet: just the first octet looks like
// IPv4. The length must be at least 1, as that octet is written whatever the length.
Bytes
ip_packet(uint8_t seed, int len)
{
    Bytes b((size_t)len);
    // Octet i is seed + 7i modulo 256: seed 0x21 gives 0x28 at index 1 and 0x2F at index 2. As 7
    // is odd, the pattern repeats after 256 octets and not earlier, so a lost or shifted octet
    // shows in the comparison.
    for (int i = 0; i < len; i++)
        b[(size_t)i] = (uint8_t)(seed + i * 7);
    // 0x45 is IP version 4 with a header of five 32-bit words. It overwrites the seed octet, so
    // the pattern is seen from index 1 on.
    b[0] = 0x45;
    return b;
}

// The upper layer of a test UE bearer. It copies the SDUs it is handed into a vector that a test
// can poll and compare. The bearer keeps the object's address as its opaque pointer, so the object
// must outlive any traffic on that bearer.
struct DrbUpper {
    std::vector<Bytes> sdus;
    // Matches the deliver callback of RbParams, hence static with an opaque pointer. One call can
    // bring several SDUs, chained through pdcp_sdu_next().
    static void deliver(void *o, PacketBuf *first)
    {
        DrbUpper *u = static_cast<DrbUpper *>(o);
        for (PacketBuf *p = first; p; p = pdcp_sdu_next(p))
            u->sdus.emplace_back(p->data, p->data + p->len);
        // The list belongs to this callback once it is delivered. It is freed as a whole after the
        // loop, since the walk above still reads each buffer's link and data.
        pdcp_sdu_list_free(first);
    }
};

// The test UPF: a UDP socket on a loopback address of its own, port 2152.
struct Upf {
    // -1 means no socket; open() loops while this holds and the destructor closes the socket
    // otherwise.
    int fd = -1;
    uint32_t addr = 0; // host order
    // Looks for a loopback address on which port 2152 is free and binds a non-blocking socket to
    // it. Tries at most 16 addresses, and returns false if none can be bound or no socket can be
    // made; SetUp() then skips the test.
    bool open()
    {
        // The process id spreads test processes that run at the same time over different
        // addresses, as the port itself has to stay the GTP-U one.
        const uint32_t p = (uint32_t)getpid();
        for (int k = 0; k < 16 && fd < 0; k++) {
            addr = 0x7F000001u | ((30 + (p + (uint32_t)k) % 200) << 16) |
                   (((p / 200 + (uint32_t)k) % 250 + 2) << 8);
            const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (s < 0)
                return false;
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(2152);
            a.sin_addr.s_addr = htonl(addr);
            // A failed bind, for instance because the address is in use, closes this socket and
            // lets the loop try the next address. fd is set on success alone, which also ends the
            // loop.
            if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                fd = s;
            else
                close(s);
        }
        return fd >= 0;
    }
    // Runs as the fixture is destroyed, so after TearDown(); the eNB can still send to this
    // address while its UEs are being freed.
    ~Upf()
    {
        if (fd >= 0)
            close(fd);
    }
    // Passes the size of sockaddr_in, so the target has to be an IPv4 address, as enb->gtp_addr
    // is. The result is not looked at: a datagram that was not sent shows up as a timeout in the
    // caller's run_radio().
    void send_to(const sockaddr_storage &to, const Bytes &d) const
    {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof(sockaddr_in));
    }
    // Takes one waiting datagram. Returns false at once, with *d untouched, when there is none, so
    // it can serve directly as the condition of run_radio().
    bool recv(Bytes *d) const
    {
        // No UDP payload over IPv4 exceeds this size, so a datagram is not cut short.
        uint8_t buf[65536];
        // The :: is needed: inside this class a plain recv names the member function.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            return false;
        d->assign(buf, buf + n);
        return true;
    }
};

// The fixture of the attach and session tests: the test AMF of the base class plus a test UPF and
// the UE's data bearers. It offers builders for the AMF's requests, readers for the eNB's answers,
// and bring_up() to reach a connected UE. A typical step sends a request with amf_send(), reads
// the UE's messages with ue_texts(), answers with complete() and takes the NGAP reply with next().
struct NgAttach : NgTestAmf {
    Upf upf;
    // Receives what the UE gets on the DRB of session 5 in the user data test.
    DrbUpper ue_drb_up;
    // Tells TearDown() whether the deadline queue was initialised. SetUp() may return before that
    // point, and the queue must not be ended then.
    bool queue_up = false;
    std::vector<Bytes> gpdus; ///< the G-PDUs of the test, for tshark

    void SetUp() override
    {
        // The base can skip the test or fail inside its own SetUp(), which does not stop this
        // function by itself. Hence the explicit check, before enb or real_net are touched.
        NgTestAmf::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        lte_deadline_queue_init(&enb->queue);
        queue_up = true;
        if (!upf.open())
            GTEST_SKIP() << "no loopback address for the test UPF on port 2152";
        // The eNB's GTP-U address is read back from the socket that is really bound. The tests use
        // it as the target of upf.send_to().
        socklen_t l = sizeof enb->gtp_addr;
        ASSERT_EQ(getsockname(real_net->gtp->fd, reinterpret_cast<sockaddr *>(&enb->gtp_addr), &l),
                  0);
    }
    // Runs even when SetUp() skipped or failed, so each step checks that its part was set up. The
    // UEs are freed while the deadline queue is still there, the queue is ended next, and the base
    // takes down the rest last.
    void TearDown() override
    {
        if (loop)
            free_all_ues();
        if (queue_up)
            lte_deadline_queue_end(&enb->queue);
        NgTestAmf::TearDown();
    }

    // What a PDUSessionResourceSetupRequestTransfer of the test holds.
    struct TrOpts {
        // The uplink tunnel end at the UPF. Sessions that exist side by side need different
        // values.
        uint32_t teid = kUpfTeid;
        int qfi = 1;
        // 5QI 9 is a non-GBR class, which goes with the default of a session AMBR and no GBR
        // information. A GBR class such as 5QI 1 is used together with gbr = true.
        int five_qi = 9;
        uint64_t ambr = 50000000; ///< 0: no session AMBR
        bool gbr = false;         ///< GBR QoS flow information (1 Mbit/s)
        int integrity = -1;       ///< SecurityIndication: -1 none, 0 required, 1 preferred, 2 not-needed
        int max_rate = 0;         ///< maximumIntegrityProtectedDataRate-UL: 0 bitrate64kbs, 1 max-UE-rate
        // With qfi 1 and flows 2 the request holds QFIs 1 and 2, both with the same 5QI and GBR
        // settings.
        int flows = 1;            ///< QoS flows qfi, qfi + 1, ...
    };

    // Builds the transfer container that the setup messages carry as an octet string: the value is
    // filled in, encoded on its own in aligned PER and returned as bytes. IEs are left out
    // according to the options, which is how the tests produce requests the eNB has to refuse.
    Bytes transfer(const TrOpts &o) const
    {
        auto *t = static_cast<Ngap_PDUSessionResourceSetupRequestTransfer *>(
                asn1_new_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer));
        // The generated IE list type is viewed as the generic ApIeList, so that one helper can
        // append IEs to any message or transfer. ngap_add_ie() returns the new IE's value, which
        // is filled in place.
        auto *ies = reinterpret_cast<ApIeList *>(&t->protocolIEs);
        // Rate 0 leaves the IE out altogether instead of sending a zero rate: "no session AMBR" is
        // the case the tests are after.
        if (o.ambr) {
            auto *ambr = static_cast<Ngap_PDUSessionAggregateMaximumBitRate *>(ngap_add_ie(
                    ies, 130, asn1_type_ngap_PDUSessionAggregateMaximumBitRate, 0));
            asn1_bigint_set_u64(&ambr->pDUSessionAggregateMaximumBitRateDL, o.ambr);
            asn1_bigint_set_u64(&ambr->pDUSessionAggregateMaximumBitRateUL, o.ambr);
        }
        auto *ul = static_cast<Ngap_UPTransportLayerInformation *>(
                ngap_add_ie(ies, 139, asn1_type_ngap_UPTransportLayerInformation, 0));
        ul->choice = 0;
        // upf.addr is in host order and the IE wants the most significant octet first, so the
        // address is split by shifts and not copied from memory.
        const uint8_t a[4] = {(uint8_t)(upf.addr >> 24), (uint8_t)(upf.addr >> 16),
                              (uint8_t)(upf.addr >> 8), (uint8_t)upf.addr};
        asn1_set_bit_string_bytes(&ul->u.gTPTunnel.transportLayerAddress, a, 32);
        asn1_set_octet_string_int(&ul->u.gTPTunnel.gTP_TEID, 4, o.teid);
        *static_cast<uint32_t *>(ngap_add_ie(ies, 134, asn1_type_ngap_PDUSessionType, 0)) = 0;
        if (o.integrity >= 0) {
            auto *si = static_cast<Ngap_SecurityIndication *>(
                    ngap_add_ie(ies, 138, asn1_type_ngap_SecurityIndication, 0));
            si->integrityProtectionIndication = (uint32_t)o.integrity;
            si->confidentialityProtectionIndication = 1; // preferred
            // The data rate limit goes along with "required" and "preferred" and is left out for
            // "not-needed", where no integrity protection has to be dimensioned.
            si->maximumIntegrityProtectedDataRate_UL_present = o.integrity != 2;
            si->maximumIntegrityProtectedDataRate_UL = (uint32_t)o.max_rate;
        }
        auto *fl = static_cast<Ngap_QosFlowSetupRequestList *>(
                ngap_add_ie(ies, 136, asn1_type_ngap_QosFlowSetupRequestList, 0));
        for (int k = 0; k < o.flows; k++) {
            auto *f = grow(fl);
            f->qosFlowIdentifier = o.qfi + k;
            f->qosFlowLevelQosParameters.qosCharacteristics.choice = 0;
            f->qosFlowLevelQosParameters.qosCharacteristics.u.nonDynamic5QI.fiveQI = o.five_qi;
            f->qosFlowLevelQosParameters.allocationAndRetentionPriority.priorityLevelARP = 9;
            // Both directions get the same 1 Mbit/s as maximum and as guaranteed rate. Admission
            // adds the guaranteed rate to the UE's and the cell's totals.
            if (o.gbr) {
                auto *g = &f->qosFlowLevelQosParameters.gBR_QosInformation;
                f->qosFlowLevelQosParameters.gBR_QosInformation_present = 1;
                asn1_bigint_set_u64(&g->maximumFlowBitRateDL, 1000000);
                asn1_bigint_set_u64(&g->maximumFlowBitRateUL, 1000000);
                asn1_bigint_set_u64(&g->guaranteedFlowBitRateDL, 1000000);
                asn1_bigint_set_u64(&g->guaranteedFlowBitRateUL, 1000000);
            }
        }
        uint8_t *buf = nullptr;
        const int64_t n =
                asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
        // A failed encoding gives an empty byte string, not an error: n is 0 or negative then, and
        // buf + 0 is an empty range. The encoder's buffer and the value tree are separate
        // allocations, so both are freed below.
        Bytes b(buf, buf + (n > 0 ? n : 0));
        asn1_free(buf);
        asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
        return b;
    }
    // The common case of one non-GBR flow with a session AMBR; the options keep their defaults
    // apart from the tunnel and the QFI.
    Bytes setup_transfer(uint32_t teid, int qfi) const
    {
        TrOpts o;
        o.teid = teid;
        o.qfi = qfi;
        return transfer(o);
    }

    // Builds the AMF's request that turns an attached UE into one with a context: identities,
    // GUAMI, slice, UE-AMBR, security and the NAS PDU. A session of 0 or less leaves out the
    // session list; otherwise that session gets one flow with QFI 1 towards kUpfTeid.
    AmfPdu initial_context_setup(LteUeCtx *ue, const Bytes &nas, int session) const
    {
        AmfPdu p(AP_INITIATING_MESSAGE, kInitialContextSetup,
                 asn1_type_ngap_InitialContextSetupRequest, 0);
        p.ids((int64_t)kAmfId, ue->c.enb_ue_id);
        // The eNB keeps this GUAMI with the UE. The reestablishment test later expects the same
        // one in the new context.
        ngap_set_guami(p.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &kGuami);
        auto *an = p.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 0);
        // SST 1 is the slice the cell announces in its NG Setup Request. Other SSTs are used
        // further down to provoke slice-not-supported.
        const CnSnssai s = {1, 0, 0};
        ngap_set_s_nssai(&grow(an)->s_NSSAI, &s);
        auto *ambr = p.add<Ngap_UEAggregateMaximumBitRate>(110,
                                                           asn1_type_ngap_UEAggregateMaximumBitRate, 1);
        asn1_bigint_set_u64(&ambr->uEAggregateMaximumBitRateDL, 100000000);
        asn1_bigint_set_u64(&ambr->uEAggregateMaximumBitRateUL, 50000000);
        if (session > 0) {
            auto *l = p.add<Ngap_PDUSessionResourceSetupListCxtReq>(
                    71, asn1_type_ngap_PDUSessionResourceSetupListCxtReq, 0);
            auto *it = grow(l);
            it->pDUSessionID = (uint32_t)session;
            ngap_set_s_nssai(&it->s_NSSAI, &s);
            const Bytes tr = setup_transfer(kUpfTeid, 1);
            asn1_set_octet_string_bytes(&it->pDUSessionResourceSetupRequestTransfer, tr.data(),
                                        tr.size());
        }
        auto *sec = p.add<Ngap_UESecurityCapabilities>(119, asn1_type_ngap_UESecurityCapabilities, 0);
        // The leftmost bit stands for algorithm 1. 0xE0 allows ciphering algorithms 1 to 3 and
        // 0xC0 integrity algorithms 1 and 2. The test UE is then set to algorithm 2 for both, so
        // the eNB's choice has to come out as 2 or the protected messages cannot be read.
        const uint8_t ea[2] = {0xE0, 0x00}, ia[2] = {0xC0, 0x00};
        asn1_set_bit_string_bytes(&sec->nRencryptionAlgorithms, ea, 16);
        asn1_set_bit_string_bytes(&sec->nRintegrityProtectionAlgorithms, ia, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAencryptionAlgorithms, ea, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAintegrityProtectionAlgorithms, ia, 16);
        // 256 bits, the 32 octets of kKey. The UE side derives its keys from the same array in
        // rbs_set_security(), which is what lets the two ends understand each other.
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(94, asn1_type_ngap_SecurityKey, 0),
                                  kKey.data(), 256);
        p.nas(nas);
        return p;
    }

    // Shorthand for a session with one default flow; the work is done by the overload below, which
    // takes a ready transfer.
    AmfPdu pdu_session_setup(LteUeCtx *ue, int id, uint32_t teid, int qfi, const Bytes &nas) const
    {
        TrOpts o;
        o.teid = teid;
        o.qfi = qfi;
        return pdu_session_setup(ue, id, transfer(o), nas);
    }
    // Takes the transfer as bytes, so a test can send one with unusual contents. The NAS PDU goes
    // into the session's item and not beside the list: if the session fails, the UE must not
    // receive it.
    AmfPdu pdu_session_setup(LteUeCtx *ue, int id, const Bytes &tr, const Bytes &nas) const
    {
        AmfPdu p(AP_INITIATING_MESSAGE, kPduSetup, asn1_type_ngap_PDUSessionResourceSetupRequest, 0);
        p.ids((int64_t)kAmfId, ue->c.enb_ue_id);
        auto *l = p.add<Ngap_PDUSessionResourceSetupListSUReq>(
                74, asn1_type_ngap_PDUSessionResourceSetupListSUReq, 0);
        auto *it = grow(l);
        it->pDUSessionID = (uint32_t)id;
        it->pDUSessionNAS_PDU_present = 1;
        asn1_set_octet_string_bytes(&it->pDUSessionNAS_PDU, nas.data(), nas.size());
        const CnSnssai s = {1, 0, 0};
        ngap_set_s_nssai(&it->s_NSSAI, &s);
        asn1_set_octet_string_bytes(&it->pDUSessionResourceSetupRequestTransfer, tr.data(),
                                    tr.size());
        return p;
    }

    // Releases any number of sessions in one command. Identities the UE does not have can be
    // listed as well; the eNB reports them as released too.
    static AmfPdu pdu_session_release(LteUeCtx *ue, std::vector<int> ids)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, kPduRelease,
                 asn1_type_ngap_PDUSessionResourceReleaseCommand, 0);
        p.ids((int64_t)kAmfId, ue->c.enb_ue_id);
        auto *l = p.add<Ngap_PDUSessionResourceToReleaseListRelCmd>(
                79, asn1_type_ngap_PDUSessionResourceToReleaseListRelCmd, 0);
        for (int id : ids) {
            auto *it = grow(l);
            it->pDUSessionID = (uint32_t)id;
            Ngap_PDUSessionResourceReleaseCommandTransfer t = {};
            t.cause.choice = 2; // nas
            t.cause.u.nas = 0;  // normal-release
            uint8_t *buf = nullptr;
            const int64_t n = asn1_aper_encode(
                    &buf, asn1_type_ngap_PDUSessionResourceReleaseCommandTransfer, &t);
            // The encoder's buffer is handed over to the item instead of being copied, so it is
            // not freed here. A failed encoding leaves a length of 0.
            it->pDUSessionResourceReleaseCommandTransfer.buf = buf;
            it->pDUSessionResourceReleaseCommandTransfer.len = (uint64_t)(n > 0 ? n : 0);
        }
        return p;
    }

    // Returns the downlink DCCH messages the UE has read, as flat text to search in. The tests
    // rely on seeing just the messages that came since the last call: they check the count as well
    // as the contents, and an empty result proves that no RRC message was sent.
    std::vector<std::string> ue_texts(LteUeCtx *ue)
    {
        std::vector<std::string> out;
        for (const Bytes &b : ue_read_dcch(ue))
            out.push_back(
                    rrc_test::flat(rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b)));
        return out;
    }

    // Decodes the newest recorded downlink DCCH message into a structure, for values that are
    // awkward to pick out of the text. Returns null when nothing is recorded or the decoding
    // fails; otherwise the caller frees the result.
    LteRrc_DL_DCCH_Message *last_dcch()
    {
        void *v = nullptr;
        if (rec.dcch.empty() ||
            asn1_uper_decode(&v, asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch.back().data(),
                             rec.dcch.back().size(), nullptr) < 0)
            return nullptr;
        return static_cast<LteRrc_DL_DCCH_Message *>(v);
    }

    // The UE applies the DRBs of the last reconfiguration: the LTE leg of
    // each DRB-ToAddMod with the NR PDCP and SDAP of its entry in
    // nr-RadioBearerConfig1-r15. @p nr_text receives that configuration.
    int ue_apply_drbs(DrbUpper *up, std::string *nr_text)
    {
        LteRrc_DL_DCCH_Message *m = last_dcch();
        if (!m)
            return -1;
        const auto &r8 = m->message.u.c1.u.rrcConnectionReconfiguration.criticalExtensions.u.c1.u
                                 .rrcConnectionReconfiguration_r8;
        // Eight steps through the nested extensions of the LTE reconfiguration: v890, v920, v1020,
        // v1130, v1250, v1310, v1430 and v1510. The last one holds the NR radio bearer
        // configuration as an octet string.
        const auto *v1510 = &r8.nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                     .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                     .nonCriticalExtension.nonCriticalExtension;
        NrRrc_RadioBearerConfig *rbc = nullptr;
        if (v1510->nr_RadioBearerConfig1_r15_present) {
            void *v = nullptr;
            // The NR configuration is an encoded message of its own inside the LTE one, so it is
            // decoded separately: once as a structure to set up bearers, and once as text for the
            // test's string checks.
            if (asn1_uper_decode(&v, asn1_type_nr_rrc_RadioBearerConfig,
                                 v1510->nr_RadioBearerConfig1_r15.buf,
                                 v1510->nr_RadioBearerConfig1_r15.len, nullptr) > 0)
                rbc = static_cast<NrRrc_RadioBearerConfig *>(v);
            const Bytes enc(v1510->nr_RadioBearerConfig1_r15.buf,
                            v1510->nr_RadioBearerConfig1_r15.buf +
                                    v1510->nr_RadioBearerConfig1_r15.len);
            *nr_text = rrc_test::flat(rrc_test::decode_text(asn1_type_nr_rrc_RadioBearerConfig, enc));
        }
        int added = 0;
        if (rbc && r8.radioResourceConfigDedicated_present &&
            r8.radioResourceConfigDedicated.drb_ToAddModList_present) {
            const auto &l = r8.radioResourceConfigDedicated.drb_ToAddModList;
            for (uint64_t i = 0; i < l.count; i++) {
                const NrRrc_DRB_ToAddMod *nr = nullptr;
                // The two lists need not have the same order. The LTE part (RLC and logical
                // channel) and the NR part (PDCP and SDAP) of one bearer belong together by their
                // DRB identity.
                for (uint64_t k = 0; k < rbc->drb_ToAddModList.count; k++)
                    if (rbc->drb_ToAddModList.elems[k].drb_Identity == l.elems[i].drb_Identity)
                        nr = &rbc->drb_ToAddModList.elems[k];
                DrbFillArgs args = {};
                // This is the UE's end of the bearer, while the configuration is the one the eNB
                // sent, so the parameters are asked for in mirrored form.
                args.mirror = 1;
                args.tx_fifo_size = 1 << 20;
                RbParams p;
                memset(&p, 0, sizeof p);
                // A bearer without an NR entry, or with parameters that cannot be derived, is
                // passed over and not counted. The caller sees it as a lower return value.
                if (!nr || fill_rbp_from_drb_add(&p, &l.elems[i], &args, nr) != 0)
                    continue;
                // Set after the fill function, which works on the cleared structure: the callback
                // and its collector are the test's own and not part of the configuration.
                p.deliver = DrbUpper::deliver;
                p.deliver_opaque = up;
                if (rb_alloc(&ue_rbs, &p))
                    added++;
            }
        }
        // Freed after the loop, because nr points into this tree while the bearers are being made.
        if (rbc)
            asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
        asn1_free_value(asn1_type_lte_rrc_DL_DCCH_Message, m);
        // The number of bearers really created, not the number listed. The tests compare it with
        // the one DRB they expect, so a bearer that was passed over makes them fail.
        return added;
    }

    // Sends the UE's RRCConnectionReconfigurationComplete. Most session procedures are answered to
    // the AMF on receipt of this message, so the tests check for an empty NGAP queue before
    // calling it and for the answer afterwards.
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

    // Drives both halves until done() holds or the time is up: run() takes care of the sockets,
    // and each round also moves the radio and the deadline queue on by one step. A done() that
    // returns false with a short timeout just lets time pass, to show that nothing more arrives.
    bool run_radio(LteUeCtx *ue, const std::function<bool()> &done, int timeout = 5000)
    {
        return run(
                [&] {
                    // The UE can be freed by what happens in an earlier round, so it is looked up
                    // again each time before use.
                    if (alive(ue))
                        pump(ue, 1);
                    // A timeout of 0 handles what is due without blocking, so the loop gets back
                    // to the sockets and to done().
                    lte_deadline_queue_wait(&enb->queue, 0, nullptr);
                    return done();
                },
                timeout);
    }

    // The setup response transfer's DL tunnel TEID and associated QFIs.
    static uint32_t response_teid(const ASN1OctetString &o, std::vector<int> *qfis)
    {
        void *v = nullptr;
        // Returns 0 if the transfer cannot be decoded, and likewise below if the TEID is not 4
        // octets long. Callers treat 0 as the error value, which is why they check the result
        // against 0.
        if (asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, o.buf,
                             o.len, nullptr) <= 0)
            return 0;
        auto *t = static_cast<Ngap_PDUSessionResourceSetupResponseTransfer *>(v);
        const auto &g = t->dLQosFlowPerTNLInformation.uPTransportLayerInformation.u.gTPTunnel;
        // The TEID is sent with the most significant octet first: octets 0B 0C 0D 0E read as
        // 0x0B0C0D0E. The cast comes before the shift so that a first octet of 0x80 or more does
        // not overflow a signed int.
        const uint32_t teid = g.gTP_TEID.len == 4 ? (uint32_t)g.gTP_TEID.buf[0] << 24 |
                                                            (uint32_t)g.gTP_TEID.buf[1] << 16 |
                                                            (uint32_t)g.gTP_TEID.buf[2] << 8 |
                                                            g.gTP_TEID.buf[3]
                                                  : 0;
        // Appends to the caller's vector without clearing it, so the vector has to be empty on
        // entry for the comparison with the expected QFIs to work.
        for (uint64_t i = 0; i < t->dLQosFlowPerTNLInformation.associatedQosFlowList.count; i++)
            qfis->push_back(
                    t->dLQosFlowPerTNLInformation.associatedQosFlowList.elems[i].qosFlowIdentifier);
        asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, t);
        return teid;
    }

    // A 5GC UE through Initial Context Setup (no session), security, the
    // capability transfer and the first reconfiguration, with NR PDCP.
    LteUeCtx *bring_up()
    {
        const Bytes reg_req = {0x7E, 0x00, 0x41, 0x79, 0x00, 0x0B, 0xF2, 0x00, 0xF1,
                               0x10, 0x80, 0xF0, 0x45, 0x12, 0x34, 0x56, 0x78};
        // attach_known() yields a UE whose AMF identity is already set to kAmfId. The requests
        // built for it below name the UE by that identity and enb_ue_id.
        LteUeCtx *ue = attach_known(kAmfId, reg_req);
        const Bytes acc = {0x7E, 0x02, 0x11, 0x22, 0x33, 0x44, 0x01, 0x7E, 0x00, 0x42};
        // Session 0 means none: the UE gets a context and security but no DRB, and each test then
        // adds the sessions it needs.
        EXPECT_TRUE(amf_send(initial_context_setup(ue, acc, 0), false));
        auto texts = ue_texts(ue);
        EXPECT_EQ(texts.size(), 1u);
        // The fatal ASSERT macros work in functions returning void, not here. So the check is an
        // EXPECT followed by a null return, and callers do the ASSERT_NE(ue, nullptr).
        if (texts.empty())
            return nullptr;
        // Done after the SecurityModeCommand was read and before the complete is sent: the command
        // arrives before the UE has keys, and the complete must already be protected with them.
        rbs_set_security(&ue_rbs, 2, 2, kKey.data());
        ue_send_dcch(ue,
                     rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                           "{ message c1: securityModeComplete: { "
                                           "rrc-TransactionIdentifier " +
                                                   std::to_string(transaction_id(texts[0])) +
                                                   ", criticalExtensions "
                                                   "securityModeComplete-r8: {} } }"),
                     true);
        texts = ue_texts(ue);
        EXPECT_EQ(texts.size(), 1u);
        if (texts.empty())
            return nullptr;
        ue_send_dcch(ue, cap_info(transaction_id(texts[0])));
        texts = ue_texts(ue);
        EXPECT_EQ(texts.size(), 1u);
        if (texts.empty())
            return nullptr;
        // The capability reaches the AMF ahead of the context setup response, which waits for the
        // reconfiguration complete sent on the next line. The two next() calls depend on this
        // order.
        EXPECT_EQ(next().code(), kCapabilityInfo);
        complete(ue, transaction_id(texts[0]));
        NgPdu r = next();
        EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
        EXPECT_EQ(r.code(), kInitialContextSetup);
        // The test capability cannot declare NR PDCP, and without this flag a session setup is
        // refused with failure-in-radio-interface-procedure. Setting it here lets the tests built
        // on bring_up() add sessions.
        ue->c.eutra_caps.pdcp_nr_present = 1;
        return ue;
    }

    // The radio-network cause of the single failed session of a setup
    // response, or -1.
    static int failed_cause(const NgPdu &p, int id)
    {
        const auto *fl = p.ie<Ngap_PDUSessionResourceFailedToSetupListSURes>(
                58, asn1_type_ngap_PDUSessionResourceFailedToSetupListSURes);
        // The answer must have exactly one failed session and it must be the expected one. Other
        // shapes give -1, which is no NGAP cause value, so a comparison with the expected cause
        // fails.
        if (!fl || fl->count != 1 || (int)fl->elems[0].pDUSessionID != id)
            return -1;
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceSetupUnsuccessfulTransfer,
                             fl->elems[0].pDUSessionResourceSetupUnsuccessfulTransfer.buf,
                             fl->elems[0].pDUSessionResourceSetupUnsuccessfulTransfer.len,
                             nullptr) <= 0)
            return -1;
        auto *u = static_cast<Ngap_PDUSessionResourceSetupUnsuccessfulTransfer *>(v);
        // Choice 0 is the radio-network group of causes. Values of the other groups overlap with
        // it in number, so they are turned into -1 instead of being mistaken for a radio-network
        // cause.
        const int c = u->cause.choice == 0 ? (int)u->cause.u.radioNetwork : -1;
        asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupUnsuccessfulTransfer, v);
        return c;
    }
};

} // namespace

// One long scenario in which later steps use what earlier ones left behind: the identities, the
// security state, the tunnel of session 5 and the UE's bearers. NGAP answers are taken in order
// with next(), so a new step must consume exactly the messages it causes.
TEST_F(NgAttach, LteUeOn5gcWithUserData)
{
    // The NG Setup Request the fixture answered: ng-eNB macro id, name,
    // one TA item with TAC 000101, PLMN 00101 and SST 1, PagingDRX v32.
    {
        // The first message the AMF side received. The fixture has answered it already, so it is
        // parsed here from the record and not through next().
        const std::string &m = amf_side->owner.messages[0];
        NgPdu req(Bytes(m.begin(), m.end()));
        ASSERT_EQ(req.code(), 21);
        // Stream 0 is for signalling that belongs to no UE. The Initial UE Message further down
        // has to use another stream.
        EXPECT_EQ(req.stream, 0);
        const auto *g = req.ie<Ngap_GlobalRANNodeID>(27, asn1_type_ngap_GlobalRANNodeID);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->choice, 1u);
        ASSERT_EQ(g->u.globalNgENB_ID.ngENB_ID.choice, 0u); // macroNgENB-ID
        EXPECT_EQ(g->u.globalNgENB_ID.ngENB_ID.u.macroNgENB_ID.len, 20u);
        // A macro identity of 20 bits, so the value is read from the bit string and compared as a
        // number, independent of the padding in its last octet.
        EXPECT_EQ(get_bit_string(&g->u.globalNgENB_ID.ngENB_ID.u.macroNgENB_ID), 0x1A2D0u);
        const auto *sup = req.ie<Ngap_SupportedTAList>(102, asn1_type_ngap_SupportedTAList);
        ASSERT_NE(sup, nullptr);
        ASSERT_EQ(sup->count, 1u);
        ASSERT_EQ(sup->elems[0].tAC.len, 3u);
        EXPECT_EQ(get_octet_string(&sup->elems[0].tAC), kTac);
        ASSERT_EQ(sup->elems[0].broadcastPLMNList.count, 1u);
        EXPECT_EQ(sup->elems[0].broadcastPLMNList.elems[0].tAISliceSupportList.count, 1u);
        const auto *drx = req.ie<uint32_t>(21, asn1_type_ngap_PagingDRX);
        ASSERT_NE(drx, nullptr);
        EXPECT_EQ(*drx, 0u); // v32
        std::vector<int> ids;
        for (auto &pr : req.ie_list())
            ids.push_back(pr.first);
        // The identifiers are checked in sequence, not as a set: GlobalRANNodeID, RANNodeName,
        // SupportedTAList and PagingDRX. NGAP fixes the order of the IEs in a message, so an IE
        // added to the request needs its place here too.
        EXPECT_EQ(ids, (std::vector<int>{27, 82, 102, 21}));
    }

    // ---- RRCConnectionRequest-r15 ... setup complete → Initial UE Message ----
    // Registration request with a 5G-GUTI (TS 24.501 8.2.6).
    const Bytes reg_req = {0x7E, 0x00, 0x41, 0x79, 0x00, 0x0B, 0xF2, 0x00, 0xF1,
                           0x10, 0x80, 0xF0, 0x45, 0x12, 0x34, 0x56, 0x78};
    LteUeCtx *ue = attach(reg_req);
    // The same eNB can serve UEs towards either core. This flag shows that the UE's 5GC connection
    // request was recognised, on which the NGAP path depends.
    ASSERT_EQ(ue->c.cn_5gc, 1);
    NgPdu init = next();
    ASSERT_EQ(init.code(), kInitialUe);
    EXPECT_EQ(init.ran_ue_id(), ue->c.enb_ue_id);
    EXPECT_EQ(init.nas(), reg_req);
    EXPECT_NE(init.stream, 0);
    const auto *uli = init.ie<Ngap_UserLocationInformation>(121, asn1_type_ngap_UserLocationInformation);
    ASSERT_NE(uli, nullptr);
    ASSERT_EQ(uli->choice, 0u); // EUTRA
    EXPECT_EQ(get_octet_string(&uli->u.userLocationInformationEUTRA.tAI.tAC), kTac);
    const auto *ctx_req = init.ie<uint32_t>(112, asn1_type_ngap_UEContextRequest);
    ASSERT_NE(ctx_req, nullptr);
    EXPECT_EQ(*ctx_req, 0u); // requested

    // ---- Downlink NAS Transport → DLInformationTransfer; the AMF UE id is learnt ----
    const Bytes auth_req = {0x7E, 0x00, 0x56, 0x00, 0x02, 0x00, 0x00};
    AmfPdu dl(AP_INITIATING_MESSAGE, kDlNas, asn1_type_ngap_DownlinkNASTransport, 1);
    dl.ids((int64_t)kAmfId, ue->c.enb_ue_id).nas(auth_req);
    ASSERT_TRUE(amf_send(dl, false));
    // The AMF's identity arrives with its first message to the UE; the uplink message below has to
    // carry it back.
    EXPECT_EQ(ue->amf_ue_id, kAmfId);
    auto texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("dlInformationTransfer"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(rrc_test::hex(auth_req)), std::string::npos) << texts[0];

    // ---- UL information transfer → Uplink NAS Transport ----
    // Authentication response with a 16-octet RES* (TS 24.501 8.2.2).
    Bytes auth_resp = {0x7E, 0x00, 0x57, 0x2D, 0x10};
    // The header announces 0x10 = 16 octets, and they are filled with 0xA0 to 0xAF. The content
    // does not matter to the eNB, which passes NAS through unread; it just has to come out
    // unchanged.
    for (int i = 0; i < 16; i++)
        auth_resp.push_back((uint8_t)(0xA0 + i));
    ue_send_dcch(ue, rrc_test::encode_text(
                             asn1_type_lte_rrc_UL_DCCH_Message,
                             "{ message c1: ulInformationTransfer: { criticalExtensions c1: "
                             "ulInformationTransfer-r8: { dedicatedInfoType dedicatedInfoNAS: '" +
                                     rrc_test::hex(auth_resp) + "'H } } }"));
    NgPdu ul_nas = next();
    ASSERT_EQ(ul_nas.code(), kUlNas);
    EXPECT_EQ(ul_nas.amf_ue_id(), (int64_t)kAmfId);
    EXPECT_EQ(ul_nas.nas(), auth_resp);

    // ---- Initial Context Setup with PDU session 5 → SecurityModeCommand ----
    // Integrity protected and ciphered (TS 24.501 9.1): opaque to tshark.
    const Bytes reg_accept = {0x7E, 0x02, 0x11, 0x22, 0x33, 0x44, 0x01, 0x7E, 0x00, 0x42};
    // Starts a fresh downlink record, so that last_dcch() and the message counts below refer to
    // this procedure.
    rec = rrc_test::DlRecord();
    const Bytes ics = initial_context_setup(ue, reg_accept, 5).encode();
    ASSERT_TRUE(amf_send_bytes(ics, false));
    // The setup must stay open until the UE has completed its reconfiguration. An answer at this
    // point could only be a failure.
    EXPECT_EQ(pending(), 0u) << "no failure";
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP);
    EXPECT_EQ(memcmp(ue->k_enb, kKey.data(), 32), 0);
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_NE(texts[0].find("securityModeCommand"), std::string::npos) << texts[0];
    const int smc_tid = transaction_id(texts[0]);
    rbs_set_security(&ue_rbs, 2, 2, kKey.data());
    // Drops what the UE's upper layer has collected so far, so what it holds later dates from
    // after security was switched on.
    ue_up.pdus.clear();
    ue_send_dcch(ue,
                 rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                       "{ message c1: securityModeComplete: { "
                                       "rrc-TransactionIdentifier " +
                                               std::to_string(smc_tid) +
                                               ", criticalExtensions securityModeComplete-r8: "
                                               "{} } }"),
                 true);
    EXPECT_EQ(ue->security_active, 1);
    // If the protected message was not accepted, the eNB's log tells the reason better than the
    // failed check does. It is printed before the later steps fail as a consequence.
    if (!ue->security_active)
        for (const std::string &l : log_lines())
            printf("%s\n", l.c_str());
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_NE(texts[0].find("ueCapabilityEnquiry"), std::string::npos) << texts[0];

    // ---- UECapabilityInformation → reconfiguration with NR PDCP and SDAP ----
    ue_send_dcch(ue, cap_info(transaction_id(texts[0])));
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    // A reference into texts, which is valid as long as texts is not assigned again. The
    // transaction id is copied out below because it is needed once more after further steps.
    const std::string &rc = texts[0];
    ASSERT_NE(rc.find("rrcConnectionReconfiguration"), std::string::npos) << rc;
    EXPECT_NE(rc.find("drb-ToAddModList { { drb-Identity 1"), std::string::npos) << rc;
    // EPS bearer identities belong to the 4G core. For a UE on the 5G core the DRB is tied to its
    // PDU session through the SDAP configuration instead.
    EXPECT_EQ(rc.find("eps-BearerIdentity"), std::string::npos) << rc;
    EXPECT_NE(rc.find("nr-RadioBearerConfig1-r15"), std::string::npos) << rc;
    EXPECT_NE(rc.find(rrc_test::hex(reg_accept)), std::string::npos) << rc;
    std::string nr;
    // The UE sets up its bearer before the complete is sent, so it is ready to receive as soon as
    // the eNB considers the session established.
    ASSERT_EQ(ue_apply_drbs(&ue_drb_up, &nr), 1);
    EXPECT_NE(nr.find("sdap-Config: { pdu-Session 5, sdap-HeaderDL present, sdap-HeaderUL "
                      "present, defaultDRB TRUE, mappedQoS-FlowsToAdd { 1 } }"),
              std::string::npos)
            << nr;
    EXPECT_NE(nr.find("drb-Identity 1"), std::string::npos) << nr;
    const int reconf_tid = transaction_id(rc);
    // The capability goes up; the context setup is answered after the complete.
    ASSERT_TRUE(run([&] { return received() > seen; }));
    EXPECT_EQ(next().code(), kCapabilityInfo);
    // The capability indication was the single message waiting: the eNB must not confirm the
    // context while the reconfiguration is outstanding.
    EXPECT_EQ(pending(), 0u);

    // ---- RRCConnectionReconfigurationComplete → Initial Context Setup Response ----
    complete(ue, reconf_tid);
    NgPdu resp = next();
    ASSERT_EQ(resp.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(resp.code(), kInitialContextSetup);
    EXPECT_EQ(resp.amf_ue_id(), (int64_t)kAmfId);
    const auto *sl = resp.ie<Ngap_PDUSessionResourceSetupListCxtRes>(
            72, asn1_type_ngap_PDUSessionResourceSetupListCxtRes);
    ASSERT_NE(sl, nullptr);
    ASSERT_EQ(sl->count, 1u);
    EXPECT_EQ(sl->elems[0].pDUSessionID, 5u);
    std::vector<int> qfis;
    const uint32_t dl_teid = response_teid(sl->elems[0].pDUSessionResourceSetupResponseTransfer, &qfis);
    // The tunnel end chosen by the eNB. The downlink packet below is sent to it, and 0 would also
    // mean that the transfer could not be decoded.
    EXPECT_NE(dl_teid, 0u);
    EXPECT_EQ(qfis, std::vector<int>{1});
    PduSession *s5 = enb_pdu_session_find(&ue->c, 5);
    ASSERT_NE(s5, nullptr);
    // flows is indexed by the QFI itself, so entry 1 is the flow with QFI 1.
    ASSERT_NE(s5->flows[1], nullptr);
    ASSERT_NE(s5->flows[1]->drb, nullptr);

    // ---- Downlink: a G-PDU with QFI 1 reaches the DRB behind an SDAP header ----
    const Bytes dl_ip = ip_packet(0x21, 200);
    const Bytes dl_gpdu = gpdu_dl(dl_teid, 1, dl_ip);
    upf.send_to(enb->gtp_addr, dl_gpdu);
    // Polls radio and sockets together: the packet has to come in over UDP, be mapped to the DRB
    // by its QFI and then cross the radio before the UE's collector sees it.
    ASSERT_TRUE(run_radio(ue, [&] { return !ue_drb_up.sdus.empty(); }))
            << "the G-PDU did not reach the UE's DRB";
    ASSERT_EQ(ue_drb_up.sdus.size(), 1u);
    // The UE's collector sits above PDCP and does not remove the SDAP header, so the expected SDU
    // is one octet longer than the packet sent.
    Bytes want_dl = {0x01}; // DL SDAP header: RDI 0, RQI 0, QFI 1
    want_dl.insert(want_dl.end(), dl_ip.begin(), dl_ip.end());
    EXPECT_EQ(ue_drb_up.sdus[0], want_dl);

    // ---- Uplink: an SDU with a UL SDAP header reaches the UPF with a UL container ----
    const Bytes ul_ip = ip_packet(0x6A, 120);
    // 0x81 is the data bit 0x80 with QFI 1 in the low six bits. The test writes this header
    // itself, since the SDU is given to the bearer below the SDAP layer.
    Bytes ul_sdu = {0x81}; // D/C 1 (data), QFI 1
    ul_sdu.insert(ul_sdu.end(), ul_ip.begin(), ul_ip.end());
    Rb *udrb = rbs_find_rb(&ue_rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(udrb, nullptr);
    ASSERT_EQ(rb_send_sdu(udrb, pdcp_packet_new(ul_sdu.data(), (int)ul_sdu.size()), false, -1), 1);
    Bytes got;
    ASSERT_TRUE(run_radio(ue, [&] { return upf.recv(&got); })) << "no uplink G-PDU at the UPF";
    // The smallest packet with the container takes 16 octets: 8 of mandatory header, 4 of optional
    // fields and 4 of extension header. The fixed indexes below rely on it.
    ASSERT_GE(got.size(), 16u);
    EXPECT_EQ(got[1], 0xFF);
    EXPECT_EQ((uint32_t)got[4] << 24 | (uint32_t)got[5] << 16 | (uint32_t)got[6] << 8 | got[7],
              kUpfTeid);
    ASSERT_TRUE(got[0] & 0x04) << "no extension header";
    EXPECT_EQ(got[11], 0x85); // PDU Session Container
    EXPECT_EQ(got[13] >> 4, 1); // UL PDU SESSION INFORMATION
    EXPECT_EQ(got[14] & 0x3F, 1); // QFI
    // Octet 12 is the extension's length in units of 4 octets, counted from octet 12 itself. A
    // length of 1 puts the payload at 12 + 4 = 16.
    const size_t off = 12 + 4u * got[12];
    ASSERT_LE(off, got.size());
    EXPECT_EQ(Bytes(got.begin() + (long)off, got.end()), ul_ip);
    // Kept for the dump at the end, as is the downlink packet.
    const Bytes ul_gpdu = got;

    // ---- A UE whose capability lacks NR PDCP gets no further session ----
    // (the test capability stops before pdcp-ParametersNR-r15 of the v1510
    // extension: the flag it would set is set by hand below).
    EXPECT_EQ(ue->c.eutra_caps.pdcp_nr_present, 0);
    const Bytes sm_accept = {0x7E, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0x02, 0x7E, 0x00, 0x68};
    // Session 7 is asked for while the UE counts as unable to use NR PDCP. No reconfiguration is
    // possible then, so the answer comes without any action by the UE.
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 7, kUpfTeid2, 3, sm_accept), true));
    {
        NgPdu no = next();
        ASSERT_EQ(no.code(), kPduSetup);
        // The response has no list of sessions set up. A single refused session is reported in the
        // failed list of an otherwise successful message.
        EXPECT_EQ(no.ie<Ngap_PDUSessionResourceSetupListSURes>(
                          75, asn1_type_ngap_PDUSessionResourceSetupListSURes),
                  nullptr);
        const auto *fl = no.ie<Ngap_PDUSessionResourceFailedToSetupListSURes>(
                58, asn1_type_ngap_PDUSessionResourceFailedToSetupListSURes);
        ASSERT_NE(fl, nullptr);
        ASSERT_EQ(fl->count, 1u);
        EXPECT_EQ(fl->elems[0].pDUSessionID, 7u);
        void *v = nullptr;
        ASSERT_GT(asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceSetupUnsuccessfulTransfer,
                                   fl->elems[0].pDUSessionResourceSetupUnsuccessfulTransfer.buf,
                                   fl->elems[0].pDUSessionResourceSetupUnsuccessfulTransfer.len,
                                   nullptr),
                  0);
        auto *u = static_cast<Ngap_PDUSessionResourceSetupUnsuccessfulTransfer *>(v);
        EXPECT_EQ(u->cause.u.radioNetwork, (uint32_t)NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
        asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupUnsuccessfulTransfer, v);
        // No reconfiguration for it: the item's NAS PDU goes with the session.
        EXPECT_TRUE(ue_texts(ue).empty());
    }
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 7), nullptr);
    // From here on the UE counts as capable, so the same kind of request succeeds for session 6.
    ue->c.eutra_caps.pdcp_nr_present = 1;

    // ---- PDU Session Resource Setup of session 6 ----
    const Bytes pss = pdu_session_setup(ue, 6, kUpfTeid2, 2, sm_accept).encode();
    ASSERT_TRUE(amf_send_bytes(pss, false));
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_PDU_SESSION_SETUP);
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("drb-ToAddModList { { drb-Identity 2"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(rrc_test::hex(sm_accept)), std::string::npos) << texts[0];
    // As with the context setup, the AMF hears of the session once the UE has confirmed its
    // bearer.
    EXPECT_EQ(pending(), 0u) << "answered before the reconfiguration completed";
    // A collector of its own, so that session 6 cannot disturb the SDUs recorded for session 5.
    DrbUpper drb2_up;
    std::string nr2;
    ASSERT_EQ(ue_apply_drbs(&drb2_up, &nr2), 1);
    EXPECT_NE(nr2.find("pdu-Session 6"), std::string::npos) << nr2;
    complete(ue, transaction_id(texts[0]));
    NgPdu psr = next();
    ASSERT_EQ(psr.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(psr.code(), kPduSetup);
    const auto *l6 = psr.ie<Ngap_PDUSessionResourceSetupListSURes>(
            75, asn1_type_ngap_PDUSessionResourceSetupListSURes);
    ASSERT_NE(l6, nullptr);
    ASSERT_EQ(l6->count, 1u);
    EXPECT_EQ(l6->elems[0].pDUSessionID, 6u);
    std::vector<int> q6;
    const uint32_t teid6 = response_teid(l6->elems[0].pDUSessionResourceSetupResponseTransfer, &q6);
    EXPECT_NE(teid6, 0u);
    // Each session has its own downlink tunnel at the eNB; with a shared TEID downlink packets
    // could not be told apart by session.
    EXPECT_NE(teid6, dl_teid);
    EXPECT_EQ(q6, std::vector<int>{2});
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);

    // ---- PDU Session Resource Release of session 6 ----
    const Bytes psrel = pdu_session_release(ue, {6}).encode();
    ASSERT_TRUE(amf_send_bytes(psrel, false));
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    // DRB 2 was the one added for session 6. Session 5 keeps DRB 1, as the check of both sessions
    // after the answer confirms.
    EXPECT_NE(texts[0].find("drb-ToReleaseList { 2 }"), std::string::npos) << texts[0];
    complete(ue, transaction_id(texts[0]));
    NgPdu rr = next();
    ASSERT_EQ(rr.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(rr.code(), kPduRelease);
    const auto *rl = rr.ie<Ngap_PDUSessionResourceReleasedListRelRes>(
            70, asn1_type_ngap_PDUSessionResourceReleasedListRelRes);
    ASSERT_NE(rl, nullptr);
    ASSERT_EQ(rl->count, 1u);
    EXPECT_EQ(rl->elems[0].pDUSessionID, 6u);
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 6), nullptr);
    EXPECT_NE(enb_pdu_session_find(&ue->c, 5), nullptr);

    // ---- A release of an unknown session is answered at once ----
    ASSERT_TRUE(amf_send(pdu_session_release(ue, {9}), true));
    NgPdu rr9 = next();
    ASSERT_EQ(rr9.code(), kPduRelease);
    const auto *rl9 = rr9.ie<Ngap_PDUSessionResourceReleasedListRelRes>(
            70, asn1_type_ngap_PDUSessionResourceReleasedListRelRes);
    ASSERT_NE(rl9, nullptr);
    EXPECT_EQ(rl9->elems[0].pDUSessionID, 9u);

    // ---- UE Context Release ----
    AmfPdu rel(AP_INITIATING_MESSAGE, kUeContextRelease, asn1_type_ngap_UEContextReleaseCommand, 0);
    auto *uids = rel.add<Ngap_UE_NGAP_IDs>(114, asn1_type_ngap_UE_NGAP_IDs, 0);
    // Choice 0 names the UE by the pair of AMF and RAN identities.
    uids->choice = 0;
    asn1_bigint_set_u64(&uids->u.uE_NGAP_ID_pair.aMF_UE_NGAP_ID, kAmfId);
    uids->u.uE_NGAP_ID_pair.rAN_UE_NGAP_ID = (uint32_t)ue->c.enb_ue_id;
    auto *cause = rel.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
    cause->choice = 2;
    cause->u.nas = 0;
    const Bytes rel_bytes = rel.encode();
    ASSERT_TRUE(amf_send_bytes(rel_bytes, true));
    NgPdu cpl = next();
    EXPECT_EQ(cpl.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(cpl.code(), kUeContextRelease);
    EXPECT_EQ(cpl.amf_ue_id(), (int64_t)kAmfId);
    const auto *info = cpl.ie<Ngap_InfoOnRecommendedCellsAndRANNodesForPaging>(
            32, asn1_type_ngap_InfoOnRecommendedCellsAndRANNodesForPaging);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->recommendedCellsForPaging.recommendedCellList.count, 1u);
    EXPECT_EQ(info->recommendRANNodesForPaging.recommendedRANNodeList.count, 1u);
    const auto *cl = cpl.ie<Ngap_PDUSessionResourceListCxtRelCpl>(
            60, asn1_type_ngap_PDUSessionResourceListCxtRelCpl);
    ASSERT_NE(cl, nullptr);
    ASSERT_EQ(cl->count, 1u);
    // Session 5 alone is left at this point: 6 was released and 7 was never set up.
    EXPECT_EQ(cl->elems[0].pDUSessionID, 5u);
    bool released = false;
    // The loop looks at each message read, as the release need not be the first or the only one.
    for (const std::string &t : ue_texts(ue))
        released |= t.find("rrcConnectionRelease") != std::string::npos;
    EXPECT_TRUE(released);

    gpdus = {dl_gpdu, ul_gpdu};
    // The dump is optional and off unless its file was opened. Each line holds a tag and the
    // packet in hex, for a dissector to check the encoding independently.
    if (dump.is_open())
        for (const Bytes &g : gpdus)
            dump << "gtp " << to_hex(g) << "\n";
}

// A message for a UE the eNB does not know must not be dropped silently. The Error Indication
// repeats both identities so the AMF can tell which context is stale.
TEST_F(NgAttach, UnknownRanUeIdGetsErrorIndication)
{
    AmfPdu dl(AP_INITIATING_MESSAGE, kDlNas, asn1_type_ngap_DownlinkNASTransport, 1);
    // No UE is attached in this test, so any RAN identity is unknown. The two values are distinct
    // and easy to recognise in the answer.
    dl.ids(77, 0xABCDE).nas({0x7E, 0x00, 0x56, 0x00, 0x02, 0x00, 0x00});
    // Sent on SCTP stream 3, and the indication is expected on the same stream: without a UE
    // context the eNB has no stream of its own to use.
    ASSERT_TRUE(amf_send(dl, true, 3));
    NgPdu e = next();
    ASSERT_EQ(e.code(), kErrorIndication);
    EXPECT_EQ(e.stream, 3);
    EXPECT_EQ(e.cause(), std::make_pair(0, (int)NGAP_RN_UNKNOWN_LOCAL_UE_NGAP_ID));
    EXPECT_EQ(e.amf_ue_id(), 77);
    EXPECT_EQ(e.ran_ue_id(), 0xABCDE);
}

// Two refusals on one attached UE: the first names another UE, the second has contents that cannot
// be accepted. Neither may leave a procedure running.
TEST_F(NgAttach, InitialContextSetupFailures)
{
    // Unknown UE: the failure lists every requested session.
    LteUeCtx *ue = attach_known(kAmfId);
    const Bytes nas = {0x7E, 0x02, 0x01, 0x02, 0x03, 0x04, 0x01, 0x7E, 0x00, 0x42};
    // A normal request is built first and then changed in place before it is encoded. The AMF
    // identity stays right, so the unknown RAN identity is what the eNB has to object to.
    AmfPdu ics = initial_context_setup(ue, nas, 5);
    *static_cast<uint32_t *>(ngap_find_ie(ngap_pdu_ies(ics.pdu), 85,
                                          asn1_type_ngap_RAN_UE_NGAP_ID)) = 0xFFFFF;
    ASSERT_TRUE(amf_send(ics, true));
    NgPdu f = next();
    ASSERT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
    ASSERT_EQ(f.code(), kInitialContextSetup);
    EXPECT_EQ(f.cause(), std::make_pair(0, (int)NGAP_RN_UNKNOWN_LOCAL_UE_NGAP_ID));
    const auto *fl = f.ie<Ngap_PDUSessionResourceFailedToSetupListCxtFail>(
            132, asn1_type_ngap_PDUSessionResourceFailedToSetupListCxtFail);
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(fl->count, 1u);
    EXPECT_EQ(fl->elems[0].pDUSessionID, 5u);

    // UE-AMBR 0/0 with sessions: protocol / semantic-error, IE item 110.
    AmfPdu ics0 = initial_context_setup(ue, nas, 5);
    auto *a = static_cast<Ngap_UEAggregateMaximumBitRate *>(
            ngap_find_ie(ngap_pdu_ies(ics0.pdu), 110, asn1_type_ngap_UEAggregateMaximumBitRate));
    ASSERT_NE(a, nullptr);
    // A UE-AMBR of zero in both directions would leave the requested non-GBR session without any
    // rate. The message is well formed, hence the semantic and not the syntax cause.
    asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateDL, 0);
    asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateUL, 0);
    ASSERT_TRUE(amf_send(ics0, true));
    NgPdu f0 = next();
    ASSERT_EQ(f0.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(f0.cause(), std::make_pair(3, (int)NGAP_PROT_SEMANTIC_ERROR));
    const auto *d = f0.ie<Ngap_CriticalityDiagnostics>(19, asn1_type_ngap_CriticalityDiagnostics);
    ASSERT_NE(d, nullptr);
    // The diagnostics point the AMF to the offending IE by its identifier, 110, the UE aggregate
    // maximum bit rate.
    ASSERT_TRUE(d->iEsCriticalityDiagnostics_present);
    EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].iE_ID, 110u);
    // The refused request must leave the UE free for a new one; a leftover procedure type would
    // hold up later requests.
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
}

// Per-session refusals of a PDU Session Resource Setup, answered at once
// with the session in the failed list.
struct SessionCase {
    const char *name;
    // Together with the fields below these go into TrOpts one to one. The other options keep their
    // defaults: one flow, no GBR information.
    int qfi, five_qi;
    uint64_t ambr;
    int integrity, max_rate;
    // The radio-network cause expected in the session's unsuccessful transfer, as failed_cause()
    // returns it.
    int cause;
};
// Adds the table parameter to the attach fixture, so each case runs with a fresh eNB, AMF and UE.
struct NgSessionRefused : NgAttach, testing::WithParamInterface<SessionCase> {};

// Checks the answer and also what is left behind: a refused session must not stay in the UE's
// context, and no procedure may stay open. No complete is sent, since the UE never hears of the
// request.
TEST_P(NgSessionRefused, AnsweredAtOnceWithTheCause)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    const SessionCase &c = GetParam();
    TrOpts o;
    o.qfi = c.qfi;
    o.five_qi = c.five_qi;
    o.ambr = c.ambr;
    o.integrity = c.integrity;
    o.max_rate = c.max_rate;
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 3, transfer(o), kSmNas), true));
    NgPdu r = next();
    ASSERT_EQ(r.code(), kPduSetup);
    EXPECT_EQ(failed_cause(r, 3), c.cause);
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 3), nullptr);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
}

// QFI has six bits, so 64 is just out of range, and 0 is refused as well. Without an AMBR a
// non-GBR flow has no rate limit to go by. Integrity is "required" in the last case, yet the UE
// supports it up to 64 kbit/s and the AMBR is 100 kbit/s; as it may not be dropped, the session
// fails. The "preferred" variant in the next test is set up without it.
INSTANTIATE_TEST_SUITE_P(
        Cases, NgSessionRefused,
        testing::Values(SessionCase{"qfi0", 0, 9, 100000, -1, 0, NGAP_RN_UNKOWN_QOS_FLOW_ID},
                        SessionCase{"qfi64", 64, 9, 100000, -1, 0, NGAP_RN_UNKOWN_QOS_FLOW_ID},
                        SessionCase{"fiveqi255", 1, 255, 100000, -1, 0,
                                    NGAP_RN_INVALID_QOS_COMBINATION},
                        SessionCase{"nongbr_no_ambr", 1, 9, 0, -1, 0,
                                    NGAP_RN_INVALID_QOS_COMBINATION},
                        SessionCase{"fiveqi_without_template", 1, 8, 100000, -1, 0,
                                    NGAP_RN_NOT_SUPPORTED_5QI_VALUE},
                        SessionCase{"integrity_required_64k", 1, 9, 100000, 0, 0,
                                    NGAP_RN_UE_MAX_INTEGRITY_PROTECTED_DATA_RATE_REASON}),
        [](const testing::TestParamInfo<SessionCase> &i) { return std::string(i.param.name); });

// Covers how the session AMBR decides on integrity protection, how a request waits behind a
// running procedure, and that a duplicate session leaves the first one alone. Sessions 4 and 5
// follow each other on one UE, so the order of the blocks matters.
TEST_F(NgAttach, SessionsAcceptedWithoutAmbrOrIntegrityAndDuplicateRefused)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    // A GBR-only session (5QI 1 with GBR information) needs no session AMBR;
    // integrity preferred with a 64 kbit/s limit above the AMBR is not applied.
    TrOpts o;
    // 5QI 1 is a GBR class. Its flow brings its own rates, so the missing session AMBR is no error
    // here, unlike in the case nongbr_no_ambr.
    o.five_qi = 1;
    o.ambr = 0;
    o.gbr = true;
    o.integrity = 1;
    o.max_rate = 0;
    o.teid = kUpfTeid2;
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 4, transfer(o), kSmNas), false));
    auto texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("drb-ToAddModList"), std::string::npos) << texts[0];
    complete(ue, transaction_id(texts[0]));
    NgPdu r = next();
    ASSERT_EQ(r.code(), kPduSetup);
    const auto *l = r.ie<Ngap_PDUSessionResourceSetupListSURes>(
            75, asn1_type_ngap_PDUSessionResourceSetupListSURes);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 1u);
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceSetupResponseTransfer,
                               l->elems[0].pDUSessionResourceSetupResponseTransfer.buf,
                               l->elems[0].pDUSessionResourceSetupResponseTransfer.len, nullptr),
              0);
    auto *t = static_cast<Ngap_PDUSessionResourceSetupResponseTransfer *>(v);
    // Without an AMBR the 64 kbit/s limit holds: integrity is applied.
    ASSERT_TRUE(t->securityResult_present);
    EXPECT_EQ(t->securityResult.integrityProtectionResult, 0u);      // performed
    EXPECT_EQ(t->securityResult.confidentialityProtectionResult, 0u); // performed
    asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, v);
    PduSession *s4 = enb_pdu_session_find(&ue->c, 4);
    ASSERT_NE(s4, nullptr);
    ASSERT_NE(s4->flows[1], nullptr);
    EXPECT_EQ(s4->flows[1]->gbr, 1);
    // A missing AMBR is stored as 0. It means "none given" and is not taken as a limit that the 64
    // kbit/s would exceed.
    EXPECT_EQ(s4->ambr_dl, 0u);

    // Integrity preferred, 64 kbit/s limit, session AMBR 100 kbit/s: set up
    // without integrity, reported not-performed. It arrives while a release
    // of session 4 waits for its reconfiguration: deferred until that ends.
    ASSERT_TRUE(amf_send(pdu_session_release(ue, {4}), false));
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    TrOpts p;
    // 100000 bit/s is above the UE's limit of 64 kbit/s for protected data. As integrity is just
    // preferred, the session is kept and the protection given up.
    p.ambr = 100000;
    p.integrity = 1;
    p.max_rate = 0;
    // The release of session 4 is still waiting for the UE, and one bearer procedure runs at a
    // time. The request is queued: neither the UE nor the AMF sees a reaction yet.
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 5, transfer(p), kSmNas), false));
    EXPECT_TRUE(ue_texts(ue).empty()) << "not deferred";
    EXPECT_EQ(pending(), 0u);
    // texts still holds the release's reconfiguration, because the empty check above did not
    // assign to it. Completing it ends the release and lets the queued setup start.
    complete(ue, transaction_id(texts[0]));
    NgPdu rel4 = next();
    EXPECT_EQ(rel4.code(), kPduRelease);
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 4), nullptr);
    // The queued setup sends its reconfiguration now, with no further message from the AMF.
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    complete(ue, transaction_id(texts[0]));
    NgPdu r5 = next();
    const auto *l5 = r5.ie<Ngap_PDUSessionResourceSetupListSURes>(
            75, asn1_type_ngap_PDUSessionResourceSetupListSURes);
    ASSERT_NE(l5, nullptr);
    // Cleared because the pointer still holds the address of the transfer freed earlier, and the
    // decoder stores its new result here.
    v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceSetupResponseTransfer,
                               l5->elems[0].pDUSessionResourceSetupResponseTransfer.buf,
                               l5->elems[0].pDUSessionResourceSetupResponseTransfer.len, nullptr),
              0);
    t = static_cast<Ngap_PDUSessionResourceSetupResponseTransfer *>(v);
    ASSERT_TRUE(t->securityResult_present);
    EXPECT_EQ(t->securityResult.integrityProtectionResult, 1u); // not-performed
    asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, v);
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 5)->integrity_applied, 0);

    // Session 5 again: refused as a duplicate, the existing one kept.
    PduSession *s5 = enb_pdu_session_find(&ue->c, 5);
    // The default options ask for 50 Mbit/s. The AMBR checked below is still 100000, which shows
    // that the duplicate changed nothing in the session and not merely that the session survived.
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 5, transfer(TrOpts()), kSmNas), true));
    NgPdu d = next();
    EXPECT_EQ(failed_cause(d, 5), NGAP_RN_MULTIPLE_PDU_SESSION_ID_INSTANCES);
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 5), s5);
    EXPECT_EQ(s5->ambr_dl, 100000u);
}

// ---- PDU Session Resource Modify, Notify, UE context procedures ----

namespace
{

// NGAP procedure codes used by the tests below, in addition to those at the top.
constexpr int kPduModify = 26, kPduNotify = 30, kUeContextModification = 40, kAmfCpRelocation = 64,
              kConnectionEstablishment = 65;

// One QosFlowAddOrModifyRequestItem of a test modification.
struct FlowReq {
    // The QFI comes first so that a test can write {64} and get the defaults for the rest.
    int qfi;
    // -1 sends the QFI without QoS parameters.
    int five_qi = 9;  ///< -1: no parameters
    bool gbr = false; ///< GBR information of 2 Mbit/s
    int arp = 9;
};

// An empty modification is valid too: every IE of the transfer is optional here, and fields left
// at their defaults are not sent.
struct ModOpts {
    std::vector<FlowReq> add;
    std::vector<int> release;
    uint64_t ambr = 0;    ///< new session AMBR, 0: none
    uint32_t ul_teid = 0; ///< new uplink TEID, 0: none
};

// Adds builders and readers for PDU Session Resource Modify to the attach fixture, and establish()
// to get a session in place first. modify_transfer() makes the contents for one session, modify()
// packs several sessions into a message, and modified() and modify_failed() split the answer into
// sessions that succeeded and sessions that failed.
struct NgModify : NgAttach {
    // Works like transfer(): fills the value, encodes it and returns the bytes, empty if the
    // encoding fails. Each option adds its IE just when it is set.
    Bytes modify_transfer(const ModOpts &o) const
    {
        auto *t = static_cast<Ngap_PDUSessionResourceModifyRequestTransfer *>(
                asn1_new_value(asn1_type_ngap_PDUSessionResourceModifyRequestTransfer));
        auto *ies = reinterpret_cast<ApIeList *>(&t->protocolIEs);
        if (o.ambr) {
            auto *a = static_cast<Ngap_PDUSessionAggregateMaximumBitRate *>(
                    ngap_add_ie(ies, 130, asn1_type_ngap_PDUSessionAggregateMaximumBitRate, 0));
            asn1_bigint_set_u64(&a->pDUSessionAggregateMaximumBitRateDL, o.ambr);
            asn1_bigint_set_u64(&a->pDUSessionAggregateMaximumBitRateUL, o.ambr);
        }
        if (o.ul_teid) {
            auto *ml = static_cast<Ngap_UL_NGU_UP_TNLModifyList *>(
                    ngap_add_ie(ies, 140, asn1_type_ngap_UL_NGU_UP_TNLModifyList, 0));
            auto *it = grow(ml);
            const uint8_t a[4] = {(uint8_t)(upf.addr >> 24), (uint8_t)(upf.addr >> 16),
                                  (uint8_t)(upf.addr >> 8), (uint8_t)upf.addr};
            // An item of this list holds an uplink and a downlink endpoint, and both have to be
            // filled for it to be encoded. They get the same address and TEID; the test looks at
            // the uplink one.
            for (Ngap_UPTransportLayerInformation *u :
                 {&it->uL_NGU_UP_TNLInformation, &it->dL_NGU_UP_TNLInformation}) {
                u->choice = 0;
                asn1_set_bit_string_bytes(&u->u.gTPTunnel.transportLayerAddress, a, 32);
                asn1_set_octet_string_int(&u->u.gTPTunnel.gTP_TEID, 4, o.ul_teid);
            }
        }
        if (!o.add.empty()) {
            auto *l = static_cast<Ngap_QosFlowAddOrModifyRequestList *>(
                    ngap_add_ie(ies, 135, asn1_type_ngap_QosFlowAddOrModifyRequestList, 0));
            for (const FlowReq &f : o.add) {
                auto *it = grow(l);
                it->qosFlowIdentifier = f.qfi;
                // Without parameters the item refers to the flow by its QFI alone. The presence
                // flag stays 0 and the fields below are not touched.
                if (f.five_qi < 0)
                    continue;
                it->qosFlowLevelQosParameters_present = 1;
                auto *p = &it->qosFlowLevelQosParameters;
                p->qosCharacteristics.choice = 0;
                p->qosCharacteristics.u.nonDynamic5QI.fiveQI = f.five_qi;
                p->allocationAndRetentionPriority.priorityLevelARP = (uint32_t)f.arp;
                // 2 Mbit/s here against 1 Mbit/s in transfer(), so the bookkeeping checks can tell
                // a flow added by a modification from one set up with its session.
                if (f.gbr) {
                    p->gBR_QosInformation_present = 1;
                    asn1_bigint_set_u64(&p->gBR_QosInformation.maximumFlowBitRateDL, 2000000);
                    asn1_bigint_set_u64(&p->gBR_QosInformation.maximumFlowBitRateUL, 2000000);
                    asn1_bigint_set_u64(&p->gBR_QosInformation.guaranteedFlowBitRateDL, 2000000);
                    asn1_bigint_set_u64(&p->gBR_QosInformation.guaranteedFlowBitRateUL, 2000000);
                }
            }
        }
        // The released flows travel in a list of their own with a cause each, so one modification
        // can add some flows and release others.
        if (!o.release.empty()) {
            auto *l = static_cast<Ngap_QosFlowListWithCause *>(
                    ngap_add_ie(ies, 137, asn1_type_ngap_QosFlowListWithCause, 0));
            for (int q : o.release) {
                auto *it = grow(l);
                it->qosFlowIdentifier = q;
                it->cause.choice = 2; // nas / normal-release
            }
        }
        uint8_t *buf = nullptr;
        const int64_t n =
                asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceModifyRequestTransfer, t);
        Bytes b(buf, buf + (n > 0 ? n : 0));
        asn1_free(buf);
        asn1_free_value(asn1_type_ngap_PDUSessionResourceModifyRequestTransfer, t);
        return b;
    }

    struct ModItem {
        int id;
        Bytes transfer;
        Bytes nas;
        int sst = -1; ///< S-NSSAI extension, -1: none
    };
    // The items keep the order of the vector. An empty NAS PDU and a negative SST are left out of
    // the item and not sent as empty values.
    AmfPdu modify(LteUeCtx *ue, const std::vector<ModItem> &items) const
    {
        AmfPdu p(AP_INITIATING_MESSAGE, kPduModify, asn1_type_ngap_PDUSessionResourceModifyRequest,
                 0);
        p.ids((int64_t)kAmfId, ue->c.enb_ue_id);
        auto *l = p.add<Ngap_PDUSessionResourceModifyListModReq>(
                64, asn1_type_ngap_PDUSessionResourceModifyListModReq, 0);
        for (const ModItem &m : items) {
            auto *it = grow(l);
            it->pDUSessionID = (uint32_t)m.id;
            asn1_set_octet_string_bytes(&it->pDUSessionResourceModifyRequestTransfer,
                                        m.transfer.data(), m.transfer.size());
            if (!m.nas.empty()) {
                it->nAS_PDU_present = 1;
                asn1_set_octet_string_bytes(&it->nAS_PDU, m.nas.data(), m.nas.size());
            }
            // The S-NSSAI is an extension IE of the item, so it needs the generic IE list view and
            // a presence flag for the whole extension container. The flag is what gets the
            // extension encoded.
            if (m.sst >= 0) {
                auto *ext = reinterpret_cast<ApIeList *>(&it->iE_Extensions);
                auto *s = static_cast<Ngap_S_NSSAI *>(
                        ngap_add_ie(ext, 148, asn1_type_ngap_S_NSSAI, 1));
                const CnSnssai cs = {(uint8_t)m.sst, 0, 0};
                ngap_set_s_nssai(s, &cs);
                it->iE_Extensions_present = 1;
            }
        }
        return p;
    }

    // Session @p id with one flow @p qfi (5QI 9) set up end to end.
    void establish(LteUeCtx *ue, int id, int qfi, uint32_t teid)
    {
        // An ASSERT in a helper leaves the helper, not the test that called it. The tests
        // therefore look the session or its flow up again before they use it.
        ASSERT_TRUE(amf_send(pdu_session_setup(ue, id, teid, qfi, kSmNas), false));
        auto texts = ue_texts(ue);
        ASSERT_EQ(texts.size(), 1u);
        complete(ue, transaction_id(texts[0]));
        NgPdu r = next();
        ASSERT_EQ(r.code(), kPduSetup);
        ASSERT_NE(enb_pdu_session_find(&ue->c, id), nullptr);
    }

    // The modified sessions of a response: id -> (QFIs added or modified,
    // {QFI, cause} of the failed flows).
    struct ModResult {
        // In the order in which the eNB lists them.
        std::vector<int> ok;
        std::vector<std::pair<int, int>> failed;
    };
    static std::map<int, ModResult> modified(const NgPdu &p)
    {
        std::map<int, ModResult> out;
        const auto *l = p.ie<Ngap_PDUSessionResourceModifyListModRes>(
                65, asn1_type_ngap_PDUSessionResourceModifyListModRes);
        // An absent list ends the loop at once, so an answer with failed sessions alone gives an
        // empty map.
        for (uint64_t i = 0; l && i < l->count; i++) {
            void *v = nullptr;
            const auto &o = l->elems[i].pDUSessionResourceModifyResponseTransfer;
            EXPECT_GT(asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceModifyResponseTransfer,
                                       o.buf, o.len, nullptr),
                      0);
            auto *t = static_cast<Ngap_PDUSessionResourceModifyResponseTransfer *>(v);
            // The entry is made even when no flow is listed. So count(id) tells whether the
            // session was modified at all, for example by a new AMBR alone.
            ModResult &r = out[(int)l->elems[i].pDUSessionID];
            // t is tested because EXPECT_GT does not stop the function: after a failed decoding
            // the loops must not run on a null pointer.
            for (uint64_t k = 0; t && k < t->qosFlowAddOrModifyResponseList.count; k++)
                r.ok.push_back(t->qosFlowAddOrModifyResponseList.elems[k].qosFlowIdentifier);
            for (uint64_t k = 0; t && k < t->qosFlowFailedToAddOrModifyList.count; k++)
                r.failed.emplace_back(
                        t->qosFlowFailedToAddOrModifyList.elems[k].qosFlowIdentifier,
                        (int)t->qosFlowFailedToAddOrModifyList.elems[k].cause.u.radioNetwork);
            if (t)
                asn1_free_value(asn1_type_ngap_PDUSessionResourceModifyResponseTransfer, t);
        }
        return out;
    }
    // The failed sessions of a modify response: id -> radio-network cause.
    static std::map<int, int> modify_failed(const NgPdu &p)
    {
        // A session whose transfer cannot be decoded is left out of the map, so the comparison
        // with the expected map fails in addition to the EXPECT.
        std::map<int, int> out;
        const auto *l = p.ie<Ngap_PDUSessionResourceFailedToModifyListModRes>(
                54, asn1_type_ngap_PDUSessionResourceFailedToModifyListModRes);
        for (uint64_t i = 0; l && i < l->count; i++) {
            void *v = nullptr;
            const auto &o = l->elems[i].pDUSessionResourceModifyUnsuccessfulTransfer;
            EXPECT_GT(asn1_aper_decode(&v,
                                       asn1_type_ngap_PDUSessionResourceModifyUnsuccessfulTransfer,
                                       o.buf, o.len, nullptr),
                      0);
            auto *t = static_cast<Ngap_PDUSessionResourceModifyUnsuccessfulTransfer *>(v);
            if (t) {
                out[(int)l->elems[i].pDUSessionID] = (int)t->cause.u.radioNetwork;
                asn1_free_value(asn1_type_ngap_PDUSessionResourceModifyUnsuccessfulTransfer, t);
            }
        }
        return out;
    }
};

} // namespace

// Runs one session through a mixed modification, one without any radio part, two refusals and a
// flow release. Checks the state inside the eNB next to each answer, since a partial failure must
// leave the other flows as they were.
TEST_F(NgModify, FlowsAddedModifiedAndReleased)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    establish(ue, 5, 1, kUpfTeid);
    PduSession *s5 = enb_pdu_session_find(&ue->c, 5);
    ASSERT_NE(s5->flows[1], nullptr);
    // Kept to show later that the flow with QFI 1 stays on the very same bearer while others come
    // and go.
    Rb *drb1 = s5->flows[1]->drb;
    ASSERT_NE(drb1, nullptr);
    // The cell's DRB count with one session and one flow. It must rise by one with QFI 2 and come
    // back to this value when that flow is released.
    const int cell_drbs = ue->c.cell_common->drb_count;

    // Add QFI 2 (5QI 1, GBR), new ARP for QFI 1, QFI 64; session 9 unknown.
    ModOpts o;
    // Three flows in one request: QFI 2 is new, QFI 1 keeps 5QI 9 and gets ARP priority 3 instead
    // of 9, and QFI 64 is out of the six-bit range. The outcome is decided per flow, so the bad
    // one does not spoil the others.
    o.add = {{2, 1, true}, {1, 9, false, 3}, {64}};
    const Bytes nas = {0x7E, 0x02, 0x55, 0x66, 0x77, 0x88, 0x03, 0x7E, 0x00, 0x68};
    ASSERT_TRUE(amf_send(
            modify(ue, {{5, modify_transfer(o), nas}, {9, modify_transfer(ModOpts()), {}}}),
            false));
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_PDU_SESSION_MODIFY);
    EXPECT_EQ(pending(), 0u) << "answered before the reconfiguration completed";
    auto texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("drb-ToAddModList { { drb-Identity 2"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(rrc_test::hex(nas)), std::string::npos) << texts[0];
    // The new priority is an eNB matter and no part of the RRC configuration, so it is in force
    // before the UE answers.
    EXPECT_EQ(s5->flows[1]->arp_priority, 3);
    // The guaranteed rate is booked on admission, ahead of the UE's complete, so that requests in
    // between cannot use the same capacity.
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 2000000);
    DrbUpper up2;
    std::string nr;
    // Just the new flow needs a bearer. A result of 2 would mean that the DRB of QFI 1 was
    // configured again.
    ASSERT_EQ(ue_apply_drbs(&up2, &nr), 1);
    EXPECT_NE(nr.find("pdu-Session 5, sdap-HeaderDL present, sdap-HeaderUL present, defaultDRB "
                      "FALSE, mappedQoS-FlowsToAdd { 2 }"),
              std::string::npos)
            << nr;
    complete(ue, transaction_id(texts[0]));
    NgPdu r = next();
    ASSERT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(r.code(), kPduModify);
    auto m = modified(r);
    ASSERT_EQ(m.count(5), 1u);
    // The answer lists the flows by QFI, although the request named 2 before 1.
    EXPECT_EQ(m[5].ok, (std::vector<int>{1, 2}));
    EXPECT_EQ(m[5].failed, (std::vector<std::pair<int, int>>{{64, NGAP_RN_UNKOWN_QOS_FLOW_ID}}));
    EXPECT_EQ(modify_failed(r), (std::map<int, int>{{9, NGAP_RN_UNKNOWN_PDU_SESSION_ID}}));
    EXPECT_NE(r.ie<Ngap_UserLocationInformation>(121, asn1_type_ngap_UserLocationInformation),
              nullptr);
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 9), nullptr);
    // The last valid index is 63; QFI 64 itself has no entry to look at.
    EXPECT_EQ(s5->flows[64 - 1], nullptr);
    ASSERT_NE(s5->flows[2], nullptr);
    ASSERT_NE(s5->flows[2]->drb, nullptr);
    EXPECT_EQ(s5->flows[1]->drb, drb1);
    EXPECT_EQ(ue->c.cell_common->drb_count, cell_drbs + 1);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);

    // Only the session AMBR and the uplink endpoint: answered at once; the
    // session is found under its new endpoint.
    ModOpts a;
    // Neither change concerns the UE: the AMBR and the uplink tunnel end are used by the eNB
    // alone. So no reconfiguration is sent and the AMF gets its answer straight away.
    a.ambr = 3000000;
    a.ul_teid = 0x0A0A0A0A;
    ASSERT_TRUE(amf_send(modify(ue, {{5, modify_transfer(a), {}}}), true));
    NgPdu ra = next();
    ASSERT_EQ(ra.code(), kPduModify);
    EXPECT_EQ(modified(ra).count(5), 1u);
    EXPECT_EQ(s5->ambr_dl, 3000000u);
    EXPECT_TRUE(ue_texts(ue).empty());
    // Built to equal the key under which the session is filed: IPv4 address, port 2152 and TEID.
    // This lookup is what a GTP-U Error Indication from the UPF depends on.
    GtpEndpoint ep = {};
    auto *sin = reinterpret_cast<sockaddr_in *>(&ep.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(2152);
    sin->sin_addr.s_addr = htonl(upf.addr);
    ep.addr_len = sizeof(sockaddr_in);
    ep.teid = 0x0A0A0A0A;
    EXPECT_EQ(enb_ngap_find_session_by_ul_ep(enb, &ep), s5);
    // The old endpoint must no longer lead to the session. Otherwise a late indication for the
    // replaced tunnel would hit a working session.
    ep.teid = kUpfTeid;
    EXPECT_EQ(enb_ngap_find_session_by_ul_ep(enb, &ep), nullptr);

    // A changed 5QI fails the flow (unspecified), a GBR change fails it
    // (invalid-qos-combination); nothing changed: answered at once, the
    // flows kept as they were.
    ModOpts f;
    // QFI 1 would go from 5QI 9 to 8, and QFI 2 would lose its GBR information while keeping the
    // GBR class 5QI 1. Both flows are refused and the session itself counts as modified, so the
    // failures appear inside its response.
    f.add = {{1, 8}, {2, 1, false}};
    ASSERT_TRUE(amf_send(modify(ue, {{5, modify_transfer(f), {}}}), true));
    NgPdu rf = next();
    auto mf = modified(rf);
    EXPECT_TRUE(mf[5].ok.empty());
    EXPECT_EQ(mf[5].failed,
              (std::vector<std::pair<int, int>>{{1, NGAP_RN_UNSPECIFIED},
                                                {2, NGAP_RN_INVALID_QOS_COMBINATION}}));
    EXPECT_EQ(s5->flows[1]->five_qi, 9);
    EXPECT_EQ(s5->flows[2]->gfbr_dl, 2000000u);
    EXPECT_EQ(s5->flows[2]->state, QOS_FLOW_STATE_ADMITTED);

    // A different S-NSSAI fails the whole session.
    ASSERT_TRUE(amf_send(modify(ue, {{5, modify_transfer(a), {}, 2}}), true));
    EXPECT_EQ(modify_failed(next()), (std::map<int, int>{{5, NGAP_RN_SLICE_NOT_SUPPORTED}}));
    ASSERT_EQ(enb_pdu_session_find(&ue->c, 5), s5);

    // Release QFI 2: its DRB goes, its GBR is given back.
    ModOpts rel;
    rel.release = {2};
    ASSERT_TRUE(amf_send(modify(ue, {{5, modify_transfer(rel), {}}}), false));
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("drb-ToReleaseList { 2 }"), std::string::npos) << texts[0];
    complete(ue, transaction_id(texts[0]));
    NgPdu rr = next();
    ASSERT_EQ(rr.code(), kPduModify);
    EXPECT_EQ(s5->flows[2], nullptr);
    // The 2 Mbit/s booked for QFI 2 were the UE's only guaranteed rate, so the total has to return
    // to exactly 0.
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 0);
    EXPECT_EQ(ue->c.cell_common->drb_count, cell_drbs);
    // The lowest flow in use is still QFI 1.
    EXPECT_EQ(s5->first_qfi, 1);

    // Missing list: Error Indication.
    AmfPdu bad(AP_INITIATING_MESSAGE, kPduModify, asn1_type_ngap_PDUSessionResourceModifyRequest,
               0);
    // The message has the two identities and nothing else. The session list is mandatory, so the
    // eNB reports a syntax error and not an empty success.
    bad.ids((int64_t)kAmfId, ue->c.enb_ue_id);
    ASSERT_TRUE(amf_send(bad, true));
    NgPdu e = next();
    ASSERT_EQ(e.code(), kErrorIndication);
    EXPECT_EQ(e.cause(), std::make_pair(3, (int)NGAP_PROT_ABSTRACT_SYNTAX_ERROR_REJECT));
}

// When the UPF no longer knows a tunnel it says so on the user plane. The eNB then releases that
// session on its own, tells the AMF with a Notify and takes the bearer from the UE, while the
// other session goes on.
TEST_F(NgModify, UpfErrorIndicationReleasesTheSessionWithNotify)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    // Connects the GTP-U socket to the NGAP layer, so that an Error Indication from the UPF ends
    // up at the session it concerns.
    enb_ngap_gtp_install(enb, real_net->gtp);
    establish(ue, 5, 1, kUpfTeid);
    establish(ue, 6, 2, kUpfTeid2);
    const int cell_drbs = ue->c.cell_common->drb_count;
    // GTP-U Error Indication (TS 29.281 7.3.1): TEID Data I of session 6's
    // uplink tunnel, GTP-U Peer Address of the UPF.
    Bytes ei = {0x32,
                0x1A,
                0x00,
                0x10,
                0,
                0,
                0,
                0,
                0x00,
                0x01,
                0x00,
                0x00,
                16,
                (uint8_t)(kUpfTeid2 >> 24),
                (uint8_t)(kUpfTeid2 >> 16),
                (uint8_t)(kUpfTeid2 >> 8),
                (uint8_t)kUpfTeid2,
                133,
                0x00,
                0x04,
                (uint8_t)(upf.addr >> 24),
                (uint8_t)(upf.addr >> 16),
                (uint8_t)(upf.addr >> 8),
                (uint8_t)upf.addr};
    // Flags 0x32 announce a sequence number and 0x1A is the Error Indication type. The length 0x10
    // = 16 is made up of 4 octets of optional fields, 5 for the TEID element (type 16 and the
    // value) and 7 for the peer address (type 133, a length of 4 and the address).
    upf.send_to(enb->gtp_addr, ei);
    ASSERT_TRUE(run_radio(ue, [&] { return received() > seen; })) << "no notification";
    NgPdu n = next();
    ASSERT_EQ(n.code(), kPduNotify);
    EXPECT_EQ(n.amf_ue_id(), (int64_t)kAmfId);
    const auto *rl = n.ie<Ngap_PDUSessionResourceReleasedListNot>(
            67, asn1_type_ngap_PDUSessionResourceReleasedListNot);
    ASSERT_NE(rl, nullptr);
    ASSERT_EQ(rl->count, 1u);
    EXPECT_EQ(rl->elems[0].pDUSessionID, 6u);
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceNotifyReleasedTransfer,
                               rl->elems[0].pDUSessionResourceNotifyReleasedTransfer.buf,
                               rl->elems[0].pDUSessionResourceNotifyReleasedTransfer.len, nullptr),
              0);
    auto *t = static_cast<Ngap_PDUSessionResourceNotifyReleasedTransfer *>(v);
    // A transport cause, because the radio side of the session was in order.
    EXPECT_EQ(t->cause.choice, (uint32_t)NGAP_CAUSE_TRANSPORT);
    EXPECT_EQ(t->cause.u.transport, (uint32_t)NGAP_TRANSPORT_RESOURCE_UNAVAILABLE);
    asn1_free_value(asn1_type_ngap_PDUSessionResourceNotifyReleasedTransfer, v);
    // Session 5 is untouched and no single flow was released, so there is nothing to put in the
    // notify list.
    EXPECT_EQ(n.ie<Ngap_PDUSessionResourceNotifyList>(66,
                                                      asn1_type_ngap_PDUSessionResourceNotifyList),
              nullptr);
    // The session is gone as soon as the AMF has been told, before the UE has confirmed the
    // release of its bearer.
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 6), nullptr);
    EXPECT_NE(enb_pdu_session_find(&ue->c, 5), nullptr);
    EXPECT_EQ(ue->c.cell_common->drb_count, cell_drbs - 1);
    auto texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("drb-ToReleaseList { 2 }"), std::string::npos) << texts[0];
    complete(ue, transaction_id(texts[0]));
    // Lets some time pass so that a second message to the AMF, if there were one, would be
    // received before the check.
    run_radio(
            ue, [] { return false; }, 50);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(pending(), 0u);
    // The same indication again names no session any more.
    upf.send_to(enb->gtp_addr, ei);
    // The endpoint was taken out of the lookup with its session, so the repeated indication must
    // cause neither an error nor another notification.
    run_radio(
            ue, [] { return false; }, 100);
    EXPECT_EQ(pending(), 0u);
    if (dump.is_open())
        dump << "gtp_ei " << to_hex(ei) << "\n";
}

// A context modification is handled inside the eNB without an RRC message. The three requests
// build on each other: one refused without side effects, one accepted, and one that uses the
// identity the second has replaced.
TEST_F(NgModify, UeContextModification)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    // extras adds a new AMF identity and the request to report the RRC state. The message still
    // names the UE by kAmfId, the identity valid until the change.
    auto request = [&](uint64_t dl, uint64_t ul, bool extras) {
        AmfPdu p(AP_INITIATING_MESSAGE, kUeContextModification,
                 asn1_type_ngap_UEContextModificationRequest, 0);
        p.ids((int64_t)kAmfId, ue->c.enb_ue_id);
        // Octet i is 0xA0 ^ i, so octet 1 is 0xA1. That differs from kKey and is what the check of
        // k_enb[1] looks for.
        Bytes key(32);
        for (int i = 0; i < 32; i++)
            key[(size_t)i] = (uint8_t)(0xA0 ^ i);
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(94, asn1_type_ngap_SecurityKey, 1),
                                  key.data(), 256);
        auto *a = p.add<Ngap_UEAggregateMaximumBitRate>(
                110, asn1_type_ngap_UEAggregateMaximumBitRate, 1);
        asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateDL, dl);
        asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateUL, ul);
        if (extras) {
            asn1_bigint_set_u64(p.add<ASN1BigInt>(40, asn1_type_ngap_AMF_UE_NGAP_ID, 1),
                                kAmfId + 7);
            *p.add<uint32_t>(91, asn1_type_ngap_RRCInactiveTransitionReportRequest, 1) = 0;
        }
        return p;
    };
    // Both rates 0: refused, nothing changed.
    const uint64_t dl0 = ue->ambr_dl;
    ASSERT_TRUE(amf_send(request(0, 0, true), true));
    NgPdu e = next();
    ASSERT_EQ(e.code(), kErrorIndication);
    EXPECT_EQ(e.cause(), std::make_pair(3, (int)NGAP_PROT_SEMANTIC_ERROR));
    // The key and the new identity came in the same message and must not be applied either, so the
    // refusal has to come before any of the IEs takes effect. The key is compared next, and the
    // second request still works under the old identity.
    EXPECT_EQ(ue->ambr_dl, dl0);
    EXPECT_EQ(memcmp(ue->k_enb, kKey.data(), 32), 0);
    // Accepted: key, rates, new AMF UE id; the report request answered with
    // RRCState connected and the user location.
    ASSERT_TRUE(amf_send(request(20000000, 10000000, true), true));
    NgPdu r = next();
    ASSERT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(r.code(), kUeContextModification);
    // The answer already carries the new identity, 7 higher than the one in the request.
    EXPECT_EQ(r.amf_ue_id(), (int64_t)(kAmfId + 7));
    const auto *st = r.ie<uint32_t>(92, asn1_type_ngap_RRCState);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(*st, 1u); // connected
    EXPECT_NE(r.ie<Ngap_UserLocationInformation>(121, asn1_type_ngap_UserLocationInformation),
              nullptr);
    EXPECT_EQ(ue->ambr_dl, 20000000u);
    EXPECT_EQ(ue->k_enb[1], 0xA1);
    // A next-hop value belongs to the old key chain and must not be used with a key that has just
    // been replaced.
    EXPECT_EQ(ue->nh_present, 0);
    EXPECT_TRUE(ue_texts(ue).empty()) << "no RRC message";
    // The old AMF UE id is no longer the UE's.
    ASSERT_TRUE(amf_send(request(20000000, 10000000, false), true));
    EXPECT_EQ(next().cause(), std::make_pair(0, (int)NGAP_RN_INCONSISTENT_REMOTE_UE_NGAP_ID));
}

// Collects the AMF's smaller messages on one UE: restrictions and requests that ride on a NAS
// transport, the Connection Establishment Indication and the CP relocation. The last one frees the
// UE, so it has to stay at the end.
TEST_F(NgModify, MobilityRestrictionStoredAndIndicationsHandled)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    // A Downlink NAS Transport with a MobilityRestrictionList forbidding
    // TACs 0x000202 and 0x000303 of the serving PLMN.
    AmfPdu dl(AP_INITIATING_MESSAGE, kDlNas, asn1_type_ngap_DownlinkNASTransport, 1);
    // Configuration Update Command without IEs (TS 24.501 8.2.19).
    dl.ids((int64_t)kAmfId, ue->c.enb_ue_id).nas({0x7E, 0x00, 0x54});
    auto *mr = dl.add<Ngap_MobilityRestrictionList>(36, asn1_type_ngap_MobilityRestrictionList, 1);
    ap_set_plmn(&mr->servingPLMN, kPlmn);
    mr->forbiddenAreaInformation_present = 1;
    auto *fa = grow(&mr->forbiddenAreaInformation);
    ap_set_plmn(&fa->pLMNIdentity, kPlmn);
    // Each grow() adds an entry to the list and returns it, so the two calls on the same list give
    // the two forbidden areas.
    ap_set_octet_string_u24(grow(&fa->forbiddenTACs), 0x000202);
    ap_set_octet_string_u24(grow(&fa->forbiddenTACs), 0x000303);
    // Stored as one 64-bit number. The value uses most of the 16 hex digits, so a lost half or a
    // wrong octet order would show.
    asn1_set_bit_string_int(dl.add<ASN1BitString>(34, asn1_type_ngap_MaskedIMEISV, 1), 64,
                            0x3554000011FFFF00ull);
    *dl.add<uint32_t>(228, asn1_type_ngap_UECapabilityInfoRequest, 1) = 0; // requested
    ASSERT_TRUE(amf_send(dl, true));
    // The stored capability goes to the AMF.
    EXPECT_EQ(next().code(), kCapabilityInfo);
    ASSERT_EQ(ue->ng_forbidden_tai_count, 2);
    EXPECT_EQ(ue->ng_forbidden_tais[1].tac, 0x000303u);
    // The eNB keeps the PLMN with each area code, as a TAC means something just within its
    // network.
    EXPECT_EQ(memcmp(ue->ng_forbidden_tais[0].plmn, kPlmn, 3), 0);
    EXPECT_EQ(ue->ng_masked_imeisv, 0x3554000011FFFF00ull);
    // The stored encoding is the list received.
    ASSERT_GT(ue->ng_mobility_restriction_len, 0);
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_ngap_MobilityRestrictionList,
                               ue->ng_mobility_restriction, (size_t)ue->ng_mobility_restriction_len,
                               nullptr),
              0);
    // mr still points into the message that was sent, so dl has to stay in scope up to here.
    // Comparing decoded values, not bytes, allows the eNB to encode the list anew.
    EXPECT_EQ(asn1_compare_value(asn1_type_ngap_MobilityRestrictionList, v, mr), 0);
    asn1_free_value(asn1_type_ngap_MobilityRestrictionList, v);
    // Reads and drops the message that carried the NAS PDU; otherwise it would be counted with the
    // reconfiguration below.
    ue_texts(ue);

    // Connection Establishment Indication of a UE with a capability: the
    // last reconfiguration is sent again.
    AmfPdu cei(AP_INITIATING_MESSAGE, kConnectionEstablishment,
               asn1_type_ngap_ConnectionEstablishmentIndication, 1);
    cei.ids((int64_t)kAmfId, ue->c.enb_ue_id);
    ASSERT_TRUE(amf_send(cei, false));
    auto texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("rrcConnectionReconfiguration"), std::string::npos) << texts[0];
    complete(ue, transaction_id(texts[0]));
    // An allowed S-NSSAI the cell does not serve: refused.
    AmfPdu cei2(AP_INITIATING_MESSAGE, kConnectionEstablishment,
                asn1_type_ngap_ConnectionEstablishmentIndication, 1);
    cei2.ids((int64_t)kAmfId, ue->c.enb_ue_id);
    // SST 2 is not among the slices of the cell, which serves SST 1.
    const CnSnssai other = {2, 0, 0};
    ngap_set_s_nssai(&grow(cei2.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 1))->s_NSSAI,
                     &other);
    ASSERT_TRUE(amf_send(cei2, true));
    EXPECT_EQ(next().cause(), std::make_pair(0, (int)NGAP_RN_SLICE_NOT_SUPPORTED));

    // AMF CP Relocation Indication: unknown UE refused, the UE freed.
    AmfPdu cp(AP_INITIATING_MESSAGE, kAmfCpRelocation, asn1_type_ngap_AMFCPRelocationIndication, 0);
    // An identity no UE has: the indication is refused and the attached UE must not be affected,
    // as the next message still finds it.
    cp.ids((int64_t)kAmfId, 0xFFFF1);
    ASSERT_TRUE(amf_send(cp, true));
    EXPECT_EQ(next().cause(), std::make_pair(0, (int)NGAP_RN_UNKNOWN_LOCAL_UE_NGAP_ID));
    AmfPdu cp2(AP_INITIATING_MESSAGE, kAmfCpRelocation, asn1_type_ngap_AMFCPRelocationIndication,
               0);
    cp2.ids((int64_t)kAmfId, ue->c.enb_ue_id);
    ASSERT_TRUE(amf_send(cp2, false));
    // The UE is not freed inside the message handler but shortly after, so the radio is moved on a
    // few steps before the check. This indication has no answer, hence the empty queue.
    pump(ue, 5);
    EXPECT_FALSE(alive(ue));
    EXPECT_EQ(pending(), 0u);
}

// Admission limits of a new flow: the UE's DRB count, the cell's DRB
// count, the GBR admission.
struct LimitCase {
    const char *name;
    // Selects which limit the test lowers before the setup is requested.
    int limit; ///< 0 UE DRBs, 1 cell DRBs, 2 cell GBR
    int cause;
};
// The attach fixture with a table parameter, like NgSessionRefused.
struct NgFlowLimits : NgAttach, testing::WithParamInterface<LimitCase> {
};

// A limit is lowered after bring_up(), so the UE itself gets in and just the new flow meets the
// limit. The refusal must also leave no guaranteed rate booked.
TEST_P(NgFlowLimits, RefusedWithTheCause)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    CellCommon *cc = ue->c.cell_common;
    const LimitCase &c = GetParam();
    // The event counter may already have counted something, so the test looks at the difference.
    const int64_t drb_max_before = cevent_get(&cc->counters, CEV_DRB_COUNT_MAX_REACHED);
    if (c.limit == 0)
        ue->c.max_drb_count = 0;
    else if (c.limit == 1)
        cc->erab_count_max = cc->drb_count;
    else
        cc->gbr_dl_limit = 0;
    TrOpts o;
    // A GBR flow, because the third case is about admission of guaranteed rate; the other two are
    // refused before or regardless of it.
    o.five_qi = 1;
    o.gbr = true;
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 3, transfer(o), kSmNas), true));
    NgPdu r = next();
    EXPECT_EQ(failed_cause(r, 3), c.cause);
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 0);
    // The event counts refusals by the cell's DRB limit. Refusals by the UE's own limit or by the
    // guaranteed rate must not raise it.
    EXPECT_EQ(cevent_get(&cc->counters, CEV_DRB_COUNT_MAX_REACHED) - drb_max_before,
              c.limit == 1 ? 1 : 0);
    cc->erab_count_max = 1500;
    cc->gbr_dl_limit = INT32_MAX;
}

// The UE's own limit is reported as a lack of UE capability, the two cell limits as a lack of
// radio resources.
INSTANTIATE_TEST_SUITE_P(
        Cases, NgFlowLimits,
        testing::Values(LimitCase{"ue_drbs", 0, NGAP_RN_INSUFFICIENT_UE_CAPABILITIES},
                        LimitCase{"cell_drbs", 1, NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE},
                        LimitCase{"cell_gbr", 2, NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE}),
        [](const testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

// DRB identities are not reused at will under one key, so a UE can run out of them with few
// bearers in use. With PDU sessions the eNB refuses the request and asks the AMF to release the
// UE, which makes two messages to read.
TEST_F(NgModify, DrbIdentitiesExhausted)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    // 31 of the 32 DRB identities taken: a session of two flows does not fit.
    const uint32_t mask = ue->c.rbs.drb_mask;
    // All bits but bit 0 are set, which leaves one identity. The request below has two flows and
    // needs two, so it fails although a single-flow session would still fit.
    ue->c.rbs.drb_mask = 0xFFFFFFFEu;
    TrOpts o;
    o.flows = 2;
    // An intra-cell handover would renew them, but it cannot carry a
    // UE's PDU sessions: the request is refused and the UE's release is
    // asked of the AMF.
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 3, transfer(o), kSmNas), true));
    NgPdu r = next();
    ASSERT_EQ(r.code(), kPduSetup);
    EXPECT_EQ(failed_cause(r, 3), NGAP_RN_INTERACTION_WITH_OTHER_PROCEDURE);
    // The release request follows the refusal as a separate message and may not have arrived yet,
    // so it is waited for.
    ASSERT_TRUE(wait_rx());
    NgPdu rel = next();
    ASSERT_EQ(rel.code(), 42); // UE Context Release Request
    EXPECT_EQ(rel.cause(), std::make_pair(0, (int)NGAP_RN_RELEASE_DUE_TO_NGRAN_GENERATED_REASON));
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 3), nullptr);
    bool logged = false;
    for (const std::string &l : log_lines())
        logged |= l.find("no more unused DRB id left, trigger an intra cell HO or release "
                         "connection") != std::string::npos;
    EXPECT_TRUE(logged);
    // Puts the real mask back before the UE is freed, as the bits set by hand stand for bearers
    // that do not exist.
    ue->c.rbs.drb_mask = mask;
}

// Aborting a running PDU session setup with its answer (a handover or a
// release of the UE): the session it was adding fails with
// failure-in-radio-interface-procedure, and a setup request queued behind
// it is answered with its session failed (interaction-with-other-procedure).
TEST_F(NgAttach, AbortAnswersTheRunningAndQueuedSessionSetups)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    TrOpts o;
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 3, transfer(o), kSmNas), false));
    // The setup is left waiting on purpose: no complete is sent for this reconfiguration.
    ASSERT_EQ(ue_texts(ue).size(), 1u); // its reconfiguration
    ASSERT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_PDU_SESSION_SETUP);
    TrOpts p;
    p.teid = kUpfTeid2;
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 6, transfer(p), kSmNas), false));
    // The second setup has not started; its request is held in the UE's queue, so it has no DRB
    // and no session entry that would need undoing.
    ASSERT_NE(ue_find_pending_cn_proc(&ue->c, CN_PROC_KIND_NGAP), nullptr);
    EXPECT_EQ(pending(), 0u);

    // Called directly, as a handover or a UE release would do it. The AMF has two requests open
    // and must get an answer to both, the running one first.
    ue_abort_cn_bearer_procs(&ue->c, 1, 1);
    NgPdu running = next();
    EXPECT_EQ(running.code(), kPduSetup);
    EXPECT_EQ(failed_cause(running, 3), NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
    NgPdu queued = next();
    EXPECT_EQ(queued.code(), kPduSetup);
    EXPECT_EQ(failed_cause(queued, 6), NGAP_RN_INTERACTION_WITH_OTHER_PROCEDURE);
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 3), nullptr);
    EXPECT_EQ(ue_find_pending_cn_proc(&ue->c, CN_PROC_KIND_NGAP), nullptr);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(pending(), 0u);
}

namespace
{

// A UE Context Release Command naming @p ue by both identities.
AmfPdu
release_command(const LteUeCtx *ue)
{
    // Same contents as the release in the user data test. It reads enb_ue_id from the UE, so it
    // has to be built while the context exists.
    AmfPdu rel(AP_INITIATING_MESSAGE, kUeContextRelease, asn1_type_ngap_UEContextReleaseCommand, 0);
    auto *uids = rel.add<Ngap_UE_NGAP_IDs>(114, asn1_type_ngap_UE_NGAP_IDs, 0);
    uids->choice = 0;
    asn1_bigint_set_u64(&uids->u.uE_NGAP_ID_pair.aMF_UE_NGAP_ID, kAmfId);
    uids->u.uE_NGAP_ID_pair.rAN_UE_NGAP_ID = (uint32_t)ue->c.enb_ue_id;
    auto *cause = rel.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
    cause->choice = 2; // nas / normal-release
    cause->u.nas = 0;
    return rel;
}

} // namespace

// TS 38.413 8.3.3: the context goes; a session setup the UE never completed
// is answered first (with failure-in-radio-interface-procedure), and so is
// the setup queued behind it.
TEST_F(NgAttach, ContextReleaseAnswersTheRunningAndQueuedSessionSetups)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    TrOpts o;
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 3, transfer(o), kSmNas), false));
    ASSERT_EQ(ue_texts(ue).size(), 1u);
    TrOpts p;
    p.teid = kUpfTeid2;
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 6, transfer(p), kSmNas), false));
    // Taken while session 3 waits for the UE, so its DRB is counted. Session 6 is queued and has
    // none, which is why the count drops by one and not by two.
    const int drbs = ue->c.cell_common->drb_count;
    ASSERT_TRUE(amf_send(release_command(ue), true));
    NgPdu running = next();
    ASSERT_EQ(running.code(), kPduSetup);
    // A setup answer counts as a successful outcome in NGAP even if its sessions failed; the
    // failure is in the list.
    EXPECT_EQ(running.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(failed_cause(running, 3), NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
    NgPdu queued = next();
    ASSERT_EQ(queued.code(), kPduSetup);
    EXPECT_EQ(failed_cause(queued, 6), NGAP_RN_INTERACTION_WITH_OTHER_PROCEDURE);
    // The release complete comes last. After it the AMF forgets the UE, so answers sent later
    // would have no context to go to.
    NgPdu cpl = next();
    ASSERT_EQ(cpl.code(), kUeContextRelease);
    EXPECT_EQ(cpl.ie<Ngap_PDUSessionResourceListCxtRelCpl>(
                      60, asn1_type_ngap_PDUSessionResourceListCxtRelCpl),
              nullptr)
            << "the failed session is gone";
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 3), nullptr);
    EXPECT_EQ(ue->c.cell_common->drb_count, drbs - 1) << "its DRB went with it";
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(pending(), 0u);
}

// An aborted modification: the flow it was adding goes with its DRB and its
// guaranteed rate, the flow it was releasing stays and can be released
// later, the session is answered as failed.
TEST_F(NgModify, AbortedModifyDropsItsNewFlowsAndKeepsTheReleasedOnes)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    establish(ue, 5, 1, kUpfTeid);
    PduSession *s5 = enb_pdu_session_find(&ue->c, 5);
    // Puts QFI 3 on a DRB of its own, so that the modification to be aborted has an established
    // flow to release.
    ModOpts add3;
    add3.add = {{3, 9}};
    ASSERT_TRUE(amf_send(modify(ue, {{5, modify_transfer(add3), {}}}), false));
    auto texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    complete(ue, transaction_id(texts[0]));
    ASSERT_EQ(next().code(), kPduModify);
    ASSERT_NE(s5->flows[3], nullptr);
    Rb *drb3 = s5->flows[3]->drb;
    ASSERT_NE(drb3, nullptr);
    const uint32_t drb3_id = drb3->identity;
    // Counts the bearers of QFIs 1 and 3. The abort must bring the number back to this.
    const int cell_drbs = ue->c.cell_common->drb_count;

    ModOpts o;
    // Adds one flow and releases another in the same request, so that one abort has to treat both
    // directions of change.
    o.add = {{2, 1, true}};
    o.release = {3};
    ASSERT_TRUE(amf_send(modify(ue, {{5, modify_transfer(o), kSmNas}}), false));
    ASSERT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_PDU_SESSION_MODIFY);
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_NE(s5->flows[2], nullptr);
    ASSERT_NE(s5->flows[2]->drb, nullptr) << "the reconfiguration gave it a DRB";
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 2000000);

    // Nothing is queued behind the modification here. The AMF gets one answer, in which the
    // session as a whole has failed, so from its view no flow has changed.
    ue_abort_cn_bearer_procs(&ue->c, 1, 0);
    NgPdu r = next();
    ASSERT_EQ(r.code(), kPduModify);
    EXPECT_EQ(modify_failed(r),
              (std::map<int, int>{{5, NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE}}));
    EXPECT_TRUE(modified(r).empty());
    ASSERT_EQ(enb_pdu_session_find(&ue->c, 5), s5);
    EXPECT_EQ(s5->flows[2], nullptr);
    // The release was not carried out at the UE, so the flow keeps its bearer and returns to the
    // admitted state. If it stayed marked for release, the later modification could not release it
    // properly.
    ASSERT_NE(s5->flows[3], nullptr);
    EXPECT_EQ(s5->flows[3]->drb, drb3);
    EXPECT_EQ(s5->flows[3]->state, QOS_FLOW_STATE_ADMITTED);
    // The request brought a NAS PDU for this session. It must be dropped with the abort, or a
    // later reconfiguration would deliver it to the UE.
    EXPECT_EQ(s5->nas_pdu, nullptr);
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 0);
    EXPECT_EQ(ue->c.cell_common->drb_count, cell_drbs);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    // The bearer is also still registered in the UE's bearer set, not just referred to by the
    // flow.
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, (int)drb3_id), drb3);

    // The kept flow is released by the next modification.
    ModOpts rel;
    rel.release = {3};
    ASSERT_TRUE(amf_send(modify(ue, {{5, modify_transfer(rel), {}}}), false));
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("drb-ToReleaseList { " + std::to_string(drb3_id) + " }"),
              std::string::npos)
            << texts[0];
    complete(ue, transaction_id(texts[0]));
    ASSERT_EQ(next().code(), kPduModify);
    EXPECT_EQ(s5->flows[3], nullptr);
    // One below the number taken with QFIs 1 and 3 in place, so QFI 1 alone has a bearer left.
    EXPECT_EQ(ue->c.cell_common->drb_count, cell_drbs - 1);
    EXPECT_EQ(pending(), 0u);
}

// The base station's release of listed QoS flows (pre-emption): the flow's
// DRB is released in a reconfiguration and the AMF told in a Notify; a
// session left without flows is reported released.
TEST_F(NgModify, ListedFlowReleaseNotifiesTheAmf)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    establish(ue, 5, 1, kUpfTeid);
    PduSession *s5 = enb_pdu_session_find(&ue->c, 5);
    ModOpts add2;
    add2.add = {{2, 1, true}};
    ASSERT_TRUE(amf_send(modify(ue, {{5, modify_transfer(add2), {}}}), false));
    auto texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    complete(ue, transaction_id(texts[0]));
    ASSERT_EQ(next().code(), kPduModify);
    ASSERT_NE(s5->flows[2], nullptr);
    // Read before the release, because the flow and its bearer are gone when the text is checked.
    const uint32_t drb2 = s5->flows[2]->drb->identity;
    EXPECT_TRUE(s5->flows[2]->gbr_counted);
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 2000000);

    // QFI 2 of session 5, a QFI the session lacks, a session the UE lacks.
    for (int id : {5 << 8 | 2, 5 << 8 | 7, 9 << 8 | 1})
        ASSERT_EQ(ue_defer_bearer_release(&ue->c, id), 0);
    // The identities queued above pack session and QFI into one number, session << 8 | QFI:
    // session 5 with QFI 2 is 5 * 256 + 2 = 1282. They are accepted into the list unchecked and
    // sorted out when the procedure runs; the two that match nothing have no effect.
    enb_ue_run_pending_cn_procs(&ue->c);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_RELEASE_LISTED);
    texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("drb-ToReleaseList { " + std::to_string(drb2) + " }"),
              std::string::npos)
            << texts[0];
    // The Notify goes out without waiting for the UE's complete: the AMF is being informed of a
    // decision already taken, not answered.
    NgPdu n = next();
    ASSERT_EQ(n.code(), kPduNotify);
    const auto *nl = n.ie<Ngap_PDUSessionResourceNotifyList>(
            66, asn1_type_ngap_PDUSessionResourceNotifyList);
    ASSERT_NE(nl, nullptr);
    // Session 5 still has QFI 1, so it is in the notify list with one released flow and not in the
    // list of released sessions.
    ASSERT_EQ(nl->count, 1u);
    EXPECT_EQ(nl->elems[0].pDUSessionID, 5u);
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceNotifyTransfer,
                               nl->elems[0].pDUSessionResourceNotifyTransfer.buf,
                               nl->elems[0].pDUSessionResourceNotifyTransfer.len, nullptr),
              0);
    auto *t = static_cast<Ngap_PDUSessionResourceNotifyTransfer *>(v);
    ASSERT_TRUE(t->qosFlowReleasedList_present);
    ASSERT_EQ(t->qosFlowReleasedList.count, 1u);
    EXPECT_EQ(t->qosFlowReleasedList.elems[0].qosFlowIdentifier, 2u);
    EXPECT_EQ(t->qosFlowReleasedList.elems[0].cause.choice, (uint32_t)NGAP_CAUSE_RADIO_NETWORK);
    EXPECT_EQ(t->qosFlowReleasedList.elems[0].cause.u.radioNetwork,
              (uint32_t)NGAP_RN_RELEASE_DUE_TO_PREEMPTION);
    asn1_free_value(asn1_type_ngap_PDUSessionResourceNotifyTransfer, v);
    EXPECT_EQ(s5->flows[2], nullptr);
    EXPECT_NE(s5->flows[1], nullptr);
    // The guaranteed rate is given back at once, which is the purpose of a pre-emption: the
    // capacity is free before the UE has answered.
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 0);
    complete(ue, transaction_id(texts[0]));
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(pending(), 0u);
}

namespace
{

// A new context in the UE's cell that completes the reestablishment of
// @p old (its RRCConnectionReestablishmentComplete handed to the RRC as the
// UL-DCCH dispatch does).
struct NgReest : NgModify {
    // Returns the new context after the old one's sessions have been moved to it. The random
    // access, the connection request and the state change just bring a second UE context to life;
    // the message that does the work is handed to the RRC directly, without passing through the
    // radio.
    LteUeCtx *reestablish(LteUeCtx *old)
    {
        LteUeCtx *n = msg3_ue();
        send_ccch(n, rrc_test::encode_text(asn1_type_lte_rrc_UL_CCCH_Message,
                                           rrc_test::conn_request_5gc_text(5)));
        read_srb0(n);
        enb_set_ue_state(&n->c, UE_STATE_CONNECTED);
        EXPECT_EQ(n->c.cn_5gc, 1);
        // These two fields are how the new context names the one it continues: the cell and the
        // C-RNTI the UE had there. They must be set before the complete is handled, which uses
        // them to find the old context.
        n->old_cell = old->c.cell_common;
        n->old_crnti = old->c.rnti;
        // Slot 0 matches the transaction identifier 0 in the text below. Without an open
        // reestablishment transaction under that number the complete would not be expected.
        n->c.rrc_trans[0].kind = RRC_TRANS_REESTABLISHMENT;
        void *v = nullptr;
        const std::string t = "{ message c1: rrcConnectionReestablishmentComplete: { "
                              "rrc-TransactionIdentifier 0, criticalExtensions "
                              "rrcConnectionReestablishmentComplete-r8: { } } }";
        // The message is made from text into a decoded structure, skipping the binary encoding,
        // since the handler takes the decoded form.
        EXPECT_GT(asn1_gser_decode(&v, asn1_type_lte_rrc_UL_DCCH_Message, t.c_str(), t.size(),
                                   nullptr),
                  0);
        if (v) {
            enb_recv_rrc_connection_reestablishment_complete(
                    n, static_cast<const LteRrc_UL_DCCH_Message *>(v));
            asn1_free_value(asn1_type_lte_rrc_UL_DCCH_Message, v);
        }
        return n;
    }
    // A release can be in either of two phases, each with its own timer, so both are looked at.
    // The tests use it to show that the reestablished UE is not on its way out.
    static bool releasing(const LteUeCtx *ue)
    {
        return lte_timer_is_active(&ue->c.release_timer) ||
               lte_timer_is_active(&ue->c.removal_timer);
    }
};

} // namespace

// A modification the UE never completed before reestablishing: answered with
// the session failed (failure-in-radio-interface-procedure), its new flow
// gone, the established flow kept; the new context knows the AMF's GUAMI.
TEST_F(NgReest, PendingModifyAnsweredAtReestablishment)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    establish(ue, 5, 1, kUpfTeid);
    PduSession *s5 = enb_pdu_session_find(&ue->c, 5);
    Rb *drb1 = s5->flows[1]->drb;
    ModOpts o;
    // QFI 2 is the flow in doubt: the eNB has given it a bearer and the UE has not confirmed it.
    o.add = {{2, 1, true}};
    ASSERT_TRUE(amf_send(modify(ue, {{5, modify_transfer(o), {}}}), false));
    ASSERT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_PDU_SESSION_MODIFY);
    ASSERT_NE(s5->flows[2], nullptr);
    // Includes the bearer of the unconfirmed flow, hence one less after the reestablishment.
    const int cell_drbs = ue->c.cell_common->drb_count;

    LteUeCtx *n = reestablish(ue);
    NgPdu r = next();
    ASSERT_EQ(r.code(), kPduModify);
    // The request was received for the old context, but the answer bears the RAN identity of the
    // new one, under which the UE is known from now on.
    EXPECT_EQ(r.ran_ue_id(), n->c.enb_ue_id);
    EXPECT_EQ(modify_failed(r),
              (std::map<int, int>{{5, NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE}}));
    // The session object itself has moved to the new context: the pointer is the same and its link
    // back to the UE has been changed.
    ASSERT_EQ(enb_pdu_session_find(&n->c, 5), s5);
    EXPECT_EQ(s5->ue, &n->c);
    EXPECT_EQ(s5->flows[2], nullptr);
    ASSERT_NE(s5->flows[1], nullptr);
    EXPECT_EQ(s5->flows[1]->drb, drb1);
    EXPECT_EQ(n->c.gbr_dl_bitrate, 0);
    EXPECT_EQ(n->c.cell_common->drb_count, cell_drbs - 1);
    EXPECT_EQ(n->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    // The new context was made by a connection request and got no Initial Context Setup of its
    // own, so the GUAMI has to come over from the old one.
    EXPECT_EQ(n->guami.region_id, kGuami.region_id);
    EXPECT_EQ(n->guami.set_id, kGuami.set_id);
    EXPECT_EQ(n->guami.pointer, kGuami.pointer);
    EXPECT_EQ(memcmp(n->guami.plmn, kGuami.plmn, 3), 0);
    EXPECT_FALSE(releasing(n));
    // The reconfiguration that follows a reestablishment and brings the kept bearers back into use
    // is under way.
    EXPECT_NE(ue_find_rrc_reconf_transaction(&n->c, RRC_RECONF_REESTABLISHMENT), nullptr);
    EXPECT_EQ(pending(), 0u);
}

// A first session's setup interrupted by a reestablishment: answered as
// failed, and the UE, which never had a DRB, keeps its connection.
TEST_F(NgReest, PendingFirstSetupAnsweredAndTheUeKept)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    TrOpts o;
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 3, transfer(o), kSmNas), false));
    ASSERT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_PDU_SESSION_SETUP);
    const int cell_drbs = ue->c.cell_common->drb_count;
    // Makes sure there is a bearer to lose; otherwise the count below would prove nothing.
    ASSERT_GT(cell_drbs, 0) << "the reconfiguration gave the session's flow a DRB";

    LteUeCtx *n = reestablish(ue);
    NgPdu r = next();
    ASSERT_EQ(r.code(), kPduSetup);
    EXPECT_EQ(failed_cause(r, 3), NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
    EXPECT_EQ(enb_pdu_session_find(&n->c, 3), nullptr);
    EXPECT_EQ(n->c.cell_common->drb_count, cell_drbs - 1);
    EXPECT_EQ(n->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    // With the failed session gone the UE has no DRB at all. That is its normal state before a
    // first session and no reason to release it.
    EXPECT_FALSE(releasing(n));
    EXPECT_EQ(pending(), 0u) << "no release request";
}

// A session setup whose reconfiguration cannot be segmented never reaches
// the UE: the AMF hears at once that the session failed, and its flow's DRB
// is gone.
TEST_F(NgAttach, SetupWhoseReconfigurationCannotBeSplitIsAnsweredAsFailed)
{
    LteUeCtx *ue = bring_up();
    ASSERT_NE(ue, nullptr);
    const int drbs = ue->c.cell_common->drb_count;
    // Segmented downlink messages need the UE's capability and a segment size in the eNB. Both are
    // set by hand to force the case.
    ue->c.eutra_caps.dl_ded_msg_seg_r16 = 1;
    enb->rrc_dl_ded_msg_seg_size = 8;
    TrOpts o;
    // A ciphered NAS PDU long enough for more than five segments.
    Bytes nas = kSmNas;
    // The PDU grows to 10 + 64 = 74 octets, while five segments of size 8 hold 40. The
    // reconfiguration that carries it is longer still.
    nas.insert(nas.end(), 64, 0x5A);
    ASSERT_TRUE(amf_send(pdu_session_setup(ue, 3, transfer(o), nas), false));
    NgPdu r = next();
    // Switched off right after the answer and before the checks, so that an early end of the test
    // does not leave the tiny size in force while the UE is being freed.
    enb->rrc_dl_ded_msg_seg_size = 0;
    // No part of the message may have gone out: a UE that got some of the segments would wait for
    // the rest.
    EXPECT_TRUE(ue_texts(ue).empty());
    ASSERT_EQ(r.code(), kPduSetup);
    EXPECT_EQ(failed_cause(r, 3), NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
    EXPECT_EQ(r.ie<Ngap_PDUSessionResourceSetupListSURes>(
                      75, asn1_type_ngap_PDUSessionResourceSetupListSURes),
              nullptr);
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 3), nullptr);
    // The flow's bearer was made before the message was found to be too long, so the failure path
    // has to take it down again.
    EXPECT_EQ(ue->c.cell_common->drb_count, drbs);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(pending(), 0u);
}
