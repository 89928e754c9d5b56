// Handover of NR UEs towards E-UTRA through the AMF: the start towards an
// E-UTRA neighbour, the E-UTRA HandoverPreparationInformation the LTE
// target reads, and the delivery of the target's E-UTRA HandoverCommand in
// MobilityFromNRCommand.
#include "nr_rrc/nr_asn1_list.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ng_ho.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_ul_req.h"
#include "enb/nr_rrc/nr_fallback.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/s1ap_ue.h"
#include "l2/rb.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

constexpr uint32_t kDlC1MobilityFromNr = 8; // DL-DCCH c1 mobilityFromNRCommand
constexpr uint32_t kTargetRatEutra = 0;     // MobilityFromNRCommand targetRAT-Type

// NR RAT-Type (nr, eutra-nr, eutra) as the E-UTRA RAT-Type, or -1 for a
// type E-UTRA has no name for.
int
eutra_rat_type(uint32_t nr)
{
    switch (nr) {
    case 0:
        return 5; // nr
    case 1:
        return 6; // eutra-nr
    case 2:
        return 0; // eutra
    default:
        // set_as_config_nr_eutra skips a container with this result rather than failing the whole
        // preparation.
        return -1;
    }
}

} // namespace

LteNcell *
nr_ue_find_eutra_ncell(NrUeCtx *ue, int pci, int dl_earfcn)
{
    LteNcell *n;
    list_for_each_entry(n, &ue->c.cell_common->ncell_list, link)
    {
        // The carrier has to match as well as the cell identity, because physical cell identities
        // are reused between frequencies. NR neighbours share the list, hence the type test. The
        // first match is returned, or null.
        if (n->type == NCELL_TYPE_EUTRA && n->n_id_cell == pci && n->dl_earfcn == dl_earfcn)
            return n;
    }
    return nullptr;
}

int
nr_start_handover_to_eutra(NrUeCtx *ue, int pci, int dl_earfcn, int fallback)
{
    UECommon *c = &ue->c;
    // Only one handover may run per UE, and one without an active bearer has nothing to move.
    if (ue->ho_state != HO_NONE || !ue_has_active_bearer(c))
        return HO_START_NOT_POSSIBLE;
    const LteNcell *n = nr_ue_find_eutra_ncell(ue, pci, dl_earfcn);
    // The neighbour must be known and marked as a handover target. The UE must also be on a 5G
    // core with an AMF assigned, since the request travels through that AMF.
    if (!n || !n->handover_target || !c->cn_5gc || !ue->amf_node)
        return HO_START_NOT_POSSIBLE;
    const int r = enb_send_ngap_handover_required_eutra(ue, n, fallback);
    // The missing path is tested first so that the caller can tell it from other failures. Any
    // other negative result becomes HO_START_NOT_POSSIBLE, and 0 or more becomes HO_START_OK.
    return r == HO_START_NO_PATH ? HO_START_NO_PATH : r < 0 ? HO_START_NOT_POSSIBLE : HO_START_OK;
}

// Returns the length of the encoded message, with *out owned by the caller, or -1 with *out null.
int
set_as_config_nr_eutra(NrUeCtx *ue, uint8_t **out)
{
    *out = nullptr;
    auto *hpi = static_cast<LteRrc_HandoverPreparationInformation *>(
            asn1_new_value(asn1_type_lte_rrc_HandoverPreparationInformation));
    TVK_ASSERT(hpi);
    hpi->criticalExtensions.choice = 0;
    hpi->criticalExtensions.u.c1.choice = 0;
    LteRrc_HandoverPreparationInformation_r8_IEs *ies =
            &hpi->criticalExtensions.u.c1.u.handoverPreparationInformation_r8;
    // The capability containers the UE gave, under their E-UTRA RAT types.
    // The AS configuration and context describe an E-UTRA source only.
    bool ok = true;
    // Without stored containers the list stays empty and the message is still encoded.
    if (const auto *l =
                static_cast<const NrRrc_UE_CapabilityRAT_ContainerList *>(ue->cap_containers))
        for (uint64_t i = 0; ok && i < l->count; i++) {
            const int rat = eutra_rat_type(l->elems[i].rat_Type);
            if (rat < 0)
                continue;
            // The entry is added only after the type is known to map, so a skipped type leaves no
            // empty entry. NR containers of types 0, 2 and 7 give two entries, with E-UTRA types 5
            // and 0.
            LteRrc_UE_CapabilityRAT_Container *e =
                    nr_asn1_list_add(&ies->ue_RadioAccessCapabilityInfo);
            const ASN1OctetString &src = l->elems[i].ue_CapabilityRAT_Container;
            ok = e &&
                 asn1_set_octet_string_bytes(&e->ueCapabilityRAT_Container, src.buf, src.len) == 0;
            if (e)
                e->rat_Type = (uint32_t)rat;
        }
    int64_t n = -1;
    if (ok)
        n = asn1_uper_encode(out, asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
    asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
    // Covers both a container that could not be added, where n is still -1, and a failed or empty
    // encoding.
    if (n <= 0) {
        asn1_free(*out);
        *out = nullptr;
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR,
                   "set_as_config_nr_eutra: cannot describe the UE configuration\n");
        return -1;
    }
    return (int)n;
}

