// An ng-eNB with two LTE cells on the 5G core and the test AMF of
// ng_test_amf.h, with XnAP installed and an Xn neighbour played by the test:
// as server of the association the base station opens after its NG setup,
// or as client of the base station's Xn server. The neighbour's PDUs are
// built here as ASN.1 values; what the base station sends is decoded here
// (with NORVEX_XNAP_SENT set every PDU of both directions is also written
// out as "dir hex" lines for the Erlang and tshark checks).
#pragma once

#include "../ngap/ng_test_amf.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1/xnap.h"
#include "enb/xnap/xn_ho.h"
#include "network/xnap.h"

#include <fstream>
#include <memory>

namespace xn_test
{

using ng_test::grow;
using ng_test::kPlmn;
using rrc_test::Bytes;
using sctp_test::loopback;

/// A decoded XnAP PDU.
struct XnPdu {
    Xnap_XnAP_PDU *pdu = nullptr;
    uint16_t stream = 0;
    XnPdu() = default;
    XnPdu(const std::string &b, uint16_t s) : stream(s)
    {
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_xnap_XnAP_PDU, (const uint8_t *)b.data(), b.size(),
                             nullptr) > 0)
            pdu = static_cast<Xnap_XnAP_PDU *>(v);
    }
    XnPdu(const XnPdu &) = delete;
    XnPdu(XnPdu &&o) noexcept : pdu(o.pdu), stream(o.stream) { o.pdu = nullptr; }
    ~XnPdu()
    {
        if (pdu)
            asn1_free_value(asn1_type_xnap_XnAP_PDU, pdu);
    }
    int kind() const { return pdu ? (int)pdu->choice : -1; }
    int code() const { return pdu ? (int)pdu->u.initiatingMessage.procedureCode : -1; }
    const ApIeList *ies() const { return pdu ? xnap_pdu_ies(pdu) : nullptr; }
    template <typename T> const T *ie(int id, const ASN1Type *t) const
    {
        return static_cast<const T *>(xnap_find_ie(ies(), id, t));
    }
    std::vector<int> ie_ids() const
    {
        std::vector<int> v;
        if (const ApIeList *l = ies())
            for (uint64_t i = 0; i < l->count; i++)
                v.push_back((int)l->elems[i].id);
        return v;
    }
    /// Cause {group, value} of IE 7, {-1, -1} when absent.
    std::pair<int, int> cause() const
    {
        const auto *c = ie<Xnap_Cause>(7, asn1_type_xnap_Cause);
        return c ? std::make_pair((int)c->choice, (int)c->u.radioNetwork)
                 : std::make_pair(-1, -1);
    }
};

/// A PDU the neighbour sends.
struct PeerPdu {
    Xnap_XnAP_PDU *pdu;
    PeerPdu(int kind, int code, const ASN1Type *t, int crit = 0)
        : pdu(xnap_new_pdu(kind, code, t, crit))
    {
    }
    ~PeerPdu() { asn1_free_value(asn1_type_xnap_XnAP_PDU, pdu); }
    PeerPdu(const PeerPdu &) = delete;
    ApIeList *ies() { return xnap_pdu_ies(pdu); }
    template <typename T> T *add(int id, const ASN1Type *t, int crit = 0)
    {
        return static_cast<T *>(xnap_add_ie(ies(), id, t, crit));
    }
    /// GlobalNG-RANNode-ID (14).
    void node_id(int kind, uint32_t id, int form)
    {
        XnNodeId n = {};
        n.kind = kind;
        memcpy(n.plmn, kPlmn, 3);
        n.form = (uint8_t)form;
        n.id = id;
        xnap_set_global_node_id(add<Xnap_GlobalNG_RANNode_ID>(14, asn1_type_xnap_GlobalNG_RANNode_ID),
                                &n);
    }
    std::string encode() const
    {
        uint8_t *out = nullptr;
        ASN1Error err = {};
        const int64_t n = asn1_aper_encode2(&out, asn1_type_xnap_XnAP_PDU, pdu, &err);
        if (n <= 0)
            ADD_FAILURE() << "encode: " << err.message;
        std::string s = n > 0 ? std::string((const char *)out, (size_t)n) : std::string();
        asn1_free(out);
        return s;
    }
};

