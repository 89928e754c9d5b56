// X2 handover of the RRC-level test UE between the two cells of a base
// station whose X2 neighbour is played by the test over the user-space SCTP
// stack. The neighbour announces a cell with the identity of cell 1, so the
// Handover Request for it comes to the test, which hands each X2AP PDU back
// unchanged (or edited, where a case asks for it): the base station is then
// source and target of the same handover, as two base stations would be.
// The test MME answers the Path Switch Request, and the test S-GW relays
// the forwarded G-PDUs. tshark reads the X2AP PDUs with their nested RRC
// containers and restriction list, and the G-PDUs; with NORVEX_X2AP_SENT set
// every PDU the base station sends is written out for Erlang's asn1.
#include "../../../enb/src/x2ap/x2ap_priv.h"
#include "../lte_rrc/rrc_ho_cells.h"
#include "../s1ap/attach_fixture.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/s1ap.h"
#include "common/cevent_ids.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/s1ap/s1_ho.h"
#include "enb/x2ap/enb_x2ap.h"
#include "enb/x2ap/x2_icic.h"
#include "l2/crypto_kdf.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace attach_test;
using namespace ho_test;

namespace
{

// Runs whole X2 handovers inside one process. The fixture X2Handover joins a two-cell base station
// over SCTP to a scripted neighbour, and the tests carry PDUs by hand between the source context
// in cell 0 and the target context in cell 1. A PDU sent by the base station is picked up by
// peer_next(), may be edited as an X2Pdu tree, and goes back in through peer_send(), which waits
// until a receive counter moves. Both roles share one neighbour record and its map of linked UEs,
// so hash counts cover source and target together. PDUs are read strictly in arrival order, so a
// test must fetch each expected one before the next.
constexpr uint32_t kMmeId = 0x2345;
constexpr int kTargetPci = 2, kTargetEarfcn = 3100;
// A cell identity is the 20-bit base-station identity followed by an 8-bit cell part: 0x1A2E0 and
// 0x03 give 0x1A2E003. The base station under test uses 0x1A2D0, which makes 0x1A2D002 one of its
// own cells.
constexpr uint32_t kPeerEnbId = 0x1A2E0, kPeerCellId = 0x1A2E003;
constexpr int kPathSwitch = 3, kIeSecurityContext = 40;

/// A decoded X2AP PDU with the bytes it came in.
struct X2Pdu {
    // Owned by this object. It stays null when the bytes do not decode, and the read accessors
    // then answer -1 or null, so a test sees a bad PDU as a failed comparison and not as a crash.
    X2ap_X2AP_PDU *pdu = nullptr;
    Bytes bytes;
    uint16_t stream = 0;
    X2Pdu() = default;
    X2Pdu(const Bytes &b, uint16_t s) : bytes(b), stream(s)
    {
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_x2ap_X2AP_PDU, b.data(), b.size(), nullptr) > 0)
            pdu = static_cast<X2ap_X2AP_PDU *>(v);
    }
    // Copying is ruled out because two owners would free the same tree.
    X2Pdu(const X2Pdu &) = delete;
    X2Pdu &operator=(const X2Pdu &) = delete;
    // The swap hands the old tree to the other object, whose destructor frees it. started() relies
    // on this when it assigns the received request to the caller's X2Pdu.
    X2Pdu &operator=(X2Pdu &&o) noexcept
    {
        std::swap(pdu, o.pdu);
        bytes.swap(o.bytes);
        stream = o.stream;
        return *this;
    }
    X2Pdu(X2Pdu &&o) noexcept : pdu(o.pdu), bytes(std::move(o.bytes)), stream(o.stream)
    {
        o.pdu = nullptr;
    }
    ~X2Pdu()
    {
        if (pdu)
            asn1_free_value(asn1_type_x2ap_X2AP_PDU, pdu);
    }
    int kind() const
    {
        return pdu ? (int)pdu->choice : -1;
    }
    // The procedure code is read through the initiatingMessage member whatever the choice is. The
    // tests call this on outcomes as well, which relies on the alternatives of the union keeping
    // the code in the same place.
    int code() const
    {
        return pdu ? (int)pdu->u.initiatingMessage.procedureCode : -1;
    }
    ApIeList *ies() const
    {
        return pdu ? x2ap_pdu_ies(pdu) : nullptr;
    }
    template <typename T> T *ie(int id, const ASN1Type *t) const
    {
        return pdu ? static_cast<T *>(x2ap_find_ie(ies(), id, t)) : nullptr;
    }
    int64_t id(int ie_id) const
    {
        return pdu ? x2_get_ue_id(ies(), ie_id) : -1;
    }
    // Gives the cause group and the value within it: {0, 11} is value 11 of the radio-network
    // group and {2, 1} is value 1 of the protocol group. The value is read through the
    // radioNetwork member for whichever group was chosen. A PDU without a cause gives {-1, -1}.
    std::pair<int, int> cause() const
    {
        const auto *c = ie<X2ap_Cause>(X2_IE_CAUSE, asn1_type_x2ap_Cause);
        return c ? std::make_pair((int)c->choice, (int)c->u.radioNetwork) : std::make_pair(-1, -1);
    }
    // Encodes the tree as it stands now, edits included, while the bytes member keeps the PDU as
    // it was received. A test that returns a PDU unchanged therefore sends bytes, and one that
    // edited or built it sends encode(). A failed encoding gives an empty result.
    Bytes encode() const
    {
        uint8_t *out = nullptr;
        const int64_t n = asn1_aper_encode(&out, asn1_type_x2ap_X2AP_PDU, pdu);
        Bytes b;
        if (n > 0)
            b.assign(out, out + n);
        asn1_free(out);
        return b;
    }
};

// Appends one zeroed element to a generated list and returns it. The pointer holds only until the
// list grows again, because the array may move; setup_request() therefore completes its first
// served cell before it asks for the second.
template <typename L>
auto
grow(L *l) -> decltype(l->elems)
{
    asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                     l->count + 1, 1);
    memset(&l->elems[l->count], 0, sizeof(l->elems[0]));
    return &l->elems[l->count++];
}

/// Replaces a BIT STRING's bits (the setters fill empty fields).
void
reset_bits(ASN1BitString *b, const uint8_t *data, int bits)
{
    asn1_free(b->buf);
    b->buf = nullptr;
    b->len = 0;
    asn1_set_bit_string_bytes(b, data, (uint64_t)bits);
}

// Splits a tshark row at '|' and keeps empty fields, so "0||1" gives three strings with an empty
// one in the middle. The caller can thus ask for an exact number of columns even when a frame has
// no value for some of them.
std::vector<std::string>
split(const std::string &s)
{
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == '|')
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

// ncell and ncell2 are members that get linked into the neighbour list of cell 0, so they have to
// be unlinked before the fixture goes away. cfg, host and peer_ep are raw pointers that TearDown()
// releases, each at its own point in the shutdown.
struct X2Handover : Attach {
    LteNcell ncell{}, ncell2{};
    CellSibs sibs[2];
    EnbConfig *cfg = nullptr;
    X2apHost *host = nullptr;
    std::unique_ptr<sctp_test::Owner> peer;
    SctpEndpoint *peer_ep = nullptr;
    // Index of the first message that peer_next() has not returned yet. Messages are never removed
    // from the peer's list, which lets dump_sent() write out all of them at the end.
    size_t peer_seen = 0;
    // Cell 1 has bearer templates for QCI 9, 200 and 1 only. The refusal cases depend on this: QCI
    // 7 is refused as not supported, while QCI 1 gets as far as the check of its GBR information.
    LteDrbConfig tmpl1[3] = {drb_template(9), drb_template(200), drb_template(1)};
    std::vector<std::pair<std::string, Bytes>> capture; ///< frames for tshark

    void SetUp() override
    {
        Attach::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        handover_timers_default(&enb->ho_timers);
        const int dl[2] = {3350, kTargetEarfcn};
        for (int i = 0; i < 2; i++) {
            band7(cells[i], dl[i]);
            sibs[i].install(cells[i], 200 + 10 * i);
            ASSERT_FALSE(HasFatalFailure());
            cells[i]->inactivity_timer = 0; // no other guard of a prepared context
        }
        cells[1]->cell_common.tac = (uint16_t)(cells[0]->cell_common.tac + 1);
        cells[1]->drb_config = tmpl1;
        cells[1]->drb_config_count = 3;
        ncell.type = NCELL_TYPE_EUTRA;
        ncell.n_id_cell = kTargetPci;
        ncell.dl_earfcn = kTargetEarfcn;
        memcpy(ncell.plmn, s1_test::kPlmn, 3);
        memset(ncell.tac_plmn, 0xff, 3);
        ncell.tac = cells[1]->cell_common.tac;
        ncell.tac_5gc = -1;
        ncell.csg_id = -1;
        ncell.enb_type = 1;
        ncell.cell_id = cells[1]->cell_common.cell_identity;
        ncell.handover_target = 1;
        // The order of insertion counts: this entry gets index 0 in cell 0's neighbour table and
        // ncell2, where present, index 1. The load test checks both indexes and reads its edge
        // masks by them.
        list_add_tail(&ncell.link, &cells[0]->cell_common.ncell_list);
        // The virtual call lets a derived fixture choose the mode just by overriding icic();
        // SetUp() runs after construction, so the override is in effect.
        if (icic()) {
            // A cell of the neighbour's own, for the ICIC exchange.
            ncell2 = ncell;
            ncell2.n_id_cell = 3;
            ncell2.dl_earfcn = 3200;
            ncell2.cell_id = kPeerCellId;
            list_add_tail(&ncell2.link, &cells[0]->cell_common.ncell_list);
        }

        // The base station's X2 view, from its configuration.
        cfg = static_cast<EnbConfig *>(tvk_mallocz(sizeof(EnbConfig)));
        cfg->cells = static_cast<LteCellConfig *>(tvk_mallocz(2 * sizeof(LteCellConfig)));
        cfg->cell_count = 2;
        memcpy(cfg->plmn, s1_test::kPlmn, 3);
        cfg->enb_type = 1;
        cfg->enb_id = 0x1A2D0;
        for (int i = 0; i < 2; i++) {
            LteCellConfig &c = cfg->cells[i];
            c.n_id_cell = (uint16_t)(1 + i);
            c.h.dl_earfcn = dl[i];
            // In band 7 the uplink channel number is the downlink one plus 18000, so 3100 pairs
            // with 21100. The neighbour's served cells use the same offset.
            c.h.ul_earfcn = dl[i] + 18000;
            c.h.tac = cells[i]->cell_common.tac;
            c.h.n_antenna_dl = 1;
            c.n_rb_dl = c.n_rb_ul = 25;
            c.csg_id = -1;
        }
        // A null next pointer means that the list head was never set up. Initialising a head that
        // is already in use would drop its entries, hence the test.
        if (!enb->nb_cell_list.next)
            init_list_head(&enb->nb_cell_list);
        enb->icic_bitmap_dynamic_update = cfg->icic_bitmap_dynamic_update = icic() ? 1 : 0;
        enb->reuse_factor = 3;
        enb_x2ap_host_init(enb, cfg, &s1);
        host = enb->x2ap_host;
        ASSERT_NE(host, nullptr);

        // The neighbour connects to our X2 server and sets the association up.
        peer = std::make_unique<sctp_test::Owner>();
        peer_ep = tvk_new<SctpEndpoint>();
        const auto local = sctp_test::loopback(0);
        sctp_client_init(peer_ep, loop->set, 0, 2, &net_cfg.x2ap_bind_addr, &local, &loop->wheel, 0,
                         nullptr, nullptr, sctp_test::Owner::log_cb, sctp_test::Owner::event_cb,
                         peer.get());
        // Must be set before the connect, since SCTP settles the stream counts while the
        // association is set up. Three streams leave 0 for set-up and reset and 1 and 2 for
        // messages about a UE; answers sent back on the stream of a received PDU have to fit in
        // that range.
        peer_ep->out_streams = 3;
        sctp_connect(peer_ep, nullptr);
        ASSERT_TRUE(run([&] { return peer->count(SCTP_EVENT_CONNECTED) >= 1; }));
        ASSERT_TRUE(peer_send(setup_request(), 0));
        // The response is taken off the queue here, so the first peer_next() of a test does not
        // meet it. Code 6 is the X2 Setup procedure, the same number that setup_request() uses.
        X2Pdu resp = peer_next();
        ASSERT_EQ(resp.kind(), AP_SUCCESSFUL_OUTCOME);
        ASSERT_EQ(resp.code(), 6);
        ASSERT_NE(xnode(), nullptr);
        ASSERT_TRUE(xnode()->setup_done);
    }

