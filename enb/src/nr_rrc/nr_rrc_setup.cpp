// RRCSetup of an NR UE (see the header).
#include "enb/nr_rrc/nr_rrc_setup.h"

#include "common/asn1/nr_rrc.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_rrc_ccch.h"
#include "enb/nr_rrc/nr_srb_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// DL-CCCH-MessageType c1: rrcSetup.
constexpr uint32_t kDlCcchRrcSetup = 1;

} // namespace

// Builds the cell group as a structure first, completes it with SRB1, then encodes it to octets
// that travel inside the RRCSetup.
void
enb_send_rrc_setup_nr(NrUeCtx *ue)
{
    UECommon *c = &ue->c;
    // 1. The transaction.
    UeRrcTransaction *t = ue_rrc_transaction_alloc(c, RRC_TRANS_SETUP);
    // Setup cannot go on without a transaction, since its identifier is written into the message
    // below.
    TVK_ASSERT(t);

    // 2. The message.
    NrRrc_DL_CCCH_Message msg;
    // Zeroed presence flags keep optional fields that are not set below out of the encoding.
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0; // c1
    msg.message.u.c1.choice = kDlCcchRrcSetup;
    NrRrc_RRCSetup *setup = &msg.message.u.c1.u.rrcSetup;
    setup->rrc_TransactionIdentifier = t->id;
    setup->criticalExtensions.choice = 0; // rrcSetup
    NrRrc_RRCSetup_IEs *ies = &setup->criticalExtensions.u.rrcSetup;

    // 3. The full master cell group with SRB1, which is created.
    NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(ue, 0, NR_CGC_SETUP, nullptr);
    // Must precede the encoding: it receives both the radio bearer config and cgc, and later
    // changes to cgc would not reach the UE.
    nr_add_srb_config(ue, &ies->radioBearerConfig, cgc, 0, 1, 0);

    // 4. masterCellGroup.
    uint8_t *buf = nullptr;
    const int len = rrc_encode_pdu(c->enb, &buf, asn1_type_nr_rrc_CellGroupConfig, cgc);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    // The message now holds the encoded buffer, so freeing its contents at the end releases it
    // too.
    ies->masterCellGroup.buf = buf;
    ies->masterCellGroup.len = (uint64_t)len;

    // 5. User-inactivity supervision.
    if (ue->inactivity_timer > 0)
        lte_timer_start(&c->inactivity_timer, c->enb->tti + ue->inactivity_timer);

    // 6. On SRB0.
    enb_send_ccch_message_nr(ue, &msg);
    asn1_free_contents(asn1_type_nr_rrc_DL_CCCH_Message, &msg);
}