// The E-UTRA counterpart of nr_ho_command_to_ue, with the same order: decode, stop the source,
// send, start the timers. Returns 0, or -1 if the target's command cannot be used, in which case
// the bearers have not been touched.
int
nr_ho_command_to_ue_eutra(NrUeCtx *ue, const uint8_t *data, int len, const uint8_t *nas,
                          int nas_len)
{
    UECommon *c = &ue->c;
    EnbCtx *enb = c->enb;
    CellCommon *cm = c->cell_common;
    cevent_inc(&cm->counters, CEV_HANDOVER_COMMAND);

    // 1. The E-UTRA HandoverCommand: the DL-DCCH message of the target.
    void *v = nullptr;
    const ASN1OctetString *msg_in = nullptr;
    if (data && len > 0 &&
        asn1_uper_decode(&v, asn1_type_lte_rrc_HandoverCommand, data, (size_t)len, nullptr) >= 0 &&
        v) {
        const auto *hc = static_cast<const LteRrc_HandoverCommand *>(v);
        // An empty container is refused like a decode error, since the UE would have no target
        // message to follow. msg_in points into v, so v must live until the bytes are copied.
        if (hc->criticalExtensions.choice == 0 && hc->criticalExtensions.u.c1.choice == 0 &&
            hc->criticalExtensions.u.c1.u.handoverCommand_r8.handoverCommandMessage.len > 0)
            msg_in = &hc->criticalExtensions.u.c1.u.handoverCommand_r8.handoverCommandMessage;
    }
    if (!msg_in) {
        if (v)
            asn1_free_value(asn1_type_lte_rrc_HandoverCommand, v);
        return nr_ho_command_refused(ue);
    }

    // 2. The bearers stop here (SRB1 carries the command); no more UL.
    nr_ho_command_stop_source(ue);

    // 3. MobilityFromNRCommand.
    NrRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = kDlC1MobilityFromNr;
    NrRrc_MobilityFromNRCommand *m = &msg.message.u.c1.u.mobilityFromNRCommand;
    m->rrc_TransactionIdentifier = 0;
    m->criticalExtensions.choice = 0;
    NrRrc_MobilityFromNRCommand_IEs *ies = &m->criticalExtensions.u.mobilityFromNRCommand;
    ies->targetRAT_Type = kTargetRatEutra;
    // The bytes are copied into the NR message, and only then is the decoded command, which msg_in
    // points into, freed.
    bool ok = asn1_set_octet_string_bytes(&ies->targetRAT_MessageContainer, msg_in->buf,
                                          msg_in->len) == 0;
    asn1_free_value(asn1_type_lte_rrc_HandoverCommand, v);
    if (ok && nas && nas_len > 0) {
        ies->nas_SecurityParamFromNR_present = 1;
        ok = asn1_set_octet_string_bytes(&ies->nas_SecurityParamFromNR, nas, (uint64_t)nas_len) ==
             0;
    }
    // The indication needs both a handover started for voice fallback and a UE that reports
    // support for it; otherwise the extension stays absent.
    if (ue->voice_fallback && ue->caps.voice_fallback_eps) {
        ies->nonCriticalExtension_present = 1;
        ies->nonCriticalExtension.voiceFallbackIndication_r16_present = 1;
        ies->nonCriticalExtension.voiceFallbackIndication_r16 = 0; // true
    }
    // The source has already been stopped at this point, so there is no error return for a failed
    // copy.
    TVK_ASSERT(ok);
    enb_send_dcch_message_nr(ue, &msg, 0, 0, RRC_CONFIRM_NONE);
    // msg is on the stack and owns the copied containers, so its contents are freed but not the
    // structure itself.
    asn1_free_contents(asn1_type_nr_rrc_DL_DCCH_Message, &msg);

    // 4. The overall relocation timer of an NG handover, and the end of the
    // source's scheduling.
    nr_ho_command_sent(ue, enb->ho_timers.ng_t_reloc_overall);
    return 0;
}