    /// Whether the cells exchange ICIC Load Information with the neighbour.
    virtual bool icic() const
    {
        return false;
    }

    // The order matters. The sent PDUs are written out while the peer still holds them, the
    // neighbour entries are unlinked before their storage ends, and the UEs are freed while the
    // network is still up. The association is closed next, and the host record and the
    // configuration go last, after the base TearDown() has ended the network.
    void TearDown() override
    {
        dump_sent();
        if (ncell.link.next)
            list_del(&ncell.link);
        if (ncell2.link.next)
            list_del(&ncell2.link);
        if (loop)
            free_all_ues();
        if (peer_ep) {
            sctp_end(peer_ep, 0);
            tvk_free(peer_ep);
            // A condition that never becomes true makes run() spend its whole time limit, which
            // gives the loop the chance to finish closing the association. Tests use the same form
            // to show that nothing more arrives.
            run([] { return false; }, 50);
        }
        for (CellSibs &c : sibs)
            c.remove();
        // The templates are a member of this fixture and not the cell's own memory, so the cell
        // must not keep the pointer into the base TearDown().
        cells[1]->drb_config = nullptr;
        // The network still reads the host record while it ends.
        if (enb)
            enb->x2ap_host = nullptr;
        Attach::TearDown();
        enb_x2ap_host_free(host);
        if (cfg) {
            tvk_free(cfg->cells);
            tvk_free(cfg);
        }
    }

    /// With NORVEX_X2AP_SENT set, every PDU the base station sent to the
    /// neighbour is written out as a hex line.
    void dump_sent()
    {
        const char *path = getenv("NORVEX_X2AP_SENT");
        if (!path || !*path || !peer)
            return;
        // Opened for appending, because each test of a run adds its PDUs to the same file.
        if (FILE *f = fopen(path, "a")) {
            for (const std::string &m : peer->messages) {
                for (unsigned char c : m)
                    fprintf(f, "%02X", c);
                fputc('\n', f);
            }
            fclose(f);
        }
    }

    // The neighbour's record at the base station, or null before the association exists. The first
    // entry is enough, as the fixture connects a single neighbour.
    XNode *xnode()
    {
        return list_empty(&real_net->x_list) ? nullptr
                                             : list_first_entry(&real_net->x_list, XNode, link);
    }

    static Bytes setup_request()
    {
        // Two served cells go into the request: PCI 2 under the identity 0x1A2D002, to which the
        // handovers are addressed, and PCI 3 under the neighbour's own 0x1A2E003. IE 21 is the
        // global base-station identity and IE 20 the list of served cells.
        X2ap_X2AP_PDU *p = x2ap_new_pdu(AP_INITIATING_MESSAGE, 6, asn1_type_x2ap_X2SetupRequest, 0);
        ApIeList *ies = x2ap_pdu_ies(p);
        ApGlobalEnbId g = {};
        memcpy(g.plmn, s1_test::kPlmn, 3);
        g.enb_type = 1;
        g.enb_id = kPeerEnbId;
        x2ap_set_global_enb_id(static_cast<X2ap_GlobalENB_ID *>(
                                       x2ap_add_ie(ies, 21, asn1_type_x2ap_GlobalENB_ID, 0)),
                               &g);
        auto *cells = static_cast<X2ap_ServedCells *>(
                x2ap_add_ie(ies, 20, asn1_type_x2ap_ServedCells, 0));
        X2ap_ServedCell_Information *i = &grow(cells)->servedCellInfo;
        i->pCI = kTargetPci;
        x2ap_set_ecgi(&i->cellId, s1_test::kPlmn, 0x1A2D002); // cell 1's identity
        set_octet_string(&i->tAC, 2, 2);
        ap_set_plmn(grow(&i->broadcastPLMNs), s1_test::kPlmn);
        // Choice 0 is FDD, so the fDD member of the union is the one to fill in.
        i->eUTRA_Mode_Info.choice = 0;
        X2ap_FDD_Info *f = &i->eUTRA_Mode_Info.u.fDD;
        f->dL_EARFCN = kTargetEarfcn;
        f->uL_EARFCN = kTargetEarfcn + 18000;
        f->dL_Transmission_Bandwidth = f->uL_Transmission_Bandwidth = 2; // bw25
        // and a cell of its own
        i = &grow(cells)->servedCellInfo;
        i->pCI = 3;
        x2ap_set_ecgi(&i->cellId, s1_test::kPlmn, kPeerCellId);
        set_octet_string(&i->tAC, 2, 2);
        ap_set_plmn(grow(&i->broadcastPLMNs), s1_test::kPlmn);
        i->eUTRA_Mode_Info.choice = 0;
        f = &i->eUTRA_Mode_Info.u.fDD;
        f->dL_EARFCN = 3200;
        f->uL_EARFCN = 3200 + 18000;
        f->dL_Transmission_Bandwidth = f->uL_Transmission_Bandwidth = 2;
        uint8_t *out = nullptr;
        const int64_t n = asn1_aper_encode(&out, asn1_type_x2ap_X2AP_PDU, p);
        // A negative result from the encoder gives an empty byte string instead of an invalid
        // range.
        Bytes b(out, out + (n > 0 ? n : 0));
        asn1_free(out);
        asn1_free_value(asn1_type_x2ap_X2AP_PDU, p);
        return b;
    }

    /// X2AP PDUs the base station counted as received.
    uint32_t x2_received()
    {
        // Sums the receive counters over the three PDU kinds and the procedure codes 0 to 60. The
        // receive counter directly follows the event number that x2ap_pdu_event() returns, hence
        // ev + 1, and a negative number marks a pair without counters. Decode errors are added so
        // that peer_send() also notices a PDU the base station could not read.
        uint32_t n = cevent_get(&enb_counters, CEV_X2_ASN1_DECODE_ERROR);
        for (int k = 0; k < 3; k++)
            for (int c = 0; c <= 60; c++) {
                const int ev = x2ap_pdu_event(k, c);
                if (ev >= 0)
                    n += cevent_get(&enb_counters, ev + 1);
            }
        return n;
    }
    /// The neighbour sends @p b; waits until the base station handled it.
    bool peer_send(const Bytes &b, uint16_t stream = 1, bool keep = true)
    {
        if (keep)
            capture.emplace_back("x2ap", b);
        // Read before the send: taken later, the count could already include this PDU, and the
        // wait would then run into its time limit.
        const uint32_t before = x2_received();
        if (sctp_sendmsg_retry(sctp_get_fd(peer_ep), htonl(SCTP_PPID_X2AP), stream, b.data(),
                               (int)b.size(), 5) < 0)
            return false;
        return run([&] { return x2_received() > before; });
    }
    /// The next PDU the neighbour received, kept for tshark.
    X2Pdu peer_next()
    {
        // On a timeout an empty X2Pdu comes back, so the caller's check of kind() or code() fails
        // with -1 and names the spot where the message was missing.
        if (!run([&] { return peer->messages.size() > peer_seen; }))
            return X2Pdu();
        const std::string &m = peer->messages[peer_seen];
        X2Pdu p(Bytes(m.begin(), m.end()), (uint16_t)peer->streams[peer_seen]);
        peer_seen++;
        capture.emplace_back("x2ap", p.bytes);
        return p;
    }
    // Counts PDUs that have arrived but were not read. After a short idle run, zero is how the
    // tests state that the base station sent nothing.
    size_t peer_pending()
    {
        return peer->messages.size() - peer_seen;
    }

    // The first UE context of cell 1, or null when there is none. It is enough because a test
    // prepares one target at a time; a loop that prepares several has to wait until the previous
    // one is gone, or it would get the old context.
    LteUeCtx *target()
    {
        CellCommon *cc = &cells[1]->cell_common;
        if (list_empty(&cc->ue_list))
            return nullptr;
        return lte_ue(list_first_entry(&cc->ue_list, UECommon, link));
    }

    /// An attached UE of cell 0 whose handover towards the neighbour's cell
    /// started: its Handover Request read at the neighbour.
    LteUeCtx *started(X2Pdu *req, uint32_t *teid = nullptr)
    {
        uint32_t t = 0;
        LteUeCtx *src = attached_with_erab(kMmeId, &t);
        if (!src)
            return nullptr;
        if (teid)
            *teid = t;
        // EXPECT is used and not ASSERT because an ASSERT can only leave a function that returns
        // void. The caller has to test the returned pointer itself.
        EXPECT_EQ(enb_start_handover(src, HO_TYPE_X2, kTargetPci, kTargetEarfcn), HO_START_OK);
        *req = peer_next();
        EXPECT_EQ(req->kind(), AP_INITIATING_MESSAGE);
        EXPECT_EQ(req->code(), X2_PROC_HANDOVER_PREPARATION);
        return src;
    }

    /// The acknowledge with its forwarding endpoints moved to the test
    /// S-GW (TEIDs kept).
    Bytes via_sgw(const X2Pdu &ack)
    {
        // Edits the tree that ack owns and returns its new encoding; const covers the pointer and
        // not the tree behind it. ack.bytes still holds the acknowledge as the target sent it.
        // With the S-GW's address in the endpoints, forwarded packets land at the test, which can
        // inspect them and hold them back.
        auto *adm = ack.ie<ApIeList>(X2_IE_ADMITTED_LIST, asn1_type_x2ap_E_RABs_Admitted_List);
        // The address field wants the most significant octet first, while sgw.addr is held as a
        // number, so the octets are taken from the top down.
        const uint8_t a[4] = {(uint8_t)(sgw.addr >> 24), (uint8_t)(sgw.addr >> 16),
                              (uint8_t)(sgw.addr >> 8), (uint8_t)sgw.addr};
        for (uint64_t i = 0; adm && i < adm->count; i++) {
            auto *it = static_cast<X2ap_E_RABs_Admitted_Item *>(x2ap_get_ie_at(
                    adm, X2_IE_ADMITTED_ITEM, asn1_type_x2ap_E_RABs_Admitted_Item, (int)i));
            // Just the endpoints that are there get changed: a target that offers no uplink
            // forwarding must not gain an endpoint here.
            if (it->dL_GTP_TunnelEndpoint_present)
                reset_bits(&it->dL_GTP_TunnelEndpoint.transportLayerAddress, a, 32);
            if (it->uL_GTP_TunnelEndpoint_present)
                reset_bits(&it->uL_GTP_TunnelEndpoint.transportLayerAddress, a, 32);
        }
        return ack.encode();
    }

