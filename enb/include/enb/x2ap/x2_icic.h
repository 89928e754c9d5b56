/// Inter-cell interference coordination with the neighbours of other eNBs
/// over X2: each LTE cell's table of E-UTRA neighbours (at most 64), the
/// Load Information exchange of the cell's PRB bitmaps and three flag bits,
/// the linking of neighbour entries when an X2 association is set up, and
/// the two selectors per neighbour that the scheduler reads.
///
/// The bitmaps travel in this system's own packing (both ends of an X2 link
/// must use it): for n PRBs, m = ceil(n / 8) octets of bitmap A, then m of
/// bitmap B, PRB 8k + j in bit j of octet k counted from the most
/// significant bit, then the flags octet for the high-interference
/// indication. Everything runs only while `icic_bitmap_dynamic_update` is
/// on; main thread only.
#pragma once

#include "common/asn1.h"
#include "network/x2ap.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct LteCell;
struct LteUeCtx;
struct EnbCtx;

enum {
    ICIC_NCELL_MAX = 64,
    ICIC_FLAG_EDGE_UES = 1,   ///< some UEs hold resources without flagging any neighbour
    ICIC_FLAG_OTHER_NCELL = 2, ///< UEs flag other neighbours
    ICIC_FLAG_THIS_NCELL = 4, ///< UEs flag this neighbour
};

/// Bitmap order of the cell's and the received bitmaps.
enum { ICIC_DL_A = 0, ICIC_DL_B = 1, ICIC_UL_A = 2, ICIC_UL_B = 3 };

/// One ICIC neighbour entry of an LTE cell.
typedef struct IcicNcell {
    uint8_t same_site; ///< another cell of this base station
    uint8_t received;  ///< a Load Information has been received
    uint64_t rx_bitmaps[4][2]; ///< DL A, DL B, UL A, UL B; bit n = PRB n
    int32_t selector_a;
    int32_t selector_b;
    uint8_t plmn[3];
    uint32_t cell_id; ///< 28 bits
    XNode *x2;        ///< the association that serves the neighbour, or null
    int32_t ue_count; ///< the cell's UEs flagging this neighbour
    uint8_t rx_flags;
    uint8_t tx_flags;
    struct IcicNcell **links; ///< linked entries of the same cell (owned array)
    int32_t link_count;
    uint16_t pci;
    int32_t index;
    struct LteCell *cell;
    uint16_t own_pci;     ///< the cell's PCI
    int32_t reuse_factor; ///< the base station's `reuse_factor`
    uint8_t rx_prbs[2];   ///< PRBs described by the received DL and UL bitmaps
} IcicNcell;

/// Packs bitmaps A and B of @p n_prb PRBs, and the flags octet when
/// @p flags is not null, into @p out (empty). @return 0 or -1.
int x2_icic_bitmaps_pack(ASN1BitString *out, int n_prb, const uint64_t a[2], const uint64_t b[2],
                         const uint8_t *flags);
/// The inverse: @p with_flags takes the last octet as the flags.
void x2_icic_bitmaps_unpack(const ASN1BitString *in, int with_flags, uint64_t a[2], uint64_t b[2],
                            uint8_t *flags);

/// The flags sent to a neighbour: 4 when some of the cell's UEs flag it
/// (@p ncell_ue_count), 2 when fewer flag it than flag any neighbour
/// (@p cell_edge_ue_count), 1 when some UEs holding resources
/// (@p cell_ue_count) flag none.
uint8_t x2_icic_flags(int ncell_ue_count, int cell_edge_ue_count, int cell_ue_count);
/// Recomputes the entry's selectors (same-site entries are left alone).
void x2_icic_ncell_update(IcicNcell *e);
/// The entry, then each of its linked entries.
void x2_icic_ncell_update_all(IcicNcell *e);
/// Links two entries of the same cell (each array gets the other).
void x2_icic_ncell_link(IcicNcell *a, IcicNcell *b);

/// Index of the first entry of the cell's ICIC table with this PCI, or -1
/// (also without a table).
int x2_icic_ncell_index(struct LteCell *cell, int pci);
/// A UE's ICIC neighbour mask (bit n = entry n of its PCell's table) goes
/// from @p old_mask to @p new_mask: the PCell's cell-edge UE count and the
/// UE counts of the entries whose bit changed follow (same-site entries
/// keep theirs).
void x2_icic_ue_mask_change(struct LteCell *pcell, uint64_t old_mask, uint64_t new_mask);
/// The UE's serving cells forget their ICIC neighbour masks and the counts
/// behind them are taken back. @return 1 when some mask was not empty.
int ue_icic_masks_clear(struct LteUeCtx *ue);
/// The cell-edge UE count of the cell (UEs flagging some neighbour), 0
/// without a table.
int x2_icic_cell_edge_ue_count(struct LteCell *cell);

/// The received bitmaps of the cell's X2 neighbours that restrict the
/// cell in TTI @p tti, direction @p dir (0 DL, 1 UL): for each entry with a
/// received Load Information, bitmap A while selector A is active and, when
/// @p second, bitmap B while selector B is active. A selector is active
/// always at -2, never at -1; a value v >= 0 is active in every TTI except,
/// with `inter_enb_synchro`, those where tti mod (reuse_factor - 1) is v. The bitmaps
/// mark the PRBs outside the neighbour's edge share; they are ANDed into
/// @p m (PRBs the neighbour's bitmap does not describe stay set).
/// @return the number of bitmaps applied.
int x2_icic_apply_ncell_masks(struct LteCell *cell, int dir, int second, int64_t tti,
                              uint64_t m[2]);

/// Builds every LTE cell's table from its E-UTRA neighbours; more than 64
/// prints "Number of cell's neighbour is greater than 64\n" and ends the
/// process (status 1).
void enb_icic_tables_init(struct EnbCtx *enb);
void enb_icic_tables_free(X2apHost *host);

/// Sends Load Information for one entry when its flags changed, or always
/// with @p force. @return 1 when sent, else 0.
int x2ap_send_load_information(struct LteCell *cell, IcicNcell *e, int force);
/// Every entry of the cell, without force (the UE counts behind the flags changed).
void cell_send_x2_load_information(struct LteCell *cell);
/// A received Load Information.
void enb_recv_x2ap_load_information(struct EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu);
/// The association @p x has just been set up: entries it serves are linked
/// to it and sent Load Information.
void enb_icic_x2_setup(struct EnbCtx *enb, XNode *x);
/// The association record @p x goes: no entry keeps it.
void enb_icic_x2_freed(struct EnbCtx *enb, XNode *x);

#ifdef __cplusplus
}
#endif