/// One E-UTRA served cell: FDD, @p bw E-UTRATransmissionBandwidth (6 = bw1).
inline void
fill_eutra_cell(Xnap_ServedCellInformation_E_UTRA *i, uint32_t cell_id, int pci,
                uint32_t dl_earfcn, int bw)
{
    i->e_utra_pci = pci;
    xnap_set_eutra_cgi(&i->e_utra_cgi, kPlmn, cell_id);
    set_octet_string(&i->tac, 3, 0x000202);
    ap_set_plmn(&grow(&i->broadcastPLMNs)->plmn_id, kPlmn);
    i->e_utra_mode_info.choice = 0;
    Xnap_ServedCellInformation_E_UTRA_FDDInfo *f = &i->e_utra_mode_info.u.fdd;
    f->dl_earfcn = dl_earfcn;
    f->ul_earfcn = dl_earfcn + 18000;
    f->dl_e_utraTxBW = f->ul_e_utraTxBW = (uint32_t)bw;
}

inline void
add_eutra_cell(Xnap_ServedCells_E_UTRA *l, uint32_t cell_id, int pci, uint32_t dl_earfcn, int bw)
{
    fill_eutra_cell(&grow(l)->served_cell_info_E_UTRA, cell_id, pci, dl_earfcn, bw);
}

/// An NR served cell (TDD, band 78); @p mtc the encoded
/// MeasurementTimingConfiguration.
inline void
add_nr_cell(Xnap_ServedCells_NR *l, uint64_t cell_id, int pci, const Bytes &mtc)
{
    Xnap_ServedCellInformation_NR *i = &grow(l)->served_cell_info_NR;
    i->nrPCI = pci;
    xnap_set_nr_cgi(&i->cellID, kPlmn, cell_id);
    set_octet_string(&i->tac, 3, 0x000303);
    ap_set_plmn(grow(&i->broadcastPLMN), kPlmn);
    i->nrModeInfo.choice = 1;
    i->nrModeInfo.u.tdd.nrFrequencyInfo.nrARFCN = 632628;
    grow(&i->nrModeInfo.u.tdd.nrFrequencyInfo.frequencyBand_List)->nr_frequency_band = 78;
    i->nrModeInfo.u.tdd.nrTransmissonBandwidth.nRSCS = 1;
    i->nrModeInfo.u.tdd.nrTransmissonBandwidth.nRNRB = 11;
    asn1_set_octet_string_bytes(&i->measurementTimingConfiguration, mtc.data(), mtc.size());
    i->connectivitySupport.eNDC_Support = 1;
}

/// A TAISupport-Item: TAC 000202, PLMN 00101, SST 1.
inline void
add_tai(Xnap_TAISupport_List *tai)
{
    Xnap_TAISupport_Item *t = grow(tai);
    set_octet_string(&t->tac, 3, 0x000202);
    Xnap_BroadcastPLMNinTAISupport_Item *b = grow(&t->broadcastPLMNs);
    ap_set_plmn(&b->plmn_id, kPlmn);
    set_octet_string(&grow(&b->tAISliceSupport_List)->sst, 1, 1);
}

/// The base station under test with XnAP and a test neighbour.
struct XnPeerAmf : ng_test::NgTestAmf {
    sctp_test::ServerSide peer_side;
    SctpServer *peer_srv = nullptr;
    std::vector<std::unique_ptr<sctp_test::Owner>> client_owners;
    std::vector<SctpEndpoint *> clients;
    int peer_port = 0;
    XnapHost xn = {};
    XnapCell xcells[3] = {};
    XnapNeighbour xncell = {};
    bool with_peer = true; ///< the base station connects to the test's server
    bool with_nb = false;  ///< an NB-IoT anchor carrier in the host record
    size_t xseen = 0;
    std::ofstream xdump;

    static void regions_changed(void *opaque, const NgAmfRegion *prev, int n)
    {
        xnap_amf_regions_changed(static_cast<EnbCtx *>(opaque)->net, prev, n);
    }