    /// A stored S1AP Handover Restriction List of the UE: serving PLMN
    /// 00101, one forbidden TA, and the five extensions X2AP renumbers.
    void give_restriction_list(LteUeCtx *ue)
    {
        auto *l = static_cast<S1ap_HandoverRestrictionList *>(
                tvk_mallocz(sizeof(S1ap_HandoverRestrictionList)));
        ap_set_plmn(&l->servingPLMN, s1_test::kPlmn);
        l->forbiddenTAs_present = 1;
        S1ap_ForbiddenTAs_Item *ta = grow(&l->forbiddenTAs);
        ap_set_plmn(&ta->pLMN_Identity, s1_test::kPlmn);
        set_octet_string(grow(&ta->forbiddenTACs), 2, 0x0777);
        // The identifiers added here are those of S1AP. The end-to-end test expects them in the X2
        // request, in the order of this function, as 261 to 202, 282 to 305, 287 to 301, 290 to
        // 332 and 270 to 358.
        auto *ext = reinterpret_cast<ApIeList *>(&l->iE_Extensions);
        *static_cast<uint32_t *>(
                s1ap_add_ie(ext, 261, asn1_type_s1ap_NRrestrictioninEPSasSecondaryRAT, 1)) = 0;
        auto *cn = static_cast<S1ap_CNTypeRestrictions *>(
                s1ap_add_ie(ext, 282, asn1_type_s1ap_CNTypeRestrictions, 1));
        auto *ci = grow(cn);
        ap_set_plmn(&ci->pLMN_Identity, s1_test::kPlmn);
        ci->cNType = 0; // fiveGCForbidden
        *static_cast<uint32_t *>(s1ap_add_ie(ext, 287, asn1_type_s1ap_NRrestrictionin5GS, 1)) = 0;
        ap_set_plmn(static_cast<ASN1OctetString *>(
                            s1ap_add_ie(ext, 290, asn1_type_s1ap_PLMNidentity, 1)),
                    s1_test::kPlmn);
        *static_cast<uint32_t *>(
                s1ap_add_ie(ext, 270, asn1_type_s1ap_UnlicensedSpectrumRestriction, 1)) = 0;
        l->iE_Extensions_present = 1;
        // The list is freed on the next line, so the UE must not hold on to it; what stays with
        // the UE is the encoding in ho_restriction. A failed ASSERT ends this helper alone, which
        // is why the caller asks HasFatalFailure().
        ASSERT_EQ(ue_set_handover_restriction_list(ue, l), 0);
        asn1_free_value(asn1_type_s1ap_HandoverRestrictionList, l);
    }
};

} // namespace

