// E-RAB QoS conversion and per-E-RAB admission: the checks of the E-RAB
// setup, initial context setup and handover requests in their order, with
// the causes of TS 36.413 9.2.1.3, and the user-plane integrity decision.
#include "../lte_cell/ue_fixture.h"

#include "common/asn1/s1ap.h"
#include "common/asn1_utils.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/erab_mgmt.h"

#include <string>
#include <vector>

namespace
{

// CauseRadioNetwork values (TS 36.413 9.2.1.3, the ASN.1 enumeration order).
constexpr int kUnspecified = 0;
constexpr int kRadioResourcesNotAvailable = 25;
constexpr int kInvalidQosCombination = 27;
constexpr int kNotSupportedQci = 37;
constexpr int kInsufficientUeCapabilities = 41;
constexpr int kUpIntegrityNotPossible = 43;

/// An E-RABLevelQoSParameters value; the GBR part when @p gbr_info.
struct QosValue {
    S1ap_E_RABLevelQoSParameters v = {};
    // The uplink rates are half the downlink ones, so a test notices when the two directions are
    // swapped: an mbr of 20000000 gives 20000000 down and 10000000 up. Without gbr_info both rates
    // are ignored and the GBR part stays absent.
    QosValue(int qci, int arp = 9, int cap = 1, int vuln = 1, bool gbr_info = false,
             uint64_t mbr = 0, uint64_t gbr = 0)
    {
        v.qCI = (uint32_t)qci;
        v.allocationRetentionPriority.priorityLevel = (uint32_t)arp;
        v.allocationRetentionPriority.pre_emptionCapability = (uint32_t)cap;
        v.allocationRetentionPriority.pre_emptionVulnerability = (uint32_t)vuln;
        if (gbr_info) {
            v.gbrQosInformation_present = 1;
            asn1_bigint_set_u64(&v.gbrQosInformation.e_RAB_MaximumBitrateDL, mbr);
            asn1_bigint_set_u64(&v.gbrQosInformation.e_RAB_MaximumBitrateUL, mbr / 2);
            asn1_bigint_set_u64(&v.gbrQosInformation.e_RAB_GuaranteedBitrateDL, gbr);
            asn1_bigint_set_u64(&v.gbrQosInformation.e_RAB_GuaranteedBitrateUL, gbr / 2);
        }
    }
    // The rate integers and any extension added to v hold allocated memory that is freed here.
    // Copying is deleted because two values sharing those buffers would free them twice.
    ~QosValue() { asn1_free_contents(asn1_type_s1ap_E_RABLevelQoSParameters, &v); }
    QosValue(const QosValue &) = delete;
    QosValue &operator=(const QosValue &) = delete;
};

TEST(ErabQos, Conversion)
{
    // A result of -1 means the conversion refuses the QCI. QCI 1 is refused without GBR
    // information, QCI 9 ignores it and stays non-GBR, and QCI 200 is accepted either way and
    // becomes GBR exactly when the information is present.
    struct Case {
        int qci;
        bool gbr_info;
        int result;
        int gbr;
    } cases[] = {
            {0, false, -1, 0},   {255, false, -1, 0}, {9, false, 0, 0},   {9, true, 0, 0},
            {1, false, -1, 0},   {1, true, 0, 1},     {4, true, 0, 1},    {5, false, 0, 0},
            {65, true, 0, 1},    {69, false, 0, 0},   {75, true, 0, 1},   {79, false, 0, 0},
            {85, false, -1, 0},  {128, false, 0, 0},  {200, false, 0, 0}, {200, true, 0, 1},
            {254, true, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("QCI " + std::to_string(c.qci) + (c.gbr_info ? " with" : " without") +
                     " GBR information");
        // The table is indexed by the QCI itself, so it needs 256 entries to cover the largest
        // row, 255.
        std::vector<int32_t> counters(256, 0);
        QosValue q(c.qci, 3, 1, 0, c.gbr_info, 20000000, 64000);
        ErabQos out;
        EXPECT_EQ(s1ap_get_erab_qos(counters.data(), &out, &q.v), c.result);
        // In the refused rows out was never initialised by the test, so none of its fields may be
        // compared.
        if (c.result < 0)
            continue;
        EXPECT_EQ(counters[c.qci], 1);
        EXPECT_EQ(out.qci, c.qci);
        EXPECT_EQ(out.gbr, c.gbr);
        EXPECT_EQ(out.arp_priority, 3);
        EXPECT_EQ(out.preempt_cap, 1);
        EXPECT_EQ(out.preempt_vuln, 0);
        // A non-GBR result must report zero rates even when the request carried some, as in the
        // row for QCI 9 with GBR information.
        EXPECT_EQ(out.dl_gbr, c.gbr ? 64000u : 0u);
        EXPECT_EQ(out.ul_mbr, c.gbr ? 10000000u : 0u);
    }
}

// ARP priority 15 overrides the flags sent with it: both pre-emption fields go in as 1 and come
// out as 0, whereas priority 3 in the test above keeps its capability of 1.
TEST(ErabQos, PriorityFifteenAndExtendedRates)
{
    QosValue q(1, 15, 1, 1, true, 10000000000ull, 1000);
    // extended-e-RAB-GuaranteedBitrateDL (257) replaces the base value.
    auto *ext = reinterpret_cast<ApIeList *>(&q.v.gbrQosInformation.iE_Extensions);
    ASN1BigInt *big = static_cast<ASN1BigInt *>(
            s1ap_add_ie(ext, 257, asn1_type_s1ap_ExtendedBitRate, 1));
    ASSERT_NE(big, nullptr);
    asn1_bigint_set_u64(big, 40000000000ull);
    // s1ap_add_ie() is given just the list, so the presence flag of this optional member has to be
    // set separately.
    q.v.gbrQosInformation.iE_Extensions_present = 1;
    ErabQos out;
    // A null counter table is allowed: the conversion succeeds without counting the QCI.
    ASSERT_EQ(s1ap_get_erab_qos(nullptr, &out, &q.v), 0);
    EXPECT_EQ(out.preempt_cap, 0);
    EXPECT_EQ(out.preempt_vuln, 0);
    EXPECT_EQ(out.dl_gbr, 40000000000ull);
    // Only the downlink guaranteed rate has an extension. The uplink one keeps its base value of
    // 1000 / 2 = 500, and the downlink maximum stays at 10000000000.
    EXPECT_EQ(out.ul_gbr, 500u);
    EXPECT_EQ(out.dl_mbr, 10000000000ull);
}

/* ---- Admission ---- */

/// Frees the values of an IE or extension list built with s1ap_add_ie().
void
free_ie_list(ApIeList *l)
{
    // The list head belongs to the caller, so the values and the element array are freed here and
    // the head is then reset to empty. Leaving the old pointers in it would invite a second free.
    for (uint64_t i = 0; i < l->count; i++)
        asn1_free_value(l->elems[i].value.type, l->elems[i].value.value);
    asn1_free(l->elems);
    *l = ApIeList{};
}

LteDrbConfig
drb_template(int qci)
{
    LteDrbConfig d = {};
    d.qci = (uint8_t)qci;
    d.priority = 11;
    return d;
}

struct ErabAdmitFixture : norvex_test::UeRegistryFixture {
    // Admission needs a template for the requested QCI. These three cover a plain non-GBR QCI, a
    // GBR one and one that can be either; QCI 7 is left out on purpose for the refusal tests.
    LteDrbConfig tmpl[3] = {drb_template(9), drb_template(1), drb_template(200)};
    uint8_t addr[20] = {127, 0, 0, 2, 0x20, 0x01, 0x0d, 0xb8};
    uint8_t teid[4] = {0, 0, 0x12, 0x34};
    // The bit string points into addr and its length is in bits, so a test picks the address form
    // by changing tla.len alone: 32 shows the leading IPv4 address, 160 all 20 bytes with the IPv6
    // address behind it.
    ASN1BitString tla = {addr, 32};
    ASN1OctetString teid_str = {teid, 4};
    LteUeCtx *ue = nullptr;

    void SetUp() override
    {
        UeRegistryFixture::SetUp();
        cells[0]->drb_config = tmpl;
        cells[0]->drb_config_count = 3;
        // About 1.07 Gbit/s in each direction, far above the rates requested here, so the GBR
        // check passes unless a test lowers the limit.
        cc()->gbr_dl_limit = 1 << 30;
        cc()->gbr_ul_limit = 1 << 30;
        ue = ue_alloc(cells[0], -1);
        ASSERT_NE(ue, nullptr);
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    }
    void TearDown() override
    {
        // UEs go first, while the cell still has its templates. The pointer is then cleared
        // because tmpl is a member of this fixture and must not be referenced once the fixture is
        // gone.
        free_all_ues();
        cells[0]->drb_config = nullptr;
        cells[0]->drb_config_count = 0;
        UeRegistryFixture::TearDown();
    }
    // Runs one item through admission as request type kind, which is also the column index of the
    // cause table below. The item merely borrows q, tla, teid_str and ext, so they must outlive
    // the call. The result can be null when the item is skipped.
    Erab *admit(int kind, int id, const QosValue &q, const ApIeList *ext = nullptr)
    {
        ErabItem item = {};
        item.erab_id = id;
        item.qos = &q.v;
        item.tla = &tla;
        item.teid = &teid_str;
        item.ext = ext;
        return enb_erab_admit(&ue->c, kind, &item);
    }
};

TEST_F(ErabAdmitFixture, ChecksInOrderForEachRequest)
{
    // One row per check, in the order they run; the columns are the three
    // requests (-1: the check does not apply and the E-RAB is admitted).
    enum Setup { NONE, NO_QCI, BAD_QOS, UE_LIMIT, CELL_FULL, GBR_FULL, BAD_TLA, INTEGRITY };
    struct Row {
        Setup what;
        int cause[3]; ///< E-RAB setup, initial context setup, handover
    } rows[] = {
            {NONE, {-1, -1, -1}},
            {NO_QCI, {kNotSupportedQci, kNotSupportedQci, kNotSupportedQci}},
            {BAD_QOS, {kInvalidQosCombination, kInvalidQosCombination, kInvalidQosCombination}},
            {UE_LIMIT, {kInsufficientUeCapabilities, -1, kInsufficientUeCapabilities}},
            {CELL_FULL, {kRadioResourcesNotAvailable, -1, kRadioResourcesNotAvailable}},
            {GBR_FULL,
             {kRadioResourcesNotAvailable, kRadioResourcesNotAvailable,
              kRadioResourcesNotAvailable}},
            {BAD_TLA, {kUnspecified, kUnspecified, kUnspecified}},
            {INTEGRITY, {kUpIntegrityNotPossible, kUpIntegrityNotPossible, kUpIntegrityNotPossible}},
    };
    for (const Row &r : rows) {
        for (int kind = 0; kind < 3; kind++) {
            SCOPED_TRACE("check " + std::to_string(r.what) + " request kind " +
                         std::to_string(kind));
            // Every knob is set again on each pass, so a row disturbs one check and nothing leaks
            // in from the row before.
            ue->c.max_drb_count = r.what == UE_LIMIT ? 0 : 8;
            cc()->erab_count_max = r.what == CELL_FULL ? 0 : 1000;
            cc()->gbr_dl_limit = r.what == GBR_FULL ? 0 : 1 << 30;
            tla.len = r.what == BAD_TLA ? 40 : 32;
            // QCI 7 has no template. QCI 1 needs GBR information: BAD_QOS leaves it out and fails
            // in the conversion, while GBR_FULL sends 100000 bit/s against a limit of 0 and gets
            // as far as the rate check.
            const int qci = r.what == NO_QCI ? 7 : r.what == BAD_QOS || r.what == GBR_FULL ? 1 : 9;
            QosValue q(qci, 9, 0, 0, r.what == GBR_FULL, 100000, 100000);
            ApIeList ext = {};
            if (r.what == INTEGRITY) {
                auto *si = static_cast<S1ap_SecurityIndication *>(
                        s1ap_add_ie(&ext, 332, asn1_type_s1ap_SecurityIndication, 0));
                si->integrityProtectionIndication = 0; // required
            }
            // The event counter keeps growing over the passes, so each pass compares the
            // difference from this snapshot.
            const uint32_t fails = cevent_get(&cc()->counters, CEV_DRB_COUNT_MAX_REACHED);
            Erab *e = admit(kind, 5, q, &ext);
            // A refused item still yields an E-RAB, in the failed state and holding its cause,
            // from which the answer can later be built.
            ASSERT_NE(e, nullptr);
            if (r.cause[kind] < 0) {
                EXPECT_EQ(e->proc_state, ERAB_STATE_SETUP);
                EXPECT_EQ(e->qci, qci);
            } else {
                EXPECT_EQ(e->proc_state, ERAB_STATE_FAILED);
                EXPECT_EQ(e->release_cause, r.cause[kind]);
            }
            EXPECT_EQ(cevent_get(&cc()->counters, CEV_DRB_COUNT_MAX_REACHED) - fails,
                      r.what == CELL_FULL && kind != ERAB_ADMIT_INITIAL_CONTEXT_SETUP ? 1u : 0u);
            // Identity 5 is used on every pass; an E-RAB left behind would send the next pass into
            // the handling of established identities.
            enb_erab_free(&ue->c, e);
            free_ie_list(&ext);
        }
    }
    // The handover request checks the transport address before the QCI.
    tla.len = 24;
    // This item has two faults, a 24-bit address and an unsupported QCI, so the cause returned
    // reveals which check came first: 0 for the handover, 37 for the setup.
    QosValue q(7);
    Erab *e = admit(ERAB_ADMIT_HANDOVER, 6, q);
    EXPECT_EQ(e->release_cause, kUnspecified);
    EXPECT_EQ(admit(ERAB_ADMIT_SETUP, 7, q)->release_cause, kNotSupportedQci);
}

TEST_F(ErabAdmitFixture, EstablishedIdentity)
{
    QosValue q(9);
    Erab *first = admit(ERAB_ADMIT_SETUP, 5, q);
    ASSERT_EQ(first->proc_state, ERAB_STATE_SETUP);
    // Idle marks an E-RAB whose setup is finished, which is what the duplicate check must meet
    // here.
    first->proc_state = ERAB_STATE_IDLE;
    // E-RAB setup: the established one is marked, nothing new is made.
    EXPECT_EQ(admit(ERAB_ADMIT_SETUP, 5, q), first);
    EXPECT_EQ(first->proc_state, ERAB_STATE_DUPLICATE);
    EXPECT_EQ(ue->c.erab_count, 1);
    // Initial context setup: the item is skipped.
    first->proc_state = ERAB_STATE_IDLE;
    EXPECT_EQ(admit(ERAB_ADMIT_INITIAL_CONTEXT_SETUP, 5, q), nullptr);
    EXPECT_EQ(first->proc_state, ERAB_STATE_IDLE);
    EXPECT_EQ(ue->c.erab_count, 1);
}

TEST_F(ErabAdmitFixture, AdmittedItemsKeepTheirTransportAndQos)
{
    // The QCI counters belong to the whole base station, so the test compares with the starting
    // value instead of assuming zero.
    const int32_t before = enb->erab_qci_count[200];
    QosValue q(200, 4, 1, 1, true, 5000000, 2000000);
    ApIeList ext = {};
    *static_cast<uint32_t *>(s1ap_add_ie(&ext, 233, asn1_type_s1ap_BearerType, 0)) = 0; // non-IP
    Erab *e = admit(ERAB_ADMIT_SETUP, 6, q, &ext);
    ASSERT_EQ(e->proc_state, ERAB_STATE_SETUP);
    EXPECT_EQ(e->gbr, 1);
    EXPECT_EQ(e->counted, 1);
    EXPECT_EQ(e->dl_gbr, 2000000);
    EXPECT_EQ(e->dl_mbr, 5000000u);
    EXPECT_EQ(e->bearer_type, ERAB_BEARER_NON_IP);
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 2000000);
    EXPECT_EQ(enb->erab_qci_count[200], before + 1);
    EXPECT_EQ(e->s1u_peer.teid, 0x1234u);
    // The length is that of the socket address: 16 for sockaddr_in, and 28 for sockaddr_in6
    // further down.
    EXPECT_EQ(e->s1u_peer.addr_len, 16);
    EXPECT_EQ(enb->erab_map->hash_count, 1);
    // A 160-bit address is IPv4 then IPv6: the IPv6 part unless IPv4 is preferred.
    tla.len = 160;
    QosValue q9(9);
    Erab *v6 = admit(ERAB_ADMIT_SETUP, 7, q9);
    EXPECT_EQ(v6->s1u_peer.addr_len, 28);
    enb->gtp_prefer_ipv4 = 1;
    Erab *v4 = admit(ERAB_ADMIT_SETUP, 8, q9);
    EXPECT_EQ(v4->s1u_peer.addr_len, 16);
    // Freeing gives back what admission reserved: the QCI count drops by one and the UE's 2000000
    // bit/s of guaranteed downlink rate returns to 0.
    enb_erab_free(&ue->c, e);
    EXPECT_EQ(enb->erab_qci_count[200], before);
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 0);
    free_ie_list(&ext);
}