    void before_start() override
    {
        if (const char *d = getenv("NORVEX_XNAP_SENT"); d && *d)
            xdump.open(d, std::ios::app);
        lte_log_set_level(enb->log, LOG_LAYER_XNAP, LOG_LEVEL_DEBUG);
        if (with_peer) {
            peer_port = ng_test::g_next_port++;
            const auto a = loopback(peer_port);
            peer_srv = sctp_server_listen(loop->set, &a, 3, sctp_test::Owner::log_cb,
                                          sctp_test::ServerSide::accept, &peer_side);
            ASSERT_NE(peer_srv, nullptr);
            real_net->xn_peers = tvk_new_array<struct sockaddr_storage>(1);
            real_net->xn_peers[0] = a;
            real_net->xn_peer_count = 1;
        }
        memcpy(xn.enb_id.plmn, kPlmn, 3);
        xn.enb_id.enb_type = 1;
        xn.enb_id.enb_id = 0x1A2D0;
        memcpy(xncell.plmn, kPlmn, 3);
        xncell.cell_id = 0x1A2E003;
        xncell.pci = 3;
        xncell.earfcn = 3350;
        xncell.tac = 0x000202;
        for (int i = 0; i < 2; i++) {
            XnapCell &c = xcells[i];
            c.radio.pci = (uint16_t)(7 + i);
            c.radio.cell_id = cells[i]->cell_common.cell_identity;
            c.radio.n_antenna = 2;
            c.radio.csg_id = -1;
            c.radio.dl_earfcn = 3350;
            c.radio.ul_earfcn = 21350;
            c.radio.n_rb_dl = c.radio.n_rb_ul = 50;
            c.tas = ng_cells[i].tas;
            c.ta_count = ng_cells[i].ta_count;
            c.ranac = i == 0 ? 7 : -1;
        }
        xcells[0].ncells = &xncell;
        xcells[0].ncell_count = 1;
        int n = 2;
        if (with_nb) {
            XnapCell &c = xcells[n++];
            c.radio.nb = 1;
            c.radio.pci = 11;
            c.radio.cell_id = 0x1A2D0F1;
            c.radio.n_antenna = 1;
            c.radio.csg_id = -1;
            c.radio.dl_earfcn = 3360;
            c.radio.ul_earfcn = 21360;
            c.radio.nb_dl_offset = -5; // minusFive, index 6
            c.radio.nb_ul_offset = 7;  // seven, index 21
            c.tas = ng_cells[0].tas;
            c.ta_count = 1;
            c.ranac = -1;
        }
        xn.cells = xcells;
        xn.cell_count = n;
        xn.opaque = enb;
        xn.ops.ue_pdu = enb_recv_xnap_ue_pdu;
        enb_xnap_install(real_net, &xn);
        ng.ops.amf_regions_changed = regions_changed;
    }

    void TearDown() override
    {
        if (!loop)
            return;
        record_x();
        for (SctpEndpoint *ep : clients) {
            sctp_end(ep, 0);
            tvk_free(ep);
        }
        clients.clear();
        // The neighbour's server goes while the poll set it is on exists.
        if (peer_srv)
            sctp_server_free(peer_srv);
        peer_srv = nullptr;
        ng_test::NgTestAmf::TearDown();
    }

    void record_x()
    {
        if (!xdump.is_open())
            return;
        std::vector<const sctp_test::Owner *> all = {&peer_side.owner};
        for (const auto &o : client_owners)
            all.push_back(o.get());
        for (const sctp_test::Owner *o : all)
            for (const std::string &m : o->messages)
                xdump << "ul " << ng_test::to_hex(Bytes(m.begin(), m.end())) << "\n";
        xdump.flush();
    }