// Follows one handover from attach to the release of the source. Three downlink packets mark the
// stages: 0x10 is delivered and done with before the start, 0x20 is sent by the source but not yet
// acknowledged, and 0x30 arrives once the source is already forwarding. Source and target contexts
// exist side by side until the UE Context Release.
TEST_F(X2Handover, BetweenTwoCellsEndToEnd)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(src, nullptr);
    give_restriction_list(src);
    ASSERT_FALSE(HasFatalFailure());
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x10, 200)));
    ASSERT_TRUE(run_radio(src, [&] { return ue_drb_up.sdus.size() >= 1; }));
    // The extra rounds let the RLC acknowledgement of the first packet come back. Without it the
    // source would still hold that packet and forward it as well.
    pump(src, 20);

    // ---- Handover Request ----
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_X2, kTargetPci, kTargetEarfcn), HO_START_OK);
    X2Pdu req = peer_next();
    ASSERT_EQ(req.kind(), AP_INITIATING_MESSAGE);
    ASSERT_EQ(req.code(), X2_PROC_HANDOVER_PREPARATION);
    EXPECT_EQ(src->ho_state, HO_SOURCE_ONGOING);
    EXPECT_EQ(src->ho_type, HO_TYPE_X2);
    EXPECT_EQ(src->ho_phase, HO_PHASE_PREPARATION);
    EXPECT_TRUE(lte_timer_is_active(&src->ho_timer)) << "T_RELOC_PREP";
    EXPECT_EQ(req.id(X2_IE_OLD_ENB_UE_X2AP_ID), (int64_t)src->x2.local_id);
    EXPECT_EQ(req.stream, src->x2.stream);
    // Stream 0 belongs to procedures that concern no single UE, so a message about a UE must not
    // use it.
    EXPECT_NE(req.stream, 0);
    EXPECT_EQ(req.cause(), std::make_pair(0, 0)); // handover-desirable-for-radio-reasons
    const auto *tc = req.ie<X2ap_ECGI>(X2_IE_TARGET_CELL_ID, asn1_type_x2ap_ECGI);
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(asn1_bit_string_to_int(&tc->eUTRANcellIdentifier), 0x1A2D002u);
    const auto *gm = req.ie<X2ap_GUMMEI>(X2_IE_GUMMEI_ID, asn1_type_x2ap_GUMMEI);
    ASSERT_NE(gm, nullptr);
    EXPECT_EQ(get_octet_string(&gm->gU_Group_ID.mME_Group_ID), 0x8001u);
    EXPECT_EQ(get_octet_string(&gm->mME_Code), 0x01u);
    const auto *ctx = req.ie<X2ap_UE_ContextInformation>(X2_IE_UE_CONTEXT_INFORMATION,
                                                         asn1_type_x2ap_UE_ContextInformation);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->mME_UE_S1AP_ID, kMmeId);
    // K-eNB* from K-eNB (no NH yet) for PCI 2 and EARFCN 3100 (TS 33.401 A.5),
    // by python's hmac where available.
    ASSERT_EQ(ctx->aS_SecurityInformation.key_eNodeB_star.len, 256u);
    const Bytes kstar_sent(ctx->aS_SecurityInformation.key_eNodeB_star.buf,
                           ctx->aS_SecurityInformation.key_eNodeB_star.buf + 32);
    uint8_t kstar[32];
    derive_kenb_star(kstar, kKey.data(), kTargetPci, kTargetEarfcn);
    EXPECT_EQ(kstar_sent, Bytes(kstar, kstar + 32));
    if (rrc_test::have_python()) {
        // The function code 0x13 takes the PCI and the EARFCN as two octets each, high octet
        // first: PCI 2 is 00 02 and EARFCN 3100 (0x0C1C) is 0C 1C. Computing the key a second way
        // shows an error that derive_kenb_star() and the base station would share.
        const Bytes k = rrc_test::py_kdf(kKey, 0x13,
                                         {{0x00, (uint8_t)kTargetPci},
                                          {(uint8_t)(kTargetEarfcn >> 8), (uint8_t)kTargetEarfcn}});
        EXPECT_EQ(kstar_sent, k);
    }
    EXPECT_EQ(ctx->aS_SecurityInformation.nextHopChainingCount, 0u);
    const auto *el = reinterpret_cast<const ApIeList *>(&ctx->e_RABs_ToBeSetup_List);
    ASSERT_EQ(el->count, 1u);
    const auto *ei = static_cast<const X2ap_E_RABs_ToBeSetup_Item *>(
            x2ap_get_ie_at(el, X2_IE_TO_BE_SETUP_ITEM, asn1_type_x2ap_E_RABs_ToBeSetup_Item, 0));
    ASSERT_NE(ei, nullptr);
    EXPECT_EQ(ei->e_RAB_ID, 5);
    EXPECT_EQ(ei->e_RAB_Level_QoS_Parameters.qCI, 9u);
    EXPECT_TRUE(ei->dL_Forwarding_present);
    EXPECT_EQ(get_octet_string(&ei->uL_GTPtunnelEndpoint.gTP_TEID), kSgwTeid);
    // The restriction list: converted, extensions renumbered, and the MME's
    // own encoding alongside.
    ASSERT_TRUE(ctx->handoverRestrictionList_present);
    const X2ap_HandoverRestrictionList &hrl = ctx->handoverRestrictionList;
    ASSERT_TRUE(hrl.forbiddenTAs_present);
    ASSERT_EQ(hrl.forbiddenTAs.count, 1u);
    EXPECT_EQ(get_octet_string(&hrl.forbiddenTAs.elems[0].forbiddenTACs.elems[0]), 0x0777u);
    std::vector<int> ext_ids;
    const auto *hx = reinterpret_cast<const ApIeList *>(&hrl.iE_Extensions);
    for (uint64_t i = 0; i < hx->count; i++)
        ext_ids.push_back((int)hx->elems[i].id);
    EXPECT_EQ(ext_ids, (std::vector<int>{202, 305, 301, 332, 358}));
    const auto *cont = static_cast<const ASN1OctetString *>(x2ap_find_ie(
            reinterpret_cast<const ApIeList *>(&ctx->iE_Extensions), X2_IE_EPC_HRL_CONTAINER,
            asn1_type_x2ap_EPCHandoverRestrictionListContainer));
    ASSERT_NE(cont, nullptr);
    EXPECT_EQ(Bytes(cont->buf, cont->buf + cont->len),
              Bytes(src->ho_restriction, src->ho_restriction + src->ho_restriction_len));
    // The history: the source cell first.
    const auto *hist = req.ie<X2ap_UE_HistoryInformation>(X2_IE_UE_HISTORY_INFORMATION,
                                                          asn1_type_x2ap_UE_HistoryInformation);
    ASSERT_NE(hist, nullptr);
    ASSERT_EQ(hist->count, 1u);
    EXPECT_EQ(asn1_bit_string_to_int(
                      &hist->elems[0].u.e_UTRAN_Cell.global_Cell_ID.eUTRANcellIdentifier),
              (uint64_t)cells[0]->cell_common.cell_identity);

    // ---- The request comes back: the target waits in cell 1 ----
    ASSERT_TRUE(peer_send(req.bytes, req.stream));
    X2Pdu ack = peer_next();
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(ack.code(), X2_PROC_HANDOVER_PREPARATION);
    LteUeCtx *tgt = target();
    ASSERT_NE(tgt, nullptr);
    EXPECT_EQ(tgt->ho_state, HO_TARGET_WAITING);
    EXPECT_EQ(tgt->ho_type, HO_TYPE_X2);
    EXPECT_EQ(Bytes(tgt->k_enb, tgt->k_enb + 32), kstar_sent) << "the key as received";
    EXPECT_EQ(tgt->x2.peer_id, (int64_t)src->x2.local_id);
    EXPECT_EQ(tgt->mme_ue_id, kMmeId);
    EXPECT_TRUE(tgt->nr_restricted_eps) << "from the MME's list in the container";
    EXPECT_TRUE(lte_timer_is_active(&tgt->ho_timer)) << "the prepared context is guarded";
    EXPECT_EQ(ack.id(X2_IE_OLD_ENB_UE_X2AP_ID), (int64_t)src->x2.local_id);
    EXPECT_EQ(ack.id(X2_IE_NEW_ENB_UE_X2AP_ID), (int64_t)tgt->x2.local_id);
    EXPECT_EQ(ack.stream, tgt->x2.stream);
    const auto *adm = ack.ie<ApIeList>(X2_IE_ADMITTED_LIST, asn1_type_x2ap_E_RABs_Admitted_List);
    ASSERT_NE(adm, nullptr);
    ASSERT_EQ(adm->count, 1u);
    const auto *ai = static_cast<const X2ap_E_RABs_Admitted_Item *>(
            x2ap_get_ie_at(adm, X2_IE_ADMITTED_ITEM, asn1_type_x2ap_E_RABs_Admitted_Item, 0));
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(ai->e_RAB_ID, 5);
    ASSERT_TRUE(ai->dL_GTP_TunnelEndpoint_present);
    ASSERT_TRUE(ai->uL_GTP_TunnelEndpoint_present) << "RLC AM: uplink forwarding offered";
    const uint32_t tgt_fw_dl = get_octet_string(&ai->dL_GTP_TunnelEndpoint.gTP_TEID);
    Erab *te = ue_find_erab_by_id(&tgt->c, 5);
    // tunnel[1] carries the forwarded downlink data. Its TEID has to be the one offered in the
    // acknowledge, or forwarded packets would not find this bearer.
    ASSERT_NE(te, nullptr);
    ASSERT_NE(te->tunnel[1], nullptr);
    EXPECT_EQ(static_cast<GtpuTunnel *>(te->tunnel[1])->teid, tgt_fw_dl);
    // The target takes over the S-GW's uplink endpoint from the request, so uplink data can go
    // straight to the S-GW once the UE has arrived.
    EXPECT_EQ(te->s1u_peer.teid, kSgwTeid);

    // ---- An SDU sent and not acknowledged yet ----
    Erab *se = ue_find_erab_by_id(&src->c, 5);
    ASSERT_NE(se, nullptr);
    PdcpEntity *spdcp = se->drb->pdcp.entity->entity;
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x20, 200)));
    ASSERT_TRUE(run([&] { return pdcp_has_data(spdcp) != 0; }));
    // Pumps one round at a time and stops as soon as the UE has the packet. No further round runs
    // to bring the acknowledgement back, so the source counts the packet as outstanding and has to
    // forward it.
    for (int i = 0; i < 10 && ue_drb_up.sdus.size() < 2; i++)
        pump_once(&src->c.rbs, &ue_rbs);
    ASSERT_EQ(ue_drb_up.sdus.size(), 2u);

    // ---- The acknowledge at the source: command, SN status, forwarding ----
    ASSERT_TRUE(peer_send(via_sgw(ack), ack.stream));
    EXPECT_EQ(src->ho_phase, HO_PHASE_EXECUTION);
    EXPECT_EQ(src->x2.peer_id, (int64_t)tgt->x2.local_id);
    X2Pdu sn = peer_next();
    ASSERT_EQ(sn.code(), X2_PROC_SN_STATUS_TRANSFER);
    EXPECT_EQ(sn.id(X2_IE_OLD_ENB_UE_X2AP_ID), (int64_t)src->x2.local_id);
    EXPECT_EQ(sn.id(X2_IE_NEW_ENB_UE_X2AP_ID), (int64_t)tgt->x2.local_id);
    const auto *sl =
            sn.ie<ApIeList>(X2_IE_STATUS_LIST, asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_List);
    ASSERT_NE(sl, nullptr);
    ASSERT_EQ(sl->count, 1u);
    const auto *si = static_cast<const X2ap_E_RABs_SubjectToStatusTransfer_Item *>(x2ap_get_ie_at(
            sl, X2_IE_STATUS_ITEM, asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_Item, 0));
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->e_RAB_ID, 5);
    EXPECT_EQ(si->dL_COUNTvalue.pDCP_SN, 2u); // two SDUs numbered downlink
    EXPECT_EQ(si->uL_COUNTvalue.pDCP_SN, 0u);
    auto texts = ue_texts(src);
    ASSERT_EQ(texts.size(), 1u);
    const std::string cmd = texts[0];
    EXPECT_NE(cmd.find("mobilityControlInfo { targetPhysCellId 2"), std::string::npos) << cmd;
    char id[64];
    // The new identity in the command is the RNTI of the target context, written as four
    // hexadecimal digits. This ties the command the UE gets to the context that waits for it in
    // cell 1.
    snprintf(id, sizeof id, "newUE-Identity '%04X'H", tgt->c.rnti);
    EXPECT_NE(cmd.find(id), std::string::npos) << cmd;

    // Forwarded SDUs reach the S-GW with their PDCP numbers.
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x30, 200)));
    std::vector<Bytes> dl;
    // The S-GW gets the forwarded packets here, since via_sgw() put its address into the
    // acknowledge. The TEID is in octets 4 to 7 of the GTP-U header, high octet first; packets for
    // other tunnels are dropped, and shorter ones are not looked into.
    run_radio(tgt, [&] {
        Bytes d;
        int tos;
        while (sgw.recv(&d, &tos)) {
            if (d.size() >= 8 && ((uint32_t)d[4] << 24 | (uint32_t)d[5] << 16 |
                                  (uint32_t)d[6] << 8 | d[7]) == tgt_fw_dl) {
                dl.push_back(d);
                capture.emplace_back("gtp", d);
            }
        }
        return dl.size() >= 2;
    });
    ASSERT_GE(dl.size(), 2u) << "the unacknowledged SDU and the new one";

    // ---- The SN status at the target, then the forwarded data ----
    ASSERT_TRUE(peer_send(sn.bytes, sn.stream));
    PdcpSnStatus tst = {};
    pdcp_get_status(te->drb->pdcp.entity->entity, &tst);
    // COUNT 0 and 1 were used at the source, so the target goes on with 2.
    EXPECT_EQ(tst.dl_count, 2u);
    // The bitmap of a status belongs to the caller, who has to free it even when only the counts
    // were of interest.
    tvk_free(tst.bitmap);
    // The forwarded packets were held back until now so that the target already had the counts of
    // the SN status before the first of them reached it.
    for (const Bytes &d : dl)
        sgw.send_to(enb->gtp_addr, d);
    ASSERT_TRUE(run([&] { return pdcp_has_data(te->drb->pdcp.entity->entity) != 0; }));

    // ---- The UE arrives: Path Switch Request ----
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    // The test UE carries out what the command told it: its bearers are re-established, the keys
    // derived from K-eNB* take effect, and only then does it send the completion, with the
    // transaction identifier of the command. A completion under the old keys would not pass at the
    // target.
    rbs_set_security(&ue_rbs, 2, 2, kstar);
    complete(tgt, transaction_id(cmd));
    EXPECT_EQ(tgt->ho_state, HO_NONE);
    EXPECT_FALSE(lte_timer_is_active(&tgt->ho_timer));
    Pdu ps = next();
    ASSERT_EQ(ps.code(), kPathSwitch);
    EXPECT_EQ(ps.enb_ue_id(), (int64_t)tgt->c.enb_ue_id);
    capture.emplace_back("s1ap", ps.bytes);
    enb_set_ue_state(&tgt->c, UE_STATE_CONNECTED);

    // ---- The MME switches: UE Context Release to the source ----
    MmePdu psa(AP_SUCCESSFUL_OUTCOME, kPathSwitch, asn1_type_s1ap_PathSwitchRequestAcknowledge, 0);
    // The acknowledge names the MME identifier 0x4567 and no longer the kMmeId of the attach, and
    // it brings a next hop with chaining count 2.
    psa.ids(0x4567, tgt->c.enb_ue_id);
    auto *sc = psa.add<S1ap_SecurityContext>(kIeSecurityContext, asn1_type_s1ap_SecurityContext, 0);
    sc->nextHopChainingCount = 2;
    const Bytes nh(32, 0x5A);
    asn1_set_bit_string_bytes(&sc->nextHopParameter, nh.data(), 256);
    capture.emplace_back("s1ap", psa.encode());
    ASSERT_TRUE(mme_send(psa, false));
    X2Pdu rel = peer_next();
    ASSERT_EQ(rel.code(), X2_PROC_UE_CONTEXT_RELEASE);
    EXPECT_EQ(rel.id(X2_IE_OLD_ENB_UE_X2AP_ID), (int64_t)src->x2.local_id);
    EXPECT_EQ(rel.id(X2_IE_NEW_ENB_UE_X2AP_ID), (int64_t)tgt->x2.local_id);
    EXPECT_EQ(tgt->x2.x_peer, nullptr) << "the target left the association";
    // Source and target count in the same process, so the test compares against a value read just
    // before the release and not against zero.
    const uint32_t before = counter(CEV_HANDOVER_SOURCE_SUCCESS, 0);
    ASSERT_TRUE(peer_send(rel.bytes, rel.stream));
    EXPECT_EQ(counter(CEV_HANDOVER_SOURCE_SUCCESS, 0), before + 1);
    run_radio(tgt, [&] { return !alive(src); });
    EXPECT_FALSE(alive(src)) << "the source context is released";
    // The map holds the UEs linked on this association. Zero means that neither the target, which
    // left when it sent the release, nor the source is still in it.
    EXPECT_EQ(xnode()->ue_map->hash_count, 0);

    // ---- Every SDU once and in order at the UE ----
    ASSERT_TRUE(run_radio(tgt, [&] { return ue_drb_up.sdus.size() >= 3; }));
    pump(tgt, 20);
    // Exactly three: packet 0x20 reached the UE from the source and was forwarded to the target
    // too, yet the UE must take it only once. Its PDCP number, which travelled with the forwarded
    // copy, is what lets the repeat be recognised.
    ASSERT_EQ(ue_drb_up.sdus.size(), 3u);
    EXPECT_EQ(ue_drb_up.sdus[1], ip_packet(0x20, 200));
    EXPECT_EQ(ue_drb_up.sdus[2], ip_packet(0x30, 200));

    // ---- tshark reads the X2AP PDUs, the nested containers and the G-PDUs ----
    const auto rows = tshark_capture(capture, {"x2ap.procedureCode", "lte-rrc.targetPhysCellId",
                                               "lte-rrc.sourcePhysCellId", "_ws.malformed",
                                               "x2ap.id", "gtp.teid"});
    // All checks on the handover itself are done by now, so without tshark just the dissection is
    // left out.
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the PDUs were not dissected";
    // There is one row per captured frame and in the same order, which lets row i be matched with
    // capture[i] below.
    ASSERT_EQ(rows.size(), capture.size());
    bool hpi = false, hocmd = false, hrl_ids = false;
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i]);
        const std::vector<std::string> f = split(rows[i]);
        ASSERT_EQ(f.size(), 6u);
        EXPECT_EQ(f[3], "") << "malformed frame " << i;
        // Frames are recognised by their bytes. The request is in the capture twice, once as
        // received and once as sent back, and either copy has to show procedure 0 and the source
        // cell's PCI 1.
        if (capture[i].second == req.bytes) {
            hpi = f[0] == "0" && f[2] == "1"; // the source cell's AS-Context
            hrl_ids = f[4].find("202") != std::string::npos &&
                      f[4].find("305") != std::string::npos &&
                      f[4].find("360") != std::string::npos;
        }
        if (capture[i].second == ack.bytes)
            hocmd = f[1] == "2";
        if (capture[i].first == "gtp") {
            EXPECT_NE(f[5], "");
        }
    }
    EXPECT_TRUE(hpi) << "Handover Request with the HandoverPreparationInformation";
    EXPECT_TRUE(hocmd) << "the HandoverCommand in the acknowledge";
    EXPECT_TRUE(hrl_ids) << "the restriction list's extensions";
}

