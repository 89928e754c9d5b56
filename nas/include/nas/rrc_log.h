/// LTE, NB-IoT and NR RRC trace: the RRC message log with its deferred printer,
/// the value-notation printer of RRC containers, the per-message RRC event
/// counters and small conversions of RRC values (PLMN identities, cell
/// identities, SIB lookup, capability enumerations).
///
/// rrc_log_msg() runs on the caller's thread and only copies the PDU into the
/// open log message; the PDU is decoded and printed by rrc_log_print() on the
/// log writer thread ("ltelog"), or inline when the log has no writer. The
/// counters run on the thread that owns the counter sets (the main thread).
#pragma once

#include "common/asn1.h"
#include "common/cevent.h"
#include "common/log.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Growable text ---- */

/// Text grown with asn1_realloc(), so that its data can be handed to the
/// ASN.1 value-notation writer (which frees it with asn1_free()).
typedef struct TextBuf {
    char *data;      ///< text, always terminated once something was written; null when empty
    size_t len;      ///< characters, terminator excluded
    size_t capacity; ///< bytes allocated
} TextBuf;

/// Appends at most 4095 formatted characters, growing the storage to the
/// larger of 1.5 x its capacity and what is needed. Out of memory leaves the
/// text as it was.
void text_buf_printf(TextBuf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* ---- Log ---- */

/// Logs an RRC PDU on the RRC layer at level debug: one comparison when the
/// layer is below debug; otherwise opens a message with the UE id (-1: none),
/// direction (0 DL, 1 UL) and cell id (-1: none) and attaches a copy of the
/// PDU with rrc_log_print() as its printer. Calling thread; the thread must
/// not have a log message open.
/// @param type the PDU's message type (BCCH-DL-SCH-Message-NB, UL-DCCH-Message ...)
void rrc_log_msg(LogCtx *log, int dir, int ue_id, int cell_id, const ASN1Type *type,
                 const uint8_t *pdu, int len);

/// rrc_log_msg() with the arguments in the order of the NR callers: UE id,
/// direction (0 DL, 1 UL), cell id. @p type is one of the NR channel message
/// types (BCCH-BCH-Message ... MCCH-Message-r17, or RRCReconfiguration).
void nr_rrc_log_msg(LogCtx *log, int ue_id, int dir, int cell_id, const ASN1Type *type,
                    const uint8_t *pdu, int len);

/// The deferred printer of rrc_log_msg(): writes "<channel>: <message>\n", the
/// hex dump with the layer's "payload" option and, when the layer's max_size
/// is not 0, the decoded value in value notation with rrc_asn1_print_cb()
/// expanding the containers. "can't decode message" and the hex dump for a
/// PDU that does not decode. @p opaque is the PDU's type. Log writer thread.
void rrc_log_print(LogCtx *log, LogData *block, void *opaque);

/// Channel name of an RRC message type ("BCCH-NB", "DCCH", "CCCH-NR" ...;
/// "?" for a type that is no RRC channel message).
const char *rrc_channel_name(const ASN1Type *type);

/// Name of a decoded RRC channel message as the log shows it ("SIB1",
/// "RRC connection request" ...; "" for LTE and NB-IoT extensions without a
/// name, "?" for NR spare alternatives and extensions).
const char *rrc_msg_name(const ASN1Type *type, const void *msg);

/// Decodes a PDU of @p type (unaligned PER) and prints it in value notation
/// with rrc_asn1_print_cb(), nested lines indented by 2 x @p level blanks.
/// @param[out] text new text (asn1_free()) without a final line feed
/// @param opaque handed to rrc_asn1_print_cb(); null prints containers raw
/// @return the text length, or -1 when the PDU does not decode or print
int asn1_msg_to_text(char **text, const ASN1Type *type, const uint8_t *pdu, size_t len, int level,
                     void *opaque);

/// Value-notation hook of the RRC printers (ASN1PrintHookFn): expands UE
/// capability containers by their RAT type (not when @p opaque is null), NR
/// RRC containers through asn1_uper_to_text(), the containers of NR messages
/// (capability request filters by RAT type, E-UTRA messages of the MR-DC and
/// inter-RAT containers, the E-UTRA target of MobilityFromNRCommand),
/// featureGroupIndicators with the name of every set bit, the LPP coded
/// coarse and reference locations, and octet and bit strings with a contents
/// constraint. @p opaque is only tested against null.
/// The RAT type of a container is taken from the enclosing value seen just
/// before it, in state kept per thread: one print run per thread at a time,
/// nested runs included.
/// @return the length of the text put in *@p text (asn1_malloc()), or -1 to let
/// the writer print the value itself
int rrc_asn1_print_cb(void *opaque, char **text, const ASN1Type *type, const void *value,
                      int level);

/// Printer of NR RRC values (inside LTE messages, NR containers): decodes a
/// PDU of the NR RRC type @p type and returns its value-notation text, with
/// its own containers expanded, without a final line feed.
/// @return the text length with *@p text (asn1_free()), or -1 when it is not
/// printed (the caller then prints the octets)
int asn1_uper_to_text(char **text, const ASN1Type *type, const uint8_t *pdu, size_t len, int level,
                      void *opaque);

/// Names of the featureGroupIndicators bits 1 (the most significant) to 32
/// (TS 36.331 Annex B.1).
extern const char *const rrc_fgi_names[32];

/* ---- Counters ---- */

/// Counters of the decoded RRC messages: each adds one to the event row of
/// the message in the first set of @p c and in every set chained behind it
/// (CEventCounters::next). Messages outside the lists, and a first set whose
/// type does not count the row, count nothing. Owner thread of the sets.
void rrc_count_msg_ul_ccch(CEventCounters *c, const void *ul_ccch_msg);
void rrc_count_msg_dl_ccch(CEventCounters *c, const void *dl_ccch_msg);
/// DL-DCCH.
void rrc_count_msg_dcch(CEventCounters *c, const void *dl_dcch_msg);
void rrc_count_msg_ul_dcch(CEventCounters *c, const void *ul_dcch_msg);
void rrc_count_msg_ul_ccch_nb(CEventCounters *c, const void *ul_ccch_nb_msg);
void rrc_count_msg_dl_ccch_nb(CEventCounters *c, const void *dl_ccch_nb_msg);
void rrc_count_msg_dl_dcch_nb(CEventCounters *c, const void *dl_dcch_nb_msg);
void rrc_count_msg_ul_dcch_nb(CEventCounters *c, const void *ul_dcch_nb_msg);

/// The NR counters (TS 38.331 channel messages): DL-CCCH sent, UL-CCCH and
/// UL-CCCH1 received, DL-DCCH sent, UL-DCCH received (c1 and the c2 of the
/// message class extension); spare alternatives count nothing.
void nr_rrc_count_dl_ccch_msg(CEventCounters *c, const void *dl_ccch_msg);
void nr_rrc_count_ul_ccch_msg(CEventCounters *c, const void *ul_ccch_msg);
void nr_rrc_count_ul_ccch1_msg(CEventCounters *c, const void *ul_ccch1_msg);
void nr_rrc_count_dl_dcch_msg(CEventCounters *c, const void *dl_dcch_msg);
void nr_rrc_count_ul_dcch_msg(CEventCounters *c, const void *ul_dcch_msg);

/// Adds one to event @p ev in @p c and in every set chained behind it, each
/// at its own type's position; nothing when @p c does not count the event.
void rrc_count_event(CEventCounters *c, int ev);

/* ---- RRC values ---- */

/// The SIB of alternative index @p sib_kind (0 sib2, 1 sib3 ...) in a decoded
/// BCCH-DL-SCH-Message holding a SystemInformation-r8.
/// @param[out] index position in sib-TypeAndInfo, when not null
/// @return the SIB's value, or null (other message, SIB absent)
void *asn1_find_ext_member(const void *bcch_dl_sch_msg, int sib_kind, int *index);

struct LteRrc_PLMN_Identity;
struct LteRrc_CellGlobalIdEUTRA;

/// 3-octet PLMN: MCC1 MCC2 | MCC3 MNC1 | MNC2 MNC3, MNC3 0xF with a 2-digit
/// MNC. @return 0, or -1 when the MCC is absent (its digits then read 0)
int rrc_plmn_to_bytes(uint8_t out[3], const struct LteRrc_PLMN_Identity *plmn);

/// PLMN and cell identity of a cell global identity.
typedef struct RrcCgi {
    uint8_t plmn[3];  ///< rrc_plmn_to_bytes() form
    uint32_t cell_id; ///< E-UTRA cell identity, 28 bits
} RrcCgi;

/// PLMN and cell identity of an E-UTRA (28 bits) or NR (36 bits) cell.
typedef struct RrcPlmnCellId {
    uint8_t plmn[3];  ///< rrc_plmn_to_bytes() form
    uint64_t cell_id; ///< cell identity, up to 64 bits
} RrcPlmnCellId;

/// @return rrc_plmn_to_bytes()'s result
int rrc_cgi_to_bytes(RrcCgi *out, const struct LteRrc_CellGlobalIdEUTRA *cgi);
/// @param cell_id a cell-identity BIT STRING of at most 64 bits
/// @return rrc_plmn_to_bytes()'s result
int rrc_plmn_cell_id_to_bytes(RrcPlmnCellId *out, const struct LteRrc_PLMN_Identity *plmn,
                              const ASN1BitString *cell_id);

/// Capability list length: 0 -> 1, 1 -> 2, any other value unchanged.
int rrc_map_enum_1(int v);
/// Carrier-aggregation bandwidth class index (0 to 5 for A to F) of
/// @p carriers carriers over @p bandwidth (resource blocks).
int rrc_map_enum_2(int carriers, int bandwidth);

#ifdef __cplusplus
}
#endif