TEST_F(ErabAdmitFixture, UserPlaneIntegrity)
{
    // Only "required" on an incapable UE refuses the E-RAB. "Preferred" on such a UE is admitted
    // with integrity off, and a capable UE gets integrity just for "required" and "preferred".
    struct Case {
        int indication; ///< -1 none, 0 required, 1 preferred, 2 not-needed
        bool ue_capable;
        bool admitted;
        int integrity;
    } cases[] = {
            {-1, true, true, 0}, {2, true, true, 0},  {1, true, true, 1},
            {1, false, true, 0}, {0, true, true, 1},  {0, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("indication " + std::to_string(c.indication) +
                     (c.ue_capable ? " capable" : " not capable"));
        ue->sec_caps_present = 1;
        // The presence flag stays 1 in both cases, so an empty algorithm mask is what makes the UE
        // incapable.
        ue->sec_caps_eia = c.ue_capable ? 0xC000 : 0;
        // The E-RAB is allocated directly, bypassing admission, so that the integrity decision is
        // tested alone on hand-set indication fields.
        Erab *e = enb_erab_alloc(&ue->c, 9);
        e->sec_ind_present = c.indication >= 0;
        e->sec_ind = (uint8_t)(c.indication < 0 ? 0 : c.indication);
        EXPECT_EQ(erab_apply_security_indication(&ue->c, e, nullptr, 0), c.admitted ? 1 : 0);
        EXPECT_EQ(e->up_integrity, c.integrity);
        if (!c.admitted) {
            EXPECT_EQ(e->release_cause, kUpIntegrityNotPossible);
            // The X2AP handover reports the X2AP cause of the same meaning.
            EXPECT_EQ(erab_apply_security_indication(&ue->c, e, nullptr, 1), 0);
            EXPECT_EQ(e->release_cause, 58);
        }
        enb_erab_free(&ue->c, e);
    }
}

TEST_F(ErabAdmitFixture, CellCapacityForAWholeRequest)
{
    // The UE has no E-RABs yet, so three more just reach the limit and a fourth exceeds it. The
    // event is counted once, for the refusal, and not for the request that fits.
    cc()->erab_count_max = 3;
    EXPECT_EQ(enb_erab_cell_full(&ue->c, 3), 0);
    EXPECT_EQ(enb_erab_cell_full(&ue->c, 4), 1);
    EXPECT_EQ(cevent_get(&cc()->counters, CEV_DRB_COUNT_MAX_REACHED), 1u);
}

} // namespace