namespace
{

/// Edits of a Handover Request before it comes back, and the answer.
struct RefusalCase {
    const char *what;
    // Changes the decoded request, or the target cell where the refusal depends on the cell's
    // settings. The test puts csg_id back after each case, so an edit that touches another cell
    // setting needs its own undo there.
    void (*edit)(X2ap_X2AP_PDU *pdu, LteCell *target);
    std::pair<int, int> cause;
    int diag_ie; ///< IE the criticality diagnostics name as missing, -1 none
};

// Returns a pointer into the PDU, valid as long as the PDU lives. The users below dereference it
// without a check, so they need a request that still has its UE context.
X2ap_UE_ContextInformation *
context_of(X2ap_X2AP_PDU *pdu)
{
    return static_cast<X2ap_UE_ContextInformation *>(x2ap_find_ie(
            x2ap_pdu_ies(pdu), X2_IE_UE_CONTEXT_INFORMATION, asn1_type_x2ap_UE_ContextInformation));
}

// The list inside the context is read through the generic ApIeList type, as elsewhere in these
// tests. The item found belongs to the PDU, so writing to it changes what the next encode()
// produces.
X2ap_E_RABs_ToBeSetup_Item *
first_erab(X2ap_X2AP_PDU *pdu)
{
    auto *l = reinterpret_cast<ApIeList *>(&context_of(pdu)->e_RABs_ToBeSetup_List);
    return static_cast<X2ap_E_RABs_ToBeSetup_Item *>(
            x2ap_get_ie_at(l, X2_IE_TO_BE_SETUP_ITEM, asn1_type_x2ap_E_RABs_ToBeSetup_Item, 0));
}

// Gives the bearer 1 Mbit/s as maximum and 100 kbit/s as guaranteed rate in both directions, so
// the guaranteed rate stays below the maximum.
void
set_gbr(X2ap_E_RABs_ToBeSetup_Item *it)
{
    X2ap_E_RAB_Level_QoS_Parameters &q = it->e_RAB_Level_QoS_Parameters;
    q.gbrQosInformation_present = 1;
    asn1_bigint_set_u64(&q.gbrQosInformation.e_RAB_MaximumBitrateDL, 1000000);
    asn1_bigint_set_u64(&q.gbrQosInformation.e_RAB_MaximumBitrateUL, 1000000);
    asn1_bigint_set_u64(&q.gbrQosInformation.e_RAB_GuaranteedBitrateDL, 100000);
    asn1_bigint_set_u64(&q.gbrQosInformation.e_RAB_GuaranteedBitrateUL, 100000);
}

// Each entry spoils an otherwise good request and names the answer to expect. In the cause, group
// 0 is radio network and group 2 is protocol; the last number is the IE that the diagnostics have
// to name, or -1 when the failure must come without diagnostics.
const RefusalCase kRefusals[] = {
        {"a cell identity of ours under another PLMN",
         [](X2ap_X2AP_PDU *p, LteCell *) {
             auto *e = static_cast<X2ap_ECGI *>(
                     x2ap_find_ie(x2ap_pdu_ies(p), X2_IE_TARGET_CELL_ID, asn1_type_x2ap_ECGI));
             static const uint8_t other[3] = {0x20, 0x80, 0x1F}; // 20801
             asn1_free(e->pLMN_Identity.buf);
             e->pLMN_Identity.buf = nullptr;
             e->pLMN_Identity.len = 0;
             ap_set_plmn(&e->pLMN_Identity, other);
         },
         {0, 11},
         -1}, // cell-not-available
        {"an MME group no association serves",
         [](X2ap_X2AP_PDU *p, LteCell *) {
             auto *g = static_cast<X2ap_GUMMEI *>(
                     x2ap_find_ie(x2ap_pdu_ies(p), X2_IE_GUMMEI_ID, asn1_type_x2ap_GUMMEI));
             // Changes the high octet of the group, so 0x8001 becomes 0x7001. The PLMN stays
             // right, which leaves the group as the reason for the refusal.
             g->gU_Group_ID.mME_Group_ID.buf[0] = 0x70;
         },
         {0, 14},
         -1}, // unknown-MME-Code
        {"a hybrid CSG cell without the membership",
         [](X2ap_X2AP_PDU *, LteCell *t) {
             // The cell now has a CSG identity without the closed indication, which makes it
             // hybrid. The request then needs IE 71, the membership status, and does not carry it.
             t->csg_id = 5;
             t->csg_indication = 0;
         },
         {2, 1},
         71}, // protocol abstract-syntax-error-reject
        {"QCI 1 without GBR information",
         [](X2ap_X2AP_PDU *p, LteCell *) { first_erab(p)->e_RAB_Level_QoS_Parameters.qCI = 1; },
         {0, 37},
         -1}, // invalid-QoS-combination
        {"QCI 9 with GBR information",
         [](X2ap_X2AP_PDU *p, LteCell *) { set_gbr(first_erab(p)); },
         {0, 37},
         -1},
        {"a QCI the cell has no bearer for",
         [](X2ap_X2AP_PDU *p, LteCell *) { first_erab(p)->e_RAB_Level_QoS_Parameters.qCI = 7; },
         {0, 27},
         -1}, // not-supported-QCI-value
        {"every E-RAB refused: the last one's cause",
         [](X2ap_X2AP_PDU *p, LteCell *) {
             X2ap_E_RABs_ToBeSetup_Item *first = first_erab(p);
             // The first bearer alone would give cause 37. With a second one refused for its QCI,
             // the failure has to carry 27, which shows that the last refusal decides.
             first->e_RAB_Level_QoS_Parameters.qCI = 1; // invalid-QoS-combination
             auto *l = reinterpret_cast<ApIeList *>(&context_of(p)->e_RABs_ToBeSetup_List);
             auto *second = static_cast<X2ap_E_RABs_ToBeSetup_Item *>(x2ap_add_ie(
                     l, X2_IE_TO_BE_SETUP_ITEM, asn1_type_x2ap_E_RABs_ToBeSetup_Item, 1));
             // first_erab() is asked again instead of using the pointer from above, because adding
             // the second item may have moved the list.
             asn1_copy_value(asn1_type_x2ap_E_RABs_ToBeSetup_Item, second, first_erab(p));
             second->e_RAB_ID = 6;
             second->e_RAB_Level_QoS_Parameters.qCI = 7; // not-supported-QCI-value
         },
         {0, 27},
         -1},
};

} // namespace

// One source stays in preparation for the whole loop, and the neighbour sends variants of its
// request back. Each case must leave no target context and no link behind, since the next one
// starts from the same state.
TEST_F(X2Handover, RefusedRequestsAnswerPreparationFailure)
{
    X2Pdu req;
    LteUeCtx *src = started(&req);
    ASSERT_NE(src, nullptr);
    for (const RefusalCase &c : kRefusals) {
        SCOPED_TRACE(c.what);
        // Decoded anew for each case, so that one edit cannot carry over into the next.
        X2Pdu p(req.bytes, req.stream);
        ASSERT_NE(p.pdu, nullptr);
        c.edit(p.pdu, cells[1]);
        ASSERT_TRUE(peer_send(p.encode(), 1));
        cells[1]->csg_id = -1;
        X2Pdu f = peer_next();
        EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
        EXPECT_EQ(f.code(), X2_PROC_HANDOVER_PREPARATION);
        EXPECT_EQ(f.cause(), c.cause);
        EXPECT_EQ(f.id(X2_IE_OLD_ENB_UE_X2AP_ID), (int64_t)src->x2.local_id);
        // On the request's stream, or on the stream of the context made for it.
        EXPECT_GE(f.stream, 1);
        EXPECT_LT(f.stream, xnode()->out_streams);
        // A missing IE, an unknown cell and an unknown MME are refused before a context exists, so
        // the answer has to use stream 1, on which the request came. Causes 37 and 27 come from
        // the bearers, when a context with a stream of its own may already have been made.
        if (c.cause.first != 0 || c.cause.second == 11 || c.cause.second == 14) {
            EXPECT_EQ(f.stream, 1);
        }
        const auto *d = f.ie<X2ap_CriticalityDiagnostics>(X2_IE_CRITICALITY_DIAGNOSTICS,
                                                          asn1_type_x2ap_CriticalityDiagnostics);
        if (c.diag_ie < 0) {
            EXPECT_EQ(d, nullptr);
        } else {
            ASSERT_NE(d, nullptr);
            // The zeros stand for handover preparation, initiating message and criticality reject,
            // which together describe the request that was refused.
            EXPECT_EQ(d->procedureCode, 0u);
            EXPECT_EQ(d->triggeringMessage, 0u);
            EXPECT_EQ(d->procedureCriticality, 0u);
            ASSERT_EQ(d->iEsCriticalityDiagnostics.count, 1u);
            EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].iE_ID, (uint32_t)c.diag_ie);
            EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].typeOfError, 1u); // missing
        }
        EXPECT_EQ(target(), nullptr) << "no context left";
        EXPECT_EQ(xnode()->ue_map->hash_count, 1) << "only the source is linked";
    }
    // An operator-specific QCI the cell configures is admitted, with or
    // without GBR information (the cell's GBR budget is not what is tried).
    cells[1]->ueo.ignore_gbr_congestion = 1;
    // QCI 200 lies outside the standard values, so the GBR rules tried above for QCI 1 and 9 do
    // not apply: the bearer is GBR exactly when the request brings GBR information.
    for (bool gbr : {false, true}) {
        X2Pdu p(req.bytes, req.stream);
        first_erab(p.pdu)->e_RAB_Level_QoS_Parameters.qCI = 200;
        if (gbr)
            set_gbr(first_erab(p.pdu));
        ASSERT_TRUE(peer_send(p.encode(), 1));
        X2Pdu a = peer_next();
        EXPECT_EQ(a.kind(), AP_SUCCESSFUL_OUTCOME)
                << "QCI 200, GBR " << gbr << " cause " << a.cause().second;
        LteUeCtx *t = target();
        ASSERT_NE(t, nullptr);
        Erab *e = ue_find_erab_by_id(&t->c, 5);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->qci, 200);
        EXPECT_EQ(e->gbr, gbr ? 1 : 0);
        // The source gives up: the prepared target goes.
        X2ap_X2AP_PDU *cancel = x2ap_new_pdu(AP_INITIATING_MESSAGE, X2_PROC_HANDOVER_CANCEL,
                                             asn1_type_x2ap_HandoverCancel, 1);
        x2_add_ue_id(x2ap_pdu_ies(cancel), X2_IE_OLD_ENB_UE_X2AP_ID, src->x2.local_id);
        x2ap_add_cause(x2ap_pdu_ies(cancel), 0, 21, 1);
        // An empty X2Pdu takes over the hand-built tree, so its destructor frees it. Decoding no
        // bytes left pdu null, so the assignment loses nothing. The tests below wrap their own
        // PDUs in the same way.
        X2Pdu cp(Bytes(), 1);
        cp.pdu = cancel;
        const uint32_t before = counter(CEV_HANDOVER_TARGET_CANCEL, 1);
        ASSERT_TRUE(peer_send(cp.encode(), 1));
        EXPECT_EQ(counter(CEV_HANDOVER_TARGET_CANCEL, 1), before + 1);
        // The release of the target takes further rounds of the loop. The next pass needs cell 1
        // to be empty, because target() returns the first context it finds.
        run_radio(src, [&] { return target() == nullptr; });
        EXPECT_EQ(target(), nullptr);
    }
}

