// The X2AP messages that end an X2 handover: UE Context Release to the
// source after the path switch, and Handover Cancel with its causes. The
// queued PDUs are decoded with the ASN.1 runtime and read field by field.
#include "enb/x2ap/enb_x2ap.h"

#include "common/asn1_per.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

// One queued PDU after decoding. The -1 defaults survive a failed decode, so a PDU that can't be
// read still counts in the vector but fails the checks on its fields.
struct Sent {
    int kind = -1, code = -1, crit = -1;
    uint16_t stream = 0;
    std::vector<std::pair<int, uint32_t>> ies; ///< id and value (ids, cause value)
    // Stays -1 when the PDU carries no Cause.
    int cause_group = -1;
};

struct X2Ue : ::testing::Test {
    EnbNetwork *net = nullptr;
    EnbCtx *enb = nullptr;
    LteUeCtx *ue = nullptr;
    XNode x = {};

    void SetUp() override
    {
        net = static_cast<EnbNetwork *>(tvk_mallocz(sizeof(EnbNetwork)));
        // The head must be initialised before any send: in a zeroed list the emptiness test would
        // not hold, and the loops below would follow a null link.
        init_list_head(&net->sctp_tx_packet_list);
        enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
        enb->net = net;
        ue = static_cast<LteUeCtx *>(tvk_mallocz(sizeof(LteUeCtx)));
        ue->c.enb = enb;
        x.type = X_TYPE_X2AP;
        x.net = net;
        x.setup_done = 1;
        x.out_streams = 3;
        // The stream the UE is given on allocation, so both tests expect stream 2, the last of the
        // three (0 to 2).
        x.next_stream = 2;
        x.sctp.state = SCTP_STATE_CONNECTED; // queued, never sent
        init_list_head(&x.ncells);
        x.ue_map = lte_hash_map_new(2);
        x.next_ue_id = 5;
        // Needs the map, the next id and the next stream set above: the UE takes id 5 and is
        // entered in the map.
        ASSERT_EQ(x_node_alloc_ue_id(&ue->x2, &x), 0);
        // Set by hand, as no handover runs here. It differs from the local id 5, so swapped ids
        // would show.
        ue->x2.peer_id = 17;
    }
    void TearDown() override
    {
        // Detach while the map still exists, since the UE may be registered in it. After the
        // release test the UE is already detached.
        ue_detach_x_peer(&ue->x2);
        lte_hash_map_free(x.ue_map);
        while (!list_empty(&net->sctp_tx_packet_list)) {
            SctpTxPacket *p = list_first_entry(&net->sctp_tx_packet_list, SctpTxPacket, link);
            list_del(&p->link);
            asn1_free(p->data);
            tvk_free(p);
        }
        tvk_free(ue);
        tvk_free(enb);
        tvk_free(net);
    }
    /// The PDUs queued since the last call.
    std::vector<Sent> sent()
    {
        // Empties the queue from its head, so the result keeps the sending order and the next call
        // sees only newer PDUs.
        std::vector<Sent> v;
        while (!list_empty(&net->sctp_tx_packet_list)) {
            SctpTxPacket *p = list_first_entry(&net->sctp_tx_packet_list, SctpTxPacket, link);
            list_del(&p->link);
            void *d = nullptr;
            Sent s;
            s.stream = p->stream;
            if (asn1_aper_decode(&d, asn1_type_x2ap_X2AP_PDU, p->data, (size_t)p->len, nullptr) >
                0) {
                auto *pdu = static_cast<X2ap_X2AP_PDU *>(d);
                s.kind = (int)pdu->choice;
                s.code = (int)pdu->u.initiatingMessage.procedureCode;
                s.crit = (int)pdu->u.initiatingMessage.criticality;
                const ApIeList *l = x2ap_pdu_ies(pdu);
                for (uint64_t i = 0; i < l->count; i++) {
                    const ApIe &ie = l->elems[i];
                    // Cause is a choice, not a plain integer: the selected group and the value
                    // inside it are stored apart. The other elements in these messages are UE ids,
                    // read as 32-bit integers.
                    if (ie.value.type == asn1_type_x2ap_Cause) {
                        const auto *c = static_cast<const X2ap_Cause *>(ie.value.value);
                        s.cause_group = (int)c->choice;
                        s.ies.emplace_back((int)ie.id, c->u.radioNetwork);
                    } else {
                        s.ies.emplace_back((int)ie.id, *static_cast<const uint32_t *>(ie.value.value));
                    }
                }
                // The vector holds copies of the ids and values, so the decoded tree can go now.
                asn1_free_value(asn1_type_x2ap_X2AP_PDU, d);
            }
            asn1_free(p->data);
            tvk_free(p);
            v.push_back(s);
        }
        return v;
    }
};

TEST_F(X2Ue, UeContextReleaseAfterThePathSwitch)
{
    EXPECT_EQ(ue->x2.local_id, 5u);
    EXPECT_EQ(ue->x2.stream, 2);
    enb_x2ap_path_switch_install(enb);
    ASSERT_NE(enb->s1_path_switch_done, nullptr);
    // Calls the installed hook directly, in place of a real path switch.
    enb->s1_path_switch_done(enb->s1_path_switch_done_opaque, ue, 1);
    const auto v = sent();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, 0);
    EXPECT_EQ(v[0].code, 5);
    EXPECT_EQ(v[0].crit, 1); // ignore
    EXPECT_EQ(v[0].stream, 2);
    // Old = the source's (peer's) id, New = ours.
    EXPECT_EQ(v[0].ies, (std::vector<std::pair<int, uint32_t>>{{10, 17}, {9, 5}}));
    // Sending the release also detaches the UE: its peer pointer is cleared and its map entry
    // removed, which is why the second release below queues nothing.
    EXPECT_EQ(ue->x2.x_peer, nullptr);
    EXPECT_EQ(x.ue_map->hash_count, 0);
    // Without an association: nothing.
    x2ap_send_ue_context_release(ue);
    EXPECT_TRUE(sent().empty());
}

TEST_F(X2Ue, HandoverCancelCauses)
{
    const struct {
        int reason;
        uint32_t value;
    } cases[] = {{HO_CANCEL_RELOC_PREP, 10}, {HO_CANCEL_RELOC_OVERALL, 9}, {HO_CANCEL_OTHER, 21}};
    // The UE stays attached between rounds, so one fixture serves all three reasons.
    for (const auto &c : cases) {
        enb_send_x2ap_handover_cancel(ue, c.reason);
        const auto v = sent();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].code, 1);
        EXPECT_EQ(v[0].crit, 1);
        EXPECT_EQ(v[0].stream, 2);
        EXPECT_EQ(v[0].cause_group, 0); // radioNetwork
        // Element 10 now carries our own id 5, where the release put the peer's 17 in it. In the
        // second pair, 5 is the id of the Cause element.
        EXPECT_EQ(v[0].ies, (std::vector<std::pair<int, uint32_t>>{{10, 5}, {5, c.value}}));
    }
    // The association not set up: nothing is sent.
    x.setup_done = 0;
    enb_send_x2ap_handover_cancel(ue, HO_CANCEL_OTHER);
    EXPECT_TRUE(sent().empty());
}

} // namespace