    /// The neighbour as client of the base station's Xn server; @return its index.
    int peer_connect()
    {
        auto o = std::make_unique<sctp_test::Owner>();
        SctpEndpoint *ep = tvk_new<SctpEndpoint>();
        const auto remote = loopback(XNAP_PORT), local = loopback(0);
        sctp_client_init(ep, loop->set, 0, 2, &remote, &local, &loop->wheel, 0, nullptr, nullptr,
                         sctp_test::Owner::log_cb, sctp_test::Owner::event_cb, o.get());
        ep->out_streams = 3;
        sctp_connect(ep, nullptr);
        sctp_test::Owner *op = o.get();
        client_owners.push_back(std::move(o));
        clients.push_back(ep);
        EXPECT_TRUE(run([&] { return op->count(SCTP_EVENT_CONNECTED) >= 1; }));
        return (int)clients.size() - 1;
    }
    sctp_test::Owner &xowner(int client)
    {
        return client < 0 ? peer_side.owner : *client_owners[client];
    }
    SctpEndpoint *xendpoint(int client)
    {
        return client < 0 ? peer_side.eps.back() : clients[client];
    }
    uint32_t xn_received()
    {
        uint32_t n = cevent_get(&enb_counters, CEV_XN_ASN1_DECODE_ERROR);
        for (int k = 0; k < 3; k++)
            for (int c = 0; c <= 52; c++) {
                const int ev = xnap_pdu_event(k, c);
                if (ev >= 0)
                    n += cevent_get(&enb_counters, ev + 1);
            }
        return n;
    }
    /// Sends neighbour bytes; waits until the base station counted them.
    bool peer_send(const std::string &b, int client = -1, uint16_t stream = 0)
    {
        const uint32_t before = xn_received();
        if (xdump.is_open() && XnPdu(b, 0).pdu)
            xdump << "dl " << ng_test::to_hex(Bytes(b.begin(), b.end())) << "\n";
        if (sctp_sendmsg_retry(sctp_get_fd(xendpoint(client)), htonl(SCTP_PPID_XNAP), stream,
                               b.data(), (int)b.size(), 5) < 0)
            return false;
        return run([&] { return xn_received() > before; });
    }
    /// The next PDU the neighbour received on @p client (-1: its server side).
    XnPdu xnext(int client = -1, size_t *cursor = nullptr)
    {
        size_t &s = cursor ? *cursor : xseen;
        sctp_test::Owner &o = xowner(client);
        if (!run([&] { return o.messages.size() > s; }))
            return XnPdu();
        XnPdu p(o.messages[s], (uint16_t)o.streams[s]);
        s++;
        return p;
    }
    /// The Xn association of the base station (the first one), or null.
    XNode *xnode()
    {
        XNode *x;
        list_for_each_entry(x, &real_net->x_list, link)
        {
            if (x->type != X_TYPE_X2AP)
                return x;
        }
        return nullptr;
    }
    static int served_count(XNode *x)
    {
        int n = 0;
        for (ListHead *p = x->ncells.next; p != &x->ncells; p = p->next)
            n++;
        return n;
    }

    /// Xn Setup Response of an ng-eNB neighbour (macro 0x1A2E0) with two
    /// E-UTRA cells (the second NB-IoT, not stored) and an NR list.
    static std::string setup_response(uint32_t peer_id = 0x1A2E0, bool with_id = true)
    {
        PeerPdu p(AP_SUCCESSFUL_OUTCOME, 17, asn1_type_xnap_XnSetupResponse);
        if (with_id)
            p.node_id(1, peer_id, 1);
        auto *tai = p.add<Xnap_TAISupport_List>(75, asn1_type_xnap_TAISupport_List);
        add_tai(tai);
        auto *e = p.add<Xnap_ServedCells_E_UTRA>(18, asn1_type_xnap_ServedCells_E_UTRA);
        add_eutra_cell(e, 0x1A2E003, 3, 3350, 3);
        add_eutra_cell(e, 0x1A2E004, 4, 3360, 6);
        return p.encode();
    }
    static std::string setup_request(int kind, uint32_t id, int form, bool eutra = true)
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 17, asn1_type_xnap_XnSetupRequest);
        p.node_id(kind, id, form);
        auto *tai = p.add<Xnap_TAISupport_List>(75, asn1_type_xnap_TAISupport_List);
        add_tai(tai);
        auto *r = p.add<Xnap_AMF_Region_Information>(4, asn1_type_xnap_AMF_Region_Information);
        Xnap_GlobalAMF_Region_Information *g = grow(r);
        ap_set_plmn(&g->plmn_ID, kPlmn);
        set_bit_string(&g->amf_region_id, 8, 0x80);
        if (eutra)
            add_eutra_cell(p.add<Xnap_ServedCells_E_UTRA>(18, asn1_type_xnap_ServedCells_E_UTRA),
                           0x1A2E003, 3, 3350, 3);
        return p.encode();
    }

    /// Runs until the base station's Xn association to the test's server is
    /// set up (its request answered with setup_response()).
    bool xn_setup_as_client()
    {
        XnPdu req = xnext();
        if (req.code() != 17)
            return false;
        return peer_send(setup_response()) && xnode() && xnode()->setup_done;
    }
};

} // namespace xn_test
