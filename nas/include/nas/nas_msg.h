/// NAS messages as data: one descriptor per message (TS 24.501 5GS, TS 24.301
/// EPS, TS 36.509 test mode, and the UE policy delivery messages of TS 24.501
/// Annex D), each with its ordered IE list, and the IE decoder that walks
/// those lists into a decoded record. The decoder serves the NAS trace only.
/// Pure functions over caller-owned memory: any thread.
#pragma once

#include "common/asn1.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Direction of a NAS message.
typedef enum NasDirection {
    NAS_DIR_UL = 0,   ///< UE to network
    NAS_DIR_DL = 1,   ///< network to UE
    NAS_DIR_BOTH = 2, ///< the row serves both
} NasDirection;

/// Wire format of an IE value.
typedef enum NasIeFormat {
    NAS_IE_FORMAT_V = 0,    ///< V or TV (a half octet when the length is 0)
    NAS_IE_FORMAT_LV = 1,   ///< LV or TLV: one length octet
    NAS_IE_FORMAT_LV_E = 2, ///< LV-E or TLV-E: two length octets, MSB first
} NasIeFormat;

/// Result codes of nas_parse_msg() and nas_decode_ie() (0 and up: octets).
enum {
    NAS_PARSE_ERROR = -1,       ///< no memory, or the IE list failed
    NAS_PARSE_SHORT = -2,       ///< too short for the header, or a security header
    NAS_PARSE_BAD_PD = -3,      ///< unknown protocol discriminator
    NAS_PARSE_UNKNOWN_MSG = -4, ///< no descriptor for the message
    NAS_IE_FATAL = -5,          ///< a mandatory IE (or a fatal optional one) is bad
    NAS_IE_STOP = -6,           ///< an optional IE is bad: decoding stops there
};

/// One row of a value-to-name table; a row with a null name ends the table.
typedef struct NasValueName {
    int value;
    const char *name;
} NasValueName;

/// Name of @p value in @p table, "?" when no row holds it.
const char *nas_value_name(const NasValueName *table, int value);

struct NasPrintCtx;
struct NasIeDesc;

/// Prints one decoded IE value (a V array or an ASN1OctetString).
typedef void NasIePrinterFn(struct NasPrintCtx *ctx, const struct NasIeDesc *ie, const void *value);

/// One IE of a message.
typedef struct NasIeDesc {
    int16_t iei;          ///< 0 mandatory; the IEI (a half-octet IEI in the high nibble); -1 ends
    uint8_t optional;     ///< 1: an IEI octet precedes the value
    const char *name;     ///< printed name
    uint32_t value_off;   ///< offset of the value in the decoded record
    uint32_t present_off; ///< offset of the presence byte (optional IEs)
    uint32_t format;      ///< NasIeFormat
    int32_t len_min;      ///< octets of the value (V: its fixed length, 0 a half octet)
    int32_t len_max;      ///< LV formats: octets kept at most, 0 no limit
    NasIePrinterFn *printer;   ///< null: the generic form
    const NasValueName *names; ///< printer argument of the enumeration printers
    int32_t dir;               ///< printer argument of the nested printers: 1 from the network
} NasIeDesc;

/// One NAS message.
typedef struct NasMsgDesc {
    uint8_t pd;           ///< protocol discriminator: 0x7E, 0x2E, 0x07, 0x02 or 0x0F
    uint8_t type;         ///< message type
    uint8_t dir;          ///< NasDirection
    const char *name;     ///< printed name
    uint32_t size;        ///< bytes of the decoded record
    const NasIeDesc *ies; ///< IE list ended by an IEI of -1, or null
} NasMsgDesc;

/// A UE policy delivery message (inside a payload container).
typedef struct NasUePolicyMsgDesc {
    uint8_t type;         ///< message type
    uint8_t dir;          ///< NasDirection
    const char *name;     ///< printed name
    uint32_t size;        ///< bytes of the decoded record
    const NasIeDesc *ies; ///< IE list, or null
} NasUePolicyMsgDesc;

