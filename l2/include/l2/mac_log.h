/// Log printers of MAC PDUs (LTE and NR), random access responses and MCH
/// RLC headers. They only read their input and write through the log.
#pragma once

#include "common/log.h"
#include "common/lte_dci_records.h"
#include "l2/rb.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// NR PDU kinds of mac_print_pdu_nr().
enum {
    MAC_PDU_KIND_DL = 0,
    MAC_PDU_KIND_UL = 1,
    MAC_PDU_KIND_MTCH = 2, ///< NR MTCH; LTE: MCH
};

/// RAR kinds of mac_print_rar().
enum {
    MAC_RAR_LTE = 0,
    MAC_RAR_LTE_CE1 = 1, ///< 1 to 4: CE mode A, narrowband index of that many bits
    MAC_RAR_NBIOT = 6,
    MAC_RAR_NR = 7,
    MAC_RAR_NR_MSGB = 8,
};

/// One MAC-layer debug message for an NR PDU: a token per subPDU, then the
/// PDU as hex dump. @p rbs gives the UE id (-1 without). Nothing when the
/// layer is below debug.
void mac_print_pdu_nr(LogCtx *log, Rbs *rbs, int kind, const uint8_t *pdu, int len, int cell);
/// Appends the line of an LTE PDU (kind 0 DL-SCH, 1 UL-SCH, 2 MCH) and its
/// hex dump to the calling thread's open message.
void mac_print_pdu_lte(LogCtx *log, const uint8_t *pdu, int len, int kind, int nb_iot, int ext_bsr);
/// mac_print_pdu_lte() without the NB-IoT and extended-BSR flags.
void mac_print_mch_pdu(LogCtx *log, const uint8_t *pdu, int len, int kind);
/// Appends "label:" and the octets in hex, then a blank.
void mac_print_hex_field(LogCtx *log, const uint8_t *data, int len, const char *label);

/// An info message with the one-line form of a RAR PDU; the PDU is attached
/// for the detailed form when the layer keeps data.
void mac_log_rar(LogCtx *log, const uint8_t *pdu, int len, int kind, int cell);
/// Appends the one-line (@p detailed 0) or detailed form of a RAR PDU to the
/// open message.
void mac_print_rar(LogCtx *log, const uint8_t *pdu, int len, int detailed, int kind);
/// One RLC-layer info message per MCCH/MTCH subPDU of an MCH PDU.
void mac_log_mch_rlc_headers(LogCtx *log, const uint8_t *pdu, int len);

/* ---- DCI printers ---- */

/// Attaches a copy of an LTE downlink DCI to the calling thread's open
/// message; the fields are printed, one "\tlabel=value" line each, when the
/// message is written (on the log writer thread). The record is copied here,
/// so the caller may reuse it at once.
/// @param log the context of the open message (a message must be open)
/// @param format the DCI format code, 0..16; other codes attach nothing
/// @param dci the record (null attaches nothing)
void mac_log_dci_dl(LogCtx *log, int format, const LteDciParams *dci);
/// As mac_log_dci_dl() for any LTE format code (uplink grants 0, 4 and 6-0A
/// included); a code the printer does not know prints no field.
void mac_log_dci_ul(LogCtx *log, int format, const LteDciParams *dci);
/// As mac_log_dci_dl() for an NB-IoT DCI N1 (18) or N2 (19); other codes
/// attach nothing.
void mac_log_dci_nb(LogCtx *log, int format, const NbDciParams *dci);
/// As mac_log_dci_dl() for an NB-IoT DCI N0 (17); other codes attach nothing.
void mac_log_dci_nb_ul(LogCtx *log, int format, const NbDciParams *dci);
/// The name the NB-IoT cell uses for mac_log_dci_nb_ul().
void mac_log_dci_nb_n0(LogCtx *log, int format, const NbDciParams *dci);

#ifdef __cplusplus
}
#endif