// Each of the three IEs is removed in turn from a good request. The base station still counts the
// PDU as received, which is why peer_send() succeeds, but it must neither answer nor create a
// context.
TEST_F(X2Handover, RequestsMissingTheirMandatoryPartsAreNotAnswered)
{
    X2Pdu req;
    LteUeCtx *src = started(&req);
    ASSERT_NE(src, nullptr);
    for (int drop :
         {X2_IE_OLD_ENB_UE_X2AP_ID, X2_IE_TARGET_CELL_ID, X2_IE_UE_CONTEXT_INFORMATION}) {
        SCOPED_TRACE(drop);
        X2Pdu p(req.bytes, req.stream);
        ApIeList *ies = p.ies();
        for (uint64_t i = 0; i < ies->count; i++) {
            if ((int)ies->elems[i].id != drop)
                continue;
            asn1_free_value(ies->elems[i].value.type, ies->elems[i].value.value);
            // Closes the gap in the array. With 8 IEs and i = 2, the 5 behind it move down by one.
            // The value was freed first, as its pointer is overwritten here.
            memmove(&ies->elems[i], &ies->elems[i + 1], sizeof(ApIe) * (ies->count - i - 1));
            ies->count--;
            break;
        }
        ASSERT_TRUE(peer_send(p.encode(), 1));
        run([] { return false; }, 30);
        EXPECT_EQ(peer_pending(), 0u) << "nothing answered";
        EXPECT_EQ(target(), nullptr);
    }
    // An RRC context that does not decode is refused (unspecified).
    X2Pdu p(req.bytes, req.stream);
    ASN1OctetString &rrc = context_of(p.pdu)->rRC_Context;
    // Filling the buffer without changing its length keeps the outer PDU valid, so only the
    // decoding of the nested RRC context fails. Unlike a missing IE, this gets an answer, since
    // the old UE identifier is known.
    for (uint64_t i = 0; i < rrc.len; i++)
        rrc.buf[i] = 0xFF;
    ASSERT_TRUE(peer_send(p.encode(), 1));
    X2Pdu f = peer_next();
    EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(f.cause(), std::make_pair(0, 21));
    EXPECT_EQ(target(), nullptr);
    EXPECT_EQ(src->ho_state, HO_SOURCE_ONGOING) << "the source is not disturbed";
}

// Without a next hop the source derives K-eNB* from its current K-eNB and sends chaining count 0,
// as in the end-to-end test. With one, the next hop has to be the input and its count 3 has to
// travel along, because the target and the UE must end up with the same key.
TEST_F(X2Handover, KeyFromTheNextHopWhenTheMmeGaveOne)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(src, nullptr);
    const Bytes nh(32, 0x3C);
    memcpy(src->nh, nh.data(), 32);
    src->nh_ncc = 3;
    src->nh_present = 1;
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_X2, kTargetPci, kTargetEarfcn), HO_START_OK);
    X2Pdu req = peer_next();
    const auto *ctx = req.ie<X2ap_UE_ContextInformation>(X2_IE_UE_CONTEXT_INFORMATION,
                                                         asn1_type_x2ap_UE_ContextInformation);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->aS_SecurityInformation.nextHopChainingCount, 3u);
    uint8_t k[32];
    derive_kenb_star(k, nh.data(), kTargetPci, kTargetEarfcn);
    EXPECT_EQ(Bytes(ctx->aS_SecurityInformation.key_eNodeB_star.buf,
                    ctx->aS_SecurityInformation.key_eNodeB_star.buf + 32),
              Bytes(k, k + 32));
    // The target takes the key and its chaining count as they came.
    ASSERT_TRUE(peer_send(req.bytes, req.stream));
    ASSERT_EQ(peer_next().kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_NE(target(), nullptr);
    EXPECT_EQ(Bytes(target()->k_enb, target()->k_enb + 32), Bytes(k, k + 32));
    EXPECT_EQ(target()->ncc, 3);
}

TEST_F(X2Handover, SecondItemOfTheSameBearerIsIgnored)
{
    X2Pdu req;
    LteUeCtx *src = started(&req);
    ASSERT_NE(src, nullptr);
    X2Pdu p(req.bytes, req.stream);
    auto *l = reinterpret_cast<ApIeList *>(&context_of(p.pdu)->e_RABs_ToBeSetup_List);
    auto *copy = static_cast<X2ap_E_RABs_ToBeSetup_Item *>(
            x2ap_add_ie(l, X2_IE_TO_BE_SETUP_ITEM, asn1_type_x2ap_E_RABs_ToBeSetup_Item, 1));
    // A deep copy, so that each of the two items owns its memory and freeing the PDU does not free
    // anything twice. The source is looked up after the new item was added.
    ASSERT_EQ(asn1_copy_value(asn1_type_x2ap_E_RABs_ToBeSetup_Item, copy, first_erab(p.pdu)), 0);
    ASSERT_EQ(l->count, 2u);
    ASSERT_TRUE(peer_send(p.encode(), 1));
    X2Pdu ack = peer_next();
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    const auto *adm = ack.ie<ApIeList>(X2_IE_ADMITTED_LIST, asn1_type_x2ap_E_RABs_Admitted_List);
    ASSERT_NE(adm, nullptr);
    // E-RAB 5 was listed twice. The repeat must not create a second bearer, and it must not be
    // reported as refused either, since the source would then read the bearer as both admitted and
    // refused.
    EXPECT_EQ(adm->count, 1u);
    EXPECT_EQ(ack.ie<ApIeList>(X2_IE_NOT_ADMITTED_LIST, asn1_type_x2ap_E_RAB_List), nullptr);
    ASSERT_NE(target(), nullptr);
    EXPECT_EQ(target()->c.erab_count, 1);
}

TEST_F(X2Handover, PreparationTimerExpiryCancels)
{
    X2Pdu req;
    LteUeCtx *src = started(&req);
    ASSERT_NE(src, nullptr);
    // Saved before the timer runs out, because the UE is unlinked from the association at that
    // moment while the cancel still has to use its stream.
    const uint16_t stream = src->x2.stream;
    advance(enb->ho_timers.x2_t_reloc_prep + 2);
    X2Pdu cancel = peer_next();
    ASSERT_EQ(cancel.code(), X2_PROC_HANDOVER_CANCEL);
    EXPECT_EQ(cancel.cause(), std::make_pair(0, 10)); // trelocprep-expiry
    EXPECT_EQ(cancel.stream, stream);
    EXPECT_EQ(src->ho_state, HO_NONE);
    EXPECT_EQ(src->x2.x_peer, nullptr) << "unlinked";
    // The request arriving late at the target, then the cancel: nothing stays.
    ASSERT_TRUE(peer_send(req.bytes, req.stream));
    // The source has already given up, but the request holds all that the target needs, so a
    // context is prepared all the same. The cancel that follows is what removes it.
    X2Pdu ack = peer_next();
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_NE(target(), nullptr);
    ASSERT_TRUE(peer_send(cancel.bytes, cancel.stream));
    run_radio(src, [&] { return target() == nullptr; });
    EXPECT_EQ(target(), nullptr);
    // The acknowledge after the expiry: ignored, nothing reaches the UE.
    ASSERT_TRUE(peer_send(ack.bytes, ack.stream));
    EXPECT_EQ(src->ho_state, HO_NONE);
    EXPECT_TRUE(ue_texts(src).empty());
    EXPECT_EQ(peer_pending(), 0u);
}

TEST_F(X2Handover, OverallTimerExpiryCancelsAndReleases)
{
    X2Pdu req;
    LteUeCtx *src = started(&req);
    ASSERT_NE(src, nullptr);
    // Shortened before the request comes back, so that advancing by 410 passes it. The other
    // timer, for the preparation, no longer plays a part once the acknowledge has moved the source
    // to execution.
    enb->ho_timers.x2_t_reloc_overall = 400;
    ASSERT_TRUE(peer_send(req.bytes, req.stream));
    X2Pdu ack = peer_next();
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_TRUE(peer_send(ack.bytes, ack.stream));
    ASSERT_EQ(src->ho_phase, HO_PHASE_EXECUTION);
    // Has to be read before the cancel, as PDUs come off the queue in the order in which they
    // arrived.
    EXPECT_EQ(peer_next().code(), X2_PROC_SN_STATUS_TRANSFER);
    // The UE never reaches the target: T_RELOC_OVERALL at the source.
    advance(410);
    X2Pdu cancel = peer_next();
    ASSERT_EQ(cancel.code(), X2_PROC_HANDOVER_CANCEL);
    EXPECT_EQ(cancel.cause(), std::make_pair(0, 9)); // tx2relocoverall-expiry
    EXPECT_EQ(src->ho_state, HO_NONE);
    EXPECT_EQ(src->x2.x_peer, nullptr);
    // The source asks the MME to release the UE (tx2relocoverall-expiry).
    Pdu rr = next();
    EXPECT_EQ(rr.code(), 18) << "UE Context Release Request";
    EXPECT_EQ(rr.cause(), std::make_pair(0, 1));
}

// A failure ends the preparation without a cancel: the neighbour holds nothing that would have to
// be withdrawn. The UE keeps its context in cell 0, is unlinked from the association and can start
// another handover.
TEST_F(X2Handover, PreparationFailureKeepsTheUe)
{
    X2Pdu req;
    LteUeCtx *src = started(&req);
    ASSERT_NE(src, nullptr);
    X2ap_X2AP_PDU *f = x2ap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, X2_PROC_HANDOVER_PREPARATION,
                                    asn1_type_x2ap_HandoverPreparationFailure, 0);
    x2_add_ue_id(x2ap_pdu_ies(f), X2_IE_OLD_ENB_UE_X2AP_ID, src->x2.local_id);
    x2ap_add_cause(x2ap_pdu_ies(f), 0, 12, 1);
    X2Pdu fp(Bytes(), 1);
    fp.pdu = f;
    ASSERT_TRUE(peer_send(fp.encode(), 1));
    EXPECT_EQ(src->ho_state, HO_NONE);
    EXPECT_FALSE(lte_timer_is_active(&src->ho_timer));
    EXPECT_EQ(src->x2.x_peer, nullptr);
    // Moves past the point where the preparation timer would have run out. A timer left running
    // would show up as a cancel in the queue.
    advance(enb->ho_timers.x2_t_reloc_prep + 2);
    run([] { return false; }, 50);
    EXPECT_EQ(peer_pending(), 0u) << "no cancel";
    // A new handover can start.
    EXPECT_EQ(enb_start_handover(src, HO_TYPE_X2, kTargetPci, kTargetEarfcn), HO_START_OK);
    EXPECT_EQ(peer_next().code(), X2_PROC_HANDOVER_PREPARATION);
}

TEST_F(X2Handover, PreparedTargetTheUeNeverReachesIsReleased)
{
    X2Pdu req;
    LteUeCtx *src = started(&req);
    ASSERT_NE(src, nullptr);
    // Takes effect when the target context is made below. At 250 the context must still be there,
    // and 60 later, at 310, the limit of 300 has passed and it must go.
    enb->ho_timers.x2_t_reloc_overall = 300;
    ASSERT_EQ(cells[1]->inactivity_timer, 0) << "no other timer guards the context";
    ASSERT_TRUE(peer_send(req.bytes, req.stream));
    ASSERT_EQ(peer_next().kind(), AP_SUCCESSFUL_OUTCOME);
    LteUeCtx *t = target();
    ASSERT_NE(t, nullptr);
    const uint32_t before = counter(CEV_HANDOVER_TARGET_CANCEL, 1);
    advance(250);
    EXPECT_EQ(target(), t);
    advance(60);
    run_radio(src, [&] { return target() == nullptr; });
    EXPECT_EQ(target(), nullptr);
    EXPECT_EQ(counter(CEV_HANDOVER_TARGET_CANCEL, 1), before + 1);
    // Source and target had one entry each in the shared map. Only the target's may disappear,
    // because the source's handover is still under preparation.
    ASSERT_EQ(xnode()->ue_map->hash_count, 1) << "only the source is linked";
    EXPECT_EQ(src->x2.x_peer, xnode());
}

