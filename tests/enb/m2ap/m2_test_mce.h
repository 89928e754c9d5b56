// The test MCE's side of M2AP: its PDUs (M2 Setup Response, MBMS Session
// Start and Stop, MBMS Scheduling Information) built with the ASN.1
// runtime, the decoding of the base station's answers, and SYNC user data
// in G-PDUs. With NORVEX_M2AP_SENT set, every PDU built or taken is
// appended to that file in hex for the Erlang and tshark cross-check.
#pragma once

#include "common/asn1.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "network/m2ap.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <utility>
#include <vector>

namespace m2_test
{

using Bytes = std::vector<uint8_t>;

// SetUp of the M2ap fixture compares these three octets with the cell's configured PLMN, so the
// two must be changed together. They go into the ECGIs, the TMGIs and the global MCE identity
// built below.
inline const uint8_t kPlmn[3] = {0x00, 0x10, 0x1F}; // 001 01, internal form of the cell's PLMN

// Writes one line of lower-case hex per call: the octets 00 05 FF become "0005ff". The file is
// opened for appending and closed again on each call, so PDUs of both sides end up in the order in
// which they were built or taken. An unset or empty variable, or a file that cannot be opened,
// makes the call do nothing, and the test goes on.
inline void
record(const Bytes &b)
{
    const char *path = getenv("NORVEX_M2AP_SENT");
    if (!path || !*path)
        return;
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    for (uint8_t c : b)
        fprintf(f, "%02x", c);
    fputc('\n', f);
    fclose(f);
}

// Takes over the PDU: the value tree is freed here whether or not the encoding worked, so a caller
// must not use it, or pointers into it, afterwards. The octets are copied into the vector before
// the runtime's buffer is released. A failed encoding is not reported; it comes back as an empty
// vector.
inline Bytes
encode(M2ap_M2AP_PDU *pdu)
{
    uint8_t *buf = nullptr;
    ASN1Error err = {};
    const int64_t n = asn1_aper_encode2(&buf, asn1_type_m2ap_M2AP_PDU, pdu, &err);
    Bytes b;
    if (n > 0)
        b.assign(buf, buf + n);
    asn1_free(buf);
    asn1_free_value(asn1_type_m2ap_M2AP_PDU, pdu);
    record(b);
    return b;
}

// A decoded PDU.
struct Pdu {
    // Stays null when the decoding fails, and kind() and code() then give -1. An answer that never
    // came can thus be wrapped in a Pdu, and the test fails on its expected kind.
    M2ap_M2AP_PDU *v = nullptr;
    // The decoded tree belongs to this object until its destructor runs, so pointers obtained
    // through ies() are valid only as long as the Pdu lives.
    explicit Pdu(const Bytes &b)
    {
        void *p = nullptr;
        ASN1Error err = {};
        if (asn1_aper_decode(&p, asn1_type_m2ap_M2AP_PDU, b.data(), b.size(), &err) >= 0)
            v = static_cast<M2ap_M2AP_PDU *>(p);
    }
    ~Pdu()
    {
        if (v)
            asn1_free_value(asn1_type_m2ap_M2AP_PDU, v);
    }
    int kind() const { return v ? (int)v->choice : -1; }
    // Reads the code through initiatingMessage whichever of the outcomes was chosen, which relies
    // on procedureCode having the same place in each member of the union.
    int code() const { return v ? (int)v->u.initiatingMessage.procedureCode : -1; }
    const ApIeList *ies() const { return v ? m2ap_pdu_ies(v) : nullptr; }
    // The result is wider than the 32-bit value it carries, so -1 for a missing IE cannot be
    // mistaken for a real value, not even 0xFFFFFFFF.
    int64_t u32(int id, const ASN1Type *t) const
    {
        const auto *p = static_cast<const uint32_t *>(m2ap_find_ie(ies(), id, t));
        return p ? (int64_t)*p : -1;
    }
    // Gives the cause group and the value inside it, so {3, 1} is value 1 of group 3. The value is
    // read through radioNetwork for any group; {-1, -1} stands for an absent Cause.
    std::pair<int, int> cause() const
    {
        const auto *c = static_cast<const M2ap_Cause *>(
                m2ap_find_ie(ies(), M2AP_IE_CAUSE, asn1_type_m2ap_Cause));
        return c ? std::make_pair((int)c->choice, (int)c->u.radioNetwork) : std::make_pair(-1, -1);
    }
};

/* ---- The MCE's PDUs ---- */

struct AreaCell {
    uint32_t cell_id;
    bool reserved;
};

// M2 Setup Response: one MCCH configuration item per area (area id k+1,
// PDCCH length @p pdcch_len), listing @p cells.
inline Bytes
setup_response(const std::vector<std::vector<AreaCell>> &areas, bool with_mce_id = true,
               int pdcch_len = 2)
{
    // The tree is built from the outside in: m2ap_add_ie returns storage inside the PDU, which is
    // filled in place, and encode() turns the whole into octets and frees it. The other builders
    // follow the same pattern.
    M2ap_M2AP_PDU *pdu = m2ap_new_pdu(AP_SUCCESSFUL_OUTCOME, M2AP_PROC_M2_SETUP,
                                      asn1_type_m2ap_M2SetupResponse, 0);
    ApIeList *l = m2ap_pdu_ies(pdu);
    // Leaving the identity out gives the answer that the base station must refuse by restarting
    // the association.
    if (with_mce_id) {
        auto *g = static_cast<M2ap_GlobalMCE_ID *>(
                m2ap_add_ie(l, M2AP_IE_GLOBAL_MCE_ID, asn1_type_m2ap_GlobalMCE_ID, 0));
        ap_set_plmn(&g->pLMN_Identity, kPlmn);
        ap_set_octet_string_u16(&g->mCE_ID, 0x0102);
    }
    auto *cfg = static_cast<M2ap_MCCHrelatedBCCH_ConfigPerMBSFNArea *>(
            m2ap_add_ie(l, M2AP_IE_MCCH_RELATED_BCCH_CONFIG,
                        asn1_type_m2ap_MCCHrelatedBCCH_ConfigPerMBSFNArea, 0));
    // Areas are numbered by position, so the second inner vector becomes area 2. Each item is
    // wrapped as an IE of its own, hence the cast of the item list to an IE list.
    for (size_t k = 0; k < areas.size(); k++) {
        auto *it = static_cast<M2ap_MCCHrelatedBCCH_ConfigPerMBSFNArea_Item *>(
                m2ap_add_ie(reinterpret_cast<ApIeList *>(cfg),
                            M2AP_IE_MCCH_RELATED_BCCH_CONFIG_ITEM,
                            asn1_type_m2ap_MCCHrelatedBCCH_ConfigPerMBSFNArea_Item, 0));
        it->mbsfnArea = (uint32_t)k + 1;
        // The length is coded as one less than its value: 2 goes out as 1 and reappears as
        // non_mbsfn_len 2 in the cell's pending area, while 1 goes out as 0.
        it->pdcchLength = (uint32_t)pdcch_len - 1;
        it->repetitionPeriod = 0; // rf32
        it->offset = 0;
        it->modificationPeriod = 0; // rf512
        set_bit_string(&it->subframeAllocationInfo, 6, 0x20);
        it->modulationAndCodingScheme = 1; // n7
        it->cellInformationList_present = 1;
        auto &cl = it->cellInformationList;
        // Makes room for all cells of the area at once, so the loop below can fill the elements
        // without growing again. The count is raised by the loop.
        asn1_seq_of_grow(reinterpret_cast<void **>(&cl.elems), sizeof(M2ap_Cell_Information),
                         &cl.capacity, areas[k].size(), 1);
        for (const AreaCell &c : areas[k]) {
            M2ap_Cell_Information *ci = &cl.elems[cl.count++];
            m2ap_set_ecgi(&ci->eCGI, kPlmn, c.cell_id);
            // The coding runs against the flag: a reserved cell is sent as 0, a non-reserved one
            // as 1.
            ci->cellReservationInfo = c.reserved ? 0 : 1;
        }
    }
    return encode(pdu);
}

// The service identity takes three octets, most significant first: 0x111 becomes 00 01 11. Bits
// above the lower 24 have no place in it.
inline void
add_tmgi(M2ap_TMGI *t, uint32_t service)
{
    ap_set_plmn(&t->pLMNidentity, kPlmn);
    ap_set_octet_string_u24(&t->serviceID, service);
}

inline Bytes
session_start(int64_t mce_id, uint32_t service, const Bytes &service_area, const char *group,
              uint32_t teid)
{
    M2ap_M2AP_PDU *pdu = m2ap_new_pdu(AP_INITIATING_MESSAGE, M2AP_PROC_SESSION_START,
                                      asn1_type_m2ap_SessionStartRequest, 0);
    ApIeList *l = m2ap_pdu_ies(pdu);
    // A negative identity leaves the IE out. The parameter is 64 bits wide so that the full
    // unsigned 32-bit range stays available for real identities.
    if (mce_id >= 0)
        *static_cast<uint32_t *>(m2ap_add_ie(l, M2AP_IE_MCE_MBMS_M2AP_ID,
                                             asn1_type_m2ap_MCE_MBMS_M2AP_ID, 0)) =
                (uint32_t)mce_id;
    add_tmgi(static_cast<M2ap_TMGI *>(m2ap_add_ie(l, M2AP_IE_TMGI, asn1_type_m2ap_TMGI, 0)),
             service);
    // Fixed for all sessions; the tests expect to find 9 again in the MBMS session and in the
    // scheduled PMCH session.
    const uint8_t sid = 9;
    asn1_set_octet_string_bytes(static_cast<ASN1OctetString *>(m2ap_add_ie(
                                        l, M2AP_IE_MBMS_SESSION_ID, asn1_type_m2ap_MBMS_Session_ID, 1)),
                                &sid, 1);
    // The octets go out as given, without a check of their structure, which lets a test send a
    // service area that is too short.
    asn1_set_octet_string_bytes(static_cast<ASN1OctetString *>(m2ap_add_ie(
                                        l, M2AP_IE_MBMS_SERVICE_AREA, asn1_type_m2ap_MBMS_Service_Area, 0)),
                                service_area.data(), service_area.size());
    auto *tnl = static_cast<M2ap_TNL_Information *>(
            m2ap_add_ie(l, M2AP_IE_TNL_INFORMATION, asn1_type_m2ap_TNL_Information, 0));
    struct sockaddr_storage ss = {};
    auto *a = reinterpret_cast<struct sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, group, &a->sin_addr);
    m2ap_set_transport_address(&tnl->iPMCAddress, &ss);
    struct sockaddr_storage src = ss;
    inet_pton(AF_INET, "10.9.0.1", &reinterpret_cast<struct sockaddr_in *>(&src)->sin_addr);
    m2ap_set_transport_address(&tnl->iPSourceAddress, &src);
    // The TEID travels as four octets, most significant first: 0x100 becomes 00 00 01 00.
    const uint8_t t[4] = {(uint8_t)(teid >> 24), (uint8_t)(teid >> 16), (uint8_t)(teid >> 8),
                          (uint8_t)teid};
    asn1_set_octet_string_bytes(&tnl->gTP_TEID, t, 4);
    return encode(pdu);
}