/// Largest V value kept in a record.
#define NAS_IE_V_MAX 16

/// The value of one IE in a decoded record: the presence flag of an
/// optional IE, then the V octets (a half octet in the low bits of v[0]) or
/// the LV octet string (a private copy, owned by the record).
typedef struct NasIeSlot {
    uint8_t present; ///< 1 when an optional IE was found
    uint8_t pad_[7];
    union {
        uint8_t v[NAS_IE_V_MAX];
        ASN1OctetString os;
    } u;
} NasIeSlot;

/// A decoded message: the header, then one NasIeSlot per IE of the list.
typedef struct NasMsg {
    const void *desc; ///< NasMsgDesc or NasUePolicyMsgDesc
    uint8_t hdr[2];   ///< ESM: EBI (high nibble of [0]), PTI; 5GSM: PSI, PTI; UE policy: PTI in [0]
    uint8_t pad_[6];
    NasIeSlot ies[1]; ///< as many as the list holds
} NasMsg;

/// Record offsets of IE number @p k of a list.
#define NAS_IE_SLOT_OFF(k) (offsetof(NasMsg, ies) + (size_t)(k) * sizeof(NasIeSlot))
#define NAS_IE_VALUE(k)    ((uint32_t)(NAS_IE_SLOT_OFF(k) + offsetof(NasIeSlot, u)))
#define NAS_IE_PRESENT(k)  ((uint32_t)(NAS_IE_SLOT_OFF(k) + offsetof(NasIeSlot, present)))
/// Bytes of the record of a message of @p n IEs.
#define NAS_MSG_SIZE(n) ((uint32_t)NAS_IE_SLOT_OFF((n) > 0 ? (n) : 1))
/// The end of an IE list.
#define NAS_IE_END                                         \
    {                                                      \
        -1, 0, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, 0 \
    }

extern const NasMsgDesc nas_5gs_msg_table[];
extern const int nas_5gs_msg_count;
extern const NasMsgDesc nas_eps_msg_table[];
extern const int nas_eps_msg_count;
extern const NasUePolicyMsgDesc nas_ue_policy_msg_table[];
extern const int nas_ue_policy_msg_count;

/// The row of (discriminator, type) for @p dir: the 5GS table for 0x2E and
/// 0x7E, else the EPS table; the first row of equal discriminator and type
/// whose direction is NAS_DIR_BOTH or @p dir. Null when none.
const NasMsgDesc *nas_msg_find(int pd, int type, int dir);

/// Frees a decoded record with the octet strings of its LV IEs (null accepted).
void nas_msg_free(NasMsg *msg);
/// The same for a UE policy delivery record (descriptor without IEs accepted).
void nas_ue_policy_msg_free(NasMsg *msg);

/// Decodes a plain NAS message.
/// @param[out] out the new record (nas_msg_free()) on success, else null
/// @param dir NasDirection, selecting between rows of one message type
/// @return the octets consumed (0 and up) or a negative result code
int nas_parse_msg(NasMsg **out, const uint8_t *data, int len, int dir);

/// Decodes an IE list into @p msg from @p pos.
/// @return the position reached, or -1 when a mandatory IE (or a fatal
///   optional one) fails
int nas_decode_ie_list(const NasIeDesc *ies, NasMsg *msg, const uint8_t *data, int len, int pos);

/// Decodes one IE at @p data (its IEI octet when optional) with @p left
/// octets from there; @p half 0 reads the low nibble of a shared octet, 1 the
/// high one. @return the octets consumed, NAS_IE_FATAL or NAS_IE_STOP
int nas_decode_ie(NasMsg *msg, const uint8_t *data, int left, const NasIeDesc *ie, int half);

/// Message-type octet of a plain message of discriminator @p pd, or -1 when
/// the message is too short or the discriminator unknown.
int nas_peek_msg_type(int pd, const uint8_t *data, int len);

#ifdef __cplusplus
}
#endif