// With a full configuration the target does not continue the source's PDCP numbering. It therefore
// has no use for uplink packets received out of order and offers no endpoint for them, and the
// counts of an SN Status Transfer must not be applied.
TEST_F(X2Handover, FullConfigurationOffersDownlinkForwardingOnly)
{
    X2Pdu req;
    LteUeCtx *src = started(&req);
    ASSERT_NE(src, nullptr);
    cells[1]->ueo.ho_force_full_config = 1;
    ASSERT_TRUE(peer_send(req.bytes, req.stream));
    X2Pdu ack = peer_next();
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    const auto *adm = ack.ie<ApIeList>(X2_IE_ADMITTED_LIST, asn1_type_x2ap_E_RABs_Admitted_List);
    ASSERT_NE(adm, nullptr);
    const auto *ai = static_cast<const X2ap_E_RABs_Admitted_Item *>(
            x2ap_get_ie_at(adm, X2_IE_ADMITTED_ITEM, asn1_type_x2ap_E_RABs_Admitted_Item, 0));
    ASSERT_NE(ai, nullptr);
    EXPECT_TRUE(ai->dL_GTP_TunnelEndpoint_present);
    EXPECT_FALSE(ai->uL_GTP_TunnelEndpoint_present);
    LteUeCtx *t = target();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->ho_full_config);
    // A status transfer is ignored.
    Erab *te = ue_find_erab_by_id(&t->c, 5);
    ASSERT_NE(te, nullptr);
    ASSERT_NE(te->drb, nullptr);
    PdcpEntity *pe = te->drb->pdcp.entity->entity;
    X2ap_X2AP_PDU *st = x2ap_new_pdu(AP_INITIATING_MESSAGE, X2_PROC_SN_STATUS_TRANSFER,
                                     asn1_type_x2ap_SNStatusTransfer, 1);
    x2_add_ue_id(x2ap_pdu_ies(st), X2_IE_OLD_ENB_UE_X2AP_ID, src->x2.local_id);
    x2_add_ue_id(x2ap_pdu_ies(st), X2_IE_NEW_ENB_UE_X2AP_ID, t->x2.local_id);
    auto *l = static_cast<ApIeList *>(
            x2ap_add_ie(x2ap_pdu_ies(st), X2_IE_STATUS_LIST,
                        asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_List, 1));
    auto *it = static_cast<X2ap_E_RABs_SubjectToStatusTransfer_Item *>(x2ap_add_ie(
            l, X2_IE_STATUS_ITEM, asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_Item, 1));
    PdcpSnStatus s = {};
    s.ul_count = 40;
    s.dl_count = 50;
    s.tx_sn_bits = s.rx_sn_bits = 12;
    ASSERT_EQ(x2_fill_status_item(it, 5, &s), 0);
    X2Pdu sp(Bytes(), 1);
    sp.pdu = st;
    // The same bytes are sent twice, first with the full configuration and then with the flag
    // cleared. The flag is all that differs, so it alone explains why the counts are first ignored
    // and then taken.
    const Bytes sn = sp.encode();
    ASSERT_TRUE(peer_send(sn, 1));
    PdcpSnStatus got = {};
    pdcp_get_status(pe, &got);
    // Still zero although the transfer said 50.
    EXPECT_EQ(got.dl_count, 0u);
    tvk_free(got.bitmap);
    // Without the full configuration the same transfer applies.
    t->ho_full_config = 0;
    ASSERT_TRUE(peer_send(sn, 1));
    pdcp_get_status(pe, &got);
    EXPECT_EQ(got.dl_count, 50u);
    EXPECT_EQ(got.ul_count, 40u);
    tvk_free(got.bitmap);
}

namespace
{

/// PDCP statuses and the SN Status Transfer items they give.
struct StatusCase {
    // Complete COUNT values, hyper frame number and sequence number together, as PDCP holds them.
    uint32_t ul, dl;
    int ul_bits, dl_bits;
    int bitmap_bits;
    // The uplink split expected in the base IE, which uses 12 sequence-number bits whatever length
    // the bearer has.
    uint32_t base_ul_sn, base_ul_hfn;
    // Identifiers of the extensions expected on the item, in ascending order; empty when the base
    // IE says it all.
    std::vector<int> ext_ids;
};

} // namespace

// The base IE splits each COUNT at 12 bits: 70000 = 17 * 4096 + 368. A longer sequence number adds
// an extension with its own split: on 15 bits 70000 = 2 * 32768 + 4464, and on 18 bits (2 << 18) +
// 5 gives HFN 2 and SN 5, while the base IE shows it as 128 and 5. The item is then encoded,
// decoded and read back, which must give the first numbers again.
TEST(X2StatusItem, CountsSplitByTheirSnLength)
{
    // Uplink and downlink lengths are independent, so a 15-bit uplink adds 92 and a 15-bit
    // downlink 93. The receive bitmap adds an extension of its own, 91 for 15 bits and 152 or its
    // neighbours in the 18-bit set.
    const StatusCase cases[] = {
            {70000, 5, 12, 12, 0, 368, 17, {}},
            {70000, 5, 15, 12, 0, 368, 17, {92}},
            {70000, 5, 12, 15, 0, 368, 17, {93}},
            {(2u << 18) + 5, 9, 18, 18, 5000, 5, 128, {150, 151, 152}},
            {70000, 5, 15, 15, 5000, 368, 17, {91, 92, 93}},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ul << " on " << c.ul_bits << " bits");
        std::vector<uint8_t> bm((size_t)(c.bitmap_bits + 7) / 8);
        // The octets differ from their neighbours, so a bitmap that was shifted or cut in the
        // wrong place does not compare equal.
        for (size_t i = 0; i < bm.size(); i++)
            bm[i] = (uint8_t)(0x81 + i * 13);
        PdcpSnStatus s = {};
        s.ul_count = c.ul;
        s.dl_count = c.dl;
        // Seen from the base station, uplink is what it receives and downlink what it transmits,
        // so the rx length belongs to ul_count and the tx length to dl_count.
        s.rx_sn_bits = (uint8_t)c.ul_bits;
        s.tx_sn_bits = (uint8_t)c.dl_bits;
        s.bitmap = c.bitmap_bits ? bm.data() : nullptr;
        s.bitmap_len = c.bitmap_bits;
        X2ap_E_RABs_SubjectToStatusTransfer_Item it;
        memset(&it, 0, sizeof it);
        ASSERT_EQ(x2_fill_status_item(&it, 5, &s), 0);
        EXPECT_EQ(it.uL_COUNTvalue.pDCP_SN, c.base_ul_sn);
        EXPECT_EQ(it.uL_COUNTvalue.hFN, c.base_ul_hfn);
        std::vector<int> ids;
        const auto *ext = reinterpret_cast<const ApIeList *>(&it.iE_Extensions);
        for (uint64_t i = 0; i < ext->count; i++)
            ids.push_back((int)ext->elems[i].id);
        // Sorted because the test is about which extensions are there and not about their order in
        // the item.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ext_ids);
        if (c.ul_bits == 15) {
            const auto *v = static_cast<const X2ap_COUNTValueExtended *>(
                    x2ap_find_ie(ext, X2_IE_UL_COUNT_EXT, asn1_type_x2ap_COUNTValueExtended));
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->pDCP_SNExtended, 70000u % 32768);
            EXPECT_EQ(v->hFNModified, 2u);
        }
        if (c.ul_bits == 18) {
            const auto *v = static_cast<const X2ap_COUNTvaluePDCP_SNlength18 *>(
                    x2ap_find_ie(ext, X2_IE_UL_COUNT_18, asn1_type_x2ap_COUNTvaluePDCP_SNlength18));
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->pDCP_SNlength18, 5u);
            EXPECT_EQ(v->hFNforPDCP_SNlength18, 2u);
        }
        if (c.bitmap_bits) {
            // The base IE holds the first 4096 bits, the extension all of them.
            ASSERT_TRUE(it.receiveStatusofULPDCPSDUs_present);
            EXPECT_EQ(it.receiveStatusofULPDCPSDUs.len, 4096u);
            // 4096 bits are 512 octets, the first part of the 625 octets that the 5000 bits take
            // up.
            EXPECT_EQ(
                    Bytes(it.receiveStatusofULPDCPSDUs.buf, it.receiveStatusofULPDCPSDUs.buf + 512),
                    Bytes(bm.begin(), bm.begin() + 512));
        }
        // The item survives its encoding and reads back as it was.
        uint8_t *enc = nullptr;
        const int64_t n =
                asn1_aper_encode(&enc, asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_Item, &it);
        ASSERT_GT(n, 0);
        void *v = nullptr;
        ASSERT_GT(asn1_aper_decode(&v, asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_Item, enc,
                                   (size_t)n, nullptr),
                  0);
        asn1_free(enc);
        PdcpSnStatus back = {};
        ASSERT_EQ(x2_read_status_item(&back,
                                      static_cast<X2ap_E_RABs_SubjectToStatusTransfer_Item *>(v)),
                  0);
        EXPECT_EQ(back.ul_count, c.ul);
        EXPECT_EQ(back.dl_count, c.dl);
        EXPECT_EQ(back.rx_sn_bits, c.ul_bits);
        EXPECT_EQ(back.tx_sn_bits, c.dl_bits);
        // A bitmap comes back whole when the bearer has long sequence numbers. On 12 bits there is
        // no extension for it, so the base IE's 4096 bits are the limit.
        EXPECT_EQ(back.bitmap_len, c.bitmap_bits > 0 && c.ul_bits != 12
                                           ? c.bitmap_bits
                                           : std::min(c.bitmap_bits, 4096));
        tvk_free(back.bitmap);
        asn1_free_value(asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_Item, v);
        // The item itself lives on the stack, so only its contents are freed, while the decoded
        // copy above is freed whole.
        asn1_free_contents(asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_Item, &it);
    }
}

// A cancel can cross with the arrival of the UE. By then the context serves that UE, so it has to
// stay; only its link to the association goes, and the event does not count as a cancelled target.
TEST_F(X2Handover, CancelForAUeNoLongerWaitingUnlinksIt)
{
    X2Pdu req;
    LteUeCtx *src = started(&req);
    ASSERT_NE(src, nullptr);
    ASSERT_TRUE(peer_send(req.bytes, req.stream));
    ASSERT_EQ(peer_next().kind(), AP_SUCCESSFUL_OUTCOME);
    LteUeCtx *t = target();
    ASSERT_NE(t, nullptr);
    t->ho_state = HO_NONE; // as when the UE has arrived
    enb_handover_cancel(src, HO_CANCEL_RELOC_OVERALL);
    X2Pdu cancel = peer_next();
    ASSERT_EQ(cancel.code(), X2_PROC_HANDOVER_CANCEL);
    EXPECT_EQ(cancel.cause(), std::make_pair(0, 9)); // tx2relocoverall-expiry
    const uint32_t cancelled = counter(CEV_HANDOVER_TARGET_CANCEL, 1);
    ASSERT_TRUE(peer_send(cancel.bytes, cancel.stream));
    pump(t, 20);
    EXPECT_EQ(target(), t) << "kept";
    EXPECT_EQ(t->x2.x_peer, nullptr) << "unlinked";
    EXPECT_EQ(counter(CEV_HANDOVER_TARGET_CANCEL, 1), cancelled);
}