inline Bytes
session_stop(uint32_t mce_id, bool with_enb_id = true)
{
    M2ap_M2AP_PDU *pdu = m2ap_new_pdu(AP_INITIATING_MESSAGE, M2AP_PROC_SESSION_STOP,
                                      asn1_type_m2ap_SessionStopRequest, 0);
    ApIeList *l = m2ap_pdu_ies(pdu);
    *static_cast<uint32_t *>(
            m2ap_add_ie(l, M2AP_IE_MCE_MBMS_M2AP_ID, asn1_type_m2ap_MCE_MBMS_M2AP_ID, 0)) = mce_id;
    // The base station's identity is taken to be the lower 16 bits of the MCE's: 0x12345 gives
    // 0x2345. SessionStartAndStopAnswers checks that the start answer follows this.
    if (with_enb_id)
        *static_cast<uint32_t *>(m2ap_add_ie(l, M2AP_IE_ENB_MBMS_M2AP_ID,
                                             asn1_type_m2ap_ENB_MBMS_M2AP_ID, 0)) = mce_id & 0xFFFF;
    return encode(pdu);
}

struct PmchItem {
    // Index of the last subframe of this PMCH, counted from 0 across all PMCHs of the area: ends
    // of 3 and 5 give the first PMCH subframes 0 to 3 and the second 4 and 5.
    int alloc_end;
    int msp; ///< MCH-Scheduling-Period index (rf8 = 0)
    std::vector<std::pair<uint32_t, int>> sessions; ///< service identity, LCID
};