// A reset ends what is linked to the association, whichever role it has. The prepared target is of
// no more use and is released, while the source keeps its UE and only drops the handover, its
// timer and the link.
TEST_F(X2Handover, ResetSettlesBothSides)
{
    X2Pdu req;
    LteUeCtx *src = started(&req);
    ASSERT_NE(src, nullptr);
    ASSERT_TRUE(peer_send(req.bytes, req.stream));
    ASSERT_EQ(peer_next().kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_NE(target(), nullptr);
    // The neighbour resets the association: the source gives its handover
    // up and the prepared target goes.
    X2Pdu reset(Bytes(), 0);
    // Code 7 is the Reset procedure. It concerns the association as a whole, hence stream 0.
    reset.pdu = x2ap_new_pdu(AP_INITIATING_MESSAGE, 7, asn1_type_x2ap_ResetRequest, 0);
    x2ap_add_cause(reset.ies(), 3, 4, 1); // misc unspecified
    ASSERT_TRUE(peer_send(reset.encode(), 0));
    EXPECT_EQ(peer_next().kind(), AP_SUCCESSFUL_OUTCOME) << "Reset Response";
    EXPECT_EQ(src->ho_state, HO_NONE);
    EXPECT_EQ(src->ho_phase, HO_PHASE_NONE);
    EXPECT_FALSE(lte_timer_is_active(&src->ho_timer));
    EXPECT_EQ(src->x2.x_peer, nullptr);
    run_radio(src, [&] { return target() == nullptr; });
    EXPECT_EQ(target(), nullptr);
    // Counts both roles, so zero shows that source and target were unlinked.
    EXPECT_EQ(xnode()->ue_map->hash_count, 0);
    // The UE stays here and can hand over again.
    EXPECT_EQ(enb_start_handover(src, HO_TYPE_X2, kTargetPci, kTargetEarfcn), HO_START_OK);
    EXPECT_EQ(peer_next().code(), X2_PROC_HANDOVER_PREPARATION);
}

namespace
{

// The same fixture with the load exchange on. SetUp() then also gives cell 0 the neighbour's own
// cell, PCI 3, and sets the dynamic update in the base station and in its configuration.
struct X2LoadTrigger : X2Handover {
    bool icic() const override
    {
        return true;
    }

    /// The flags octet of a Load Information for cell 0's neighbour, or -1.
    static int flags_of(const X2Pdu &p)
    {
        // Procedure 2 is the Load Indication, IE 6 its cell list and IE 7 one item of that list.
        // Another PDU, or an item that does not carry exactly one uplink entry, gives -1, which no
        // expected flags value equals.
        if (p.code() != 2)
            return -1;
        const auto *l = p.ie<ApIeList>(6, asn1_type_x2ap_CellInformation_List);
        const auto *it = l ? static_cast<const X2ap_CellInformation_Item *>(
                                     x2ap_get_ie_at(l, 7, asn1_type_x2ap_CellInformation_Item, 0))
                           : nullptr;
        if (!it || !it->ul_HighInterferenceIndicationInfo_present ||
            it->ul_HighInterferenceIndicationInfo.count != 1)
            return -1;
        uint64_t a[2], b[2];
        // Starts at 255, so an unpacking that leaves the flags alone shows up as a value that none
        // of the steps expects.
        uint8_t flags = 0xFF;
        x2_icic_bitmaps_unpack(
                &it->ul_HighInterferenceIndicationInfo.elems[0].ul_interferenceindication, 1, a, b,
                &flags);
        return flags;
    }
};

} // namespace

// The flags depend on the users counted in cell 0 and on the neighbour masks from their reports.
// As the steps show, 1 means that there are users, 4 that part of them flag this neighbour, and 2
// that users are at the edge but none flags this neighbour. Load Information goes out only when
// the flags change.
TEST_F(X2LoadTrigger, UserCountsAndNeighbourMasksDriveTheFlags)
{
    // The set-up linked the neighbour and sent its flags once.
    X2Pdu first = peer_next();
    ASSERT_EQ(first.code(), 2);
    EXPECT_EQ(flags_of(first), 0);
    // A user that connects holds dedicated resources and is counted; the
    // cell tells the neighbour at once: flags 1 (a user flagging no one).
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(ue, nullptr);
    EXPECT_TRUE(ue->c.counted);
    EXPECT_EQ(cells[0]->cell_common.ue_count, 1);
    EXPECT_EQ(flags_of(peer_next()), 1);
    // A second user: the flags stay 1 and are not sent again.
    LteUeCtx *u2 = msg3_ue();
    // The connection request is enough for the second user to be counted; it stays without
    // measurement reports, so the first user alone sets the edge state below.
    send_ccch(u2, rrc_test::encode_text(asn1_type_lte_rrc_UL_CCCH_Message,
                                        rrc_test::conn_request_text(3)));
    EXPECT_TRUE(u2->c.counted);
    EXPECT_EQ(cells[0]->cell_common.ue_count, 2);
    run([] { return false; }, 50);
    EXPECT_EQ(peer_pending(), 0u) << "unchanged flags are not sent again";

    // The first user's interference A3 reports set its neighbour mask.
    void *v = nullptr;
    ASN1Error err{};
    // Measurement identity 1 ties an A3 event to the carrier of cell 0. The reports below use that
    // identity, and report configuration 1 is marked as the interference one further down, so they
    // change the neighbour mask.
    const std::string mc =
            "{ measObjectToAddModList { { measObjectId 1, measObject measObjectEUTRA: { "
            "carrierFreq 3350, allowedMeasBandwidth mbw25, presenceAntennaPort1 FALSE, "
            "neighCellConfig '01'B } } }, reportConfigToAddModList { { reportConfigId 1, "
            "reportConfig reportConfigEUTRA: { triggerType event: { eventId eventA3: { a3-Offset 2, "
            "reportOnLeave FALSE }, hysteresis 2, timeToTrigger ms40 }, triggerQuantity rsrp, "
            "reportQuantity both, maxReportCells 4, reportInterval ms480, reportAmount r1 } } }, "
            "measIdToAddModList { { measId 1, measObjectId 1, reportConfigId 1 } } }";
    ASSERT_GE(asn1_gser_decode(&v, asn1_type_lte_rrc_MeasConfig, mc.c_str(), mc.size(), &err), 0)
            << err.message;
    // The configuration set up with the connection is freed first, since the pointer to it is
    // replaced on the next line.
    ue_meas_config_free(ue->meas_config);
    ue->meas_config = ue_meas_config_new();
    // A deep copy, so the decoded value can be freed while the UE keeps its own.
    ASSERT_EQ(asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &ue->meas_config->mc, v), 0);
    asn1_free_value(asn1_type_lte_rrc_MeasConfig, v);
    ue->meas_config->report_config_id[MEAS_PURPOSE_INTERFERENCE] = 1;
    enb->icic_dl_mode = 1;
    // Sends one report for measurement identity 1 through a real encoding and decoding. An empty
    // string leaves out the neighbour list, which is optional in the message. A failed ASSERT
    // leaves only this lambda, and the checks after the call still run.
    auto report = [&](const std::string &neigh) {
        std::string t = "{ message c1: measurementReport: { criticalExtensions c1: "
                        "measurementReport-r8: { measResults { measId 1, measResultPCell { "
                        "rsrpResult 50, rsrqResult 20 }";
        if (!neigh.empty())
            t += ", measResultNeighCells measResultListEUTRA: { " + neigh + " }";
        t += " } } } }";
        const Bytes pdu = rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message, t);
        void *m = nullptr;
        ASSERT_GE(asn1_uper_decode(&m, asn1_type_lte_rrc_UL_DCCH_Message, pdu.data(), pdu.size(),
                                   nullptr),
                  0);
        enb_recv_measurement_report(
                ue, &static_cast<LteRrc_UL_DCCH_Message *>(m)->message.u.c1.u.measurementReport);
        asn1_free_value(asn1_type_lte_rrc_UL_DCCH_Message, m);
    };
    const std::string peer_cell = "{ physCellId 3, measResult { rsrpResult 55 } }";
    const std::string own_cell =
            "{ physCellId " + std::to_string(kTargetPci) + ", measResult { rsrpResult 40 } }";
    // Table 1 (same-site, cell 2) and 2 (the neighbour's cell, PCI 3).
    ASSERT_EQ(x2_icic_ncell_index(cells[0], kTargetPci), 0);
    ASSERT_EQ(x2_icic_ncell_index(cells[0], 3), 1);
    EXPECT_EQ(x2_icic_ncell_index(cells[0], 77), -1);
    struct Step {
        std::string neigh;
        uint64_t mask;
        int edge, flags; // -1: nothing sent
    };
    // The steps build on each other, because the flags sent last decide whether the next ones go
    // out. Starting from 1 the sequence is 5, nothing, 3, 1, 5. Moving or removing a step changes
    // what its successors send.
    const Step steps[] = {
            // One of two users flags the neighbour: 4 | 1.
            {peer_cell + ", " + own_cell, 3, 1, 5},
            // The same mask again: nothing changes, nothing is sent.
            {own_cell + ", " + peer_cell, 3, 1, -1},
            // Only the same-site cell: the neighbour is flagged by nobody but
            // the user is at the edge: 2 | 1.
            {own_cell, 1, 1, 3},
            // No neighbour at all: the mask empties.
            {"", 0, 0, 1},
            {peer_cell, 2, 1, 5},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.neigh);
        report(st.neigh);
        EXPECT_EQ(ue->c.serv_cells[0]->icic_edge_mask, st.mask);
        EXPECT_EQ(x2_icic_cell_edge_ue_count(cells[0]), st.edge);
        if (st.flags < 0) {
            run([] { return false; }, 50);
            EXPECT_EQ(peer_pending(), 0u);
        } else {
            EXPECT_EQ(flags_of(peer_next()), st.flags);
        }
    }
    // The flagging user leaves: its mask and count go, flags 1.
    enb_set_ue_state(&ue->c, UE_STATE_DISCONNECTED);
    EXPECT_FALSE(ue->c.counted);
    EXPECT_EQ(ue->c.serv_cells[0]->icic_edge_mask, 0u);
    EXPECT_EQ(x2_icic_cell_edge_ue_count(cells[0]), 0);
    EXPECT_EQ(flags_of(peer_next()), 1);
    // The other one is freed: nobody is left, flags 0.
    ue_free(u2);
    EXPECT_EQ(cells[0]->cell_common.ue_count, 0);
    EXPECT_EQ(flags_of(peer_next()), 0);

    // tshark reads every Load Information with its standard bit strings:
    // 25 UL PRBs -> 9 octets, the flags last; 25 DL PRBs -> 8 octets.
    const auto rows = tshark_capture(capture, {"x2ap.procedureCode", "x2ap.ul_interferenceindication",
                                               "x2ap.rNTP_PerPRB", "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the PDUs were not dissected";
    // Rows and captured frames go together one to one. The set-up request and its response are
    // among them and are passed over by their procedure code below.
    ASSERT_EQ(rows.size(), capture.size());
    // The flags in the order they were sent: at set-up, at the first user, for the four steps that
    // changed them, and for the two departures. A Load Information sent without a change would add
    // an entry here.
    const std::vector<std::string> want_flags = {"00", "01", "05", "03", "01", "05", "01", "00"};
    std::vector<std::string> got_flags;
    for (const std::string &row : rows) {
        SCOPED_TRACE(row);
        std::vector<std::string> f;
        size_t a = 0;
        for (size_t b; (b = row.find('|', a)) != std::string::npos; a = b + 1)
            f.push_back(row.substr(a, b - a));
        f.push_back(row.substr(a));
        ASSERT_EQ(f.size(), 4u);
        EXPECT_TRUE(f[3].empty()) << "malformed";
        if (f[0] != "2")
            continue;
        // Two hexadecimal digits per octet: each 25-bit map is padded to 4 octets, so two maps
        // take 16 digits and the flags are the last two.
        ASSERT_EQ(f[1].size(), 18u); // 4 + 4 octets and the flags
        EXPECT_EQ(f[2].size(), 16u); // 4 + 4 octets
        got_flags.push_back(f[1].substr(16));
    }
    EXPECT_EQ(got_flags, want_flags);
}