// MBMS Scheduling Information for area 1: common subframe allocation period
// rf8 (index 1) unless @p csa given, one-frame allocation 100000 every frame.
inline Bytes
scheduling(const std::vector<PmchItem> &pmchs, int csa = 1, bool with_list = true)
{
    M2ap_M2AP_PDU *pdu = m2ap_new_pdu(AP_INITIATING_MESSAGE, M2AP_PROC_SCHEDULING_INFORMATION,
                                      asn1_type_m2ap_MbmsSchedulingInformation, 0);
    ApIeList *l = m2ap_pdu_ies(pdu);
    *static_cast<uint32_t *>(
            m2ap_add_ie(l, M2AP_IE_MCCH_UPDATE_TIME, asn1_type_m2ap_MCCH_Update_Time, 0)) = 1;
    // Without the list the message carries just the MCCH update time, which the base station
    // answers with a restart, not a response.
    if (with_list) {
        auto *list = static_cast<M2ap_MBSFN_Area_Configuration_List *>(
                m2ap_add_ie(l, M2AP_IE_MBSFN_AREA_CONFIGURATION_LIST,
                            asn1_type_m2ap_MBSFN_Area_Configuration_List, 0));
        asn1_seq_of_grow(reinterpret_cast<void **>(&list->elems), sizeof(*list->elems),
                         &list->capacity, 1, 1);
        // One area configuration is itself a sequence of IEs, so the new element is used as the
        // list to which the PMCH, subframe, period and area id IEs are added.
        ApIeList *item = reinterpret_cast<ApIeList *>(&list->elems[list->count++]);
        auto *pl = static_cast<M2ap_PMCH_Configuration_List *>(m2ap_add_ie(
                item, M2AP_IE_PMCH_CONFIGURATION_LIST, asn1_type_m2ap_PMCH_Configuration_List, 0));
        for (const PmchItem &p : pmchs) {
            auto *it = static_cast<M2ap_PMCH_Configuration_Item *>(
                    m2ap_add_ie(reinterpret_cast<ApIeList *>(pl), M2AP_IE_PMCH_CONFIGURATION_ITEM,
                                asn1_type_m2ap_PMCH_Configuration_Item, 0));
            it->pmch_Configuration.allocatedSubframesEnd = (uint32_t)p.alloc_end;
            it->pmch_Configuration.dataMCS = 10;
            it->pmch_Configuration.mchSchedulingPeriod = (uint32_t)p.msp;
            auto &sl = it->mbms_Session_List;
            // Room for one element is requested even when a PMCH has no sessions; the count then
            // stays 0.
            asn1_seq_of_grow(reinterpret_cast<void **>(&sl.elems), sizeof(*sl.elems),
                             &sl.capacity, p.sessions.size() ? p.sessions.size() : 1, 1);
            for (const auto &s : p.sessions) {
                auto *e = &sl.elems[sl.count++];
                add_tmgi(&e->tmgi, s.first);
                e->lcid = (uint32_t)s.second;
            }
        }
        auto *sf = static_cast<M2ap_MBSFN_Subframe_ConfigurationList *>(
                m2ap_add_ie(item, M2AP_IE_MBSFN_SUBFRAME_CONFIGURATION_LIST,
                            asn1_type_m2ap_MBSFN_Subframe_ConfigurationList, 0));
        auto *c = static_cast<M2ap_MBSFN_Subframe_Configuration *>(
                m2ap_add_ie(reinterpret_cast<ApIeList *>(sf),
                            M2AP_IE_MBSFN_SUBFRAME_CONFIGURATION_ITEM,
                            asn1_type_m2ap_MBSFN_Subframe_Configuration, 0));
        c->radioframeAllocationPeriod = 0; // n1
        c->radioframeAllocationOffset = 0;
        c->subframeAllocation.choice = 0;
        set_bit_string(&c->subframeAllocation.u.oneFrame, 6, 0x20); // 100000
        *static_cast<uint32_t *>(m2ap_add_ie(item, M2AP_IE_COMMON_SUBFRAME_ALLOCATION_PERIOD,
                                             asn1_type_m2ap_Common_Subframe_Allocation_Period,
                                             0)) = (uint32_t)csa;
        *static_cast<uint32_t *>(
                m2ap_add_ie(item, M2AP_IE_MBSFN_AREA_ID, asn1_type_m2ap_MBSFN_Area_ID, 0)) = 1;
    }
    return encode(pdu);
}

/// A user-data SYNC PDU (type 1) with time stamp 0, packet number @p sn.
inline Bytes
sync_user(uint16_t sn, const Bytes &payload)
{
    // Eleven header octets: the type in the upper half of the first, two of time stamp, two of
    // packet number, four of elapsed octet counter and two of CRCs. Packet number 0x0102 puts 01
    // 02 in the fourth and fifth.
    Bytes b = {0x10, 0, 0, (uint8_t)(sn >> 8), (uint8_t)sn, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

/// A G-PDU carrying @p payload to @p teid.
inline Bytes
g_pdu(uint32_t teid, const Bytes &payload)
{
    // GTP version 1 without optional fields, then message type 255. The length counts what follows
    // the eight mandatory octets, here the payload alone: a SYNC PDU with three octets of data is
    // 14 octets long and gives 00 0E.
    Bytes b = {0x30, 0xFF, (uint8_t)(payload.size() >> 8), (uint8_t)payload.size(),
               (uint8_t)(teid >> 24), (uint8_t)(teid >> 16), (uint8_t)(teid >> 8), (uint8_t)teid};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

} // namespace m2_test
