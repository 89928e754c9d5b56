/// Configuration structures read the same way by several protocol
/// subsystems: public-warning areas (S1AP, NGAP), global eNB and gNB
/// identities, the NID of a non-public network, S-NSSAIs and their lists,
/// custom frequency bands that extend the band tables (common/band.h), and
/// the settings of the LDPC accelerator client.
///
/// Readers follow common/json_field.h: errors recorded against the value
/// concerned; the warning-area and custom-band readers treat every error as
/// fatal (exit status 10), the identity and NID readers return -1 and leave
/// the decision to the caller. Main thread, while the configuration is read.
#pragma once

#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Warning areas ---- */

/// Kinds of warning area (LteWarningArea::type) and their member names.
enum {
    LTE_WARNING_AREA_NONE = 0,
    LTE_WARNING_AREA_CELL_ID = 1,    ///< "cell_id_list": LteWarningEutraCell items
    LTE_WARNING_AREA_TAI = 2,        ///< "tai_list": LteWarningTai16 (S1AP) or LteWarningTai (NGAP)
    LTE_WARNING_AREA_EMERGENCY = 3,  ///< "emergency_area_id_list": uint32_t items (24 bits)
    LTE_WARNING_AREA_NR_CELL_ID = 4, ///< "nr_cell_id_list": LteWarningNrCell items
};

typedef struct LteWarningEutraCell {
    uint8_t plmn[3];  ///< BCD PLMN identity
    uint32_t cell_id; ///< E-UTRA cell identity, 28 bits
} LteWarningEutraCell;

typedef struct LteWarningTai16 {
    uint8_t plmn[3];
    uint16_t tac; ///< tracking area code (S1AP)
} LteWarningTai16;

typedef struct LteWarningTai {
    uint8_t plmn[3];
    uint32_t tac; ///< tracking area code, 24 bits (NGAP)
} LteWarningTai;

typedef struct LteWarningNrCell {
    uint8_t plmn[3];
    uint64_t cell_id; ///< NR cell identity, 36 bits
} LteWarningNrCell;

/// A warning area: type 0 with count 0 and no items means none.
typedef struct LteWarningArea {
    int type;    ///< LTE_WARNING_AREA_*
    int count;   ///< number of items
    void *items; ///< owned array of the type's item record (tvk_free)
} LteWarningArea;

/// Reads the warning-area member @p name of @p obj into @p out (a null
/// @p obj gives type 0). The name must be one of "cell_id_list", "tai_list",
/// "emergency_area_id_list" and, with @p nr, "nr_cell_id_list", and the
/// member an array of 1 to 65535 elements; with @p nr TACs have 24 bits
/// (LteWarningTai items), else 16 (LteWarningTai16). Every error is fatal.
void lte_parse_warning_area_list(LteWarningArea *out, const JSONValue *obj, const char *name,
                                 int nr);
/// Frees the items and leaves type 0, count 0.
void lte_warning_area_free(LteWarningArea *a);

/* ---- Global node identities ---- */

/// eNB types (LteGlobalNodeId::kind for an eNB).
enum {
    LTE_ENB_TYPE_SHORT_MACRO = 0, ///< 18-bit identity
    LTE_ENB_TYPE_MACRO = 1,       ///< 20-bit identity
    LTE_ENB_TYPE_LONG_MACRO = 2,  ///< 21-bit identity
    LTE_ENB_TYPE_HOME = 3,        ///< 28-bit identity
};

typedef struct LteGlobalNodeId {
    uint8_t plmn[3]; ///< BCD PLMN identity
    uint8_t kind;    ///< eNB: LTE_ENB_TYPE_*; gNB: identity bit count (22 to 32)
    uint32_t id;     ///< eNB or gNB identity
} LteGlobalNodeId;

/// "plmn", "enb_type" (optional: "short_macro", "macro", "long_macro",
/// "home"; default "macro") and "enb_id" within the type's bit count.
/// @return 0, or -1 (also for a null @p obj) with the error recorded.
int lte_parse_global_enb_id(const JSONValue *obj, LteGlobalNodeId *out);
/// "plmn", "gnb_id_bits" in [22:32] and "gnb_id" in [0:2^gnb_id_bits − 1].
/// @return 0, or -1 (also for a null @p obj) with the error recorded.
int lte_parse_global_gnb_id(const JSONValue *obj, LteGlobalNodeId *out);
/// 1 when PLMN, kind and identity are equal, else 0.
int lte_global_node_id_equal(const LteGlobalNodeId *a, const LteGlobalNodeId *b);

/* ---- S-NSSAI ---- */

typedef struct LteSnssai {
    uint8_t sst;        ///< slice/service type
    uint8_t sd_present; ///< 0 or 1
    uint32_t sd;        ///< slice differentiator, 24 bits
} LteSnssai;

typedef struct LteSnssaiList {
    LteSnssai *items; ///< owned array
    int capacity;     ///< allocated items
    int count;        ///< items in use
} LteSnssaiList;

/// 1 when SSTs and SD-present flags are equal and, with an SD, the SDs too.
int lte_snssai_equal(const LteSnssai *a, const LteSnssai *b);
/// Empty list without storage.
void lte_snssai_list_init(LteSnssaiList *l);
/// Appends a copy of @p s. @return 0, or -1 when out of memory.
int lte_snssai_list_add(LteSnssaiList *l, const LteSnssai *s);
/// @return the index of the first equal item, or -1.
int lte_snssai_list_find(const LteSnssaiList *l, const LteSnssai *s);
/// 1 when @p l holds an item equal to @p s, else 0.
int lte_snssai_list_has(const LteSnssai *s, const LteSnssaiList *l);
/// Frees the items and leaves an empty list.
void lte_snssai_list_free(LteSnssaiList *l);
/// An S-NSSAI object: "sst" in [0:255] and an optional "sd" in
/// [0:0xfffffe]. @return 0, or -1 with the error recorded.
int json_parse_snssai(LteSnssai *out, const JSONValue *obj);
/// An array of @p min_count to @p max_count S-NSSAI objects into @p out (its
/// previous items are not freed: pass an empty list); "invalid number of
/// S-NSSAI" for another length (or a value that is no array).
/// @return 0, or -1 with the error recorded and @p out freed
int json_parse_snssai_list(LteSnssaiList *out, const JSONValue *array, int min_count,
                           int max_count);

/* ---- NID ---- */

/// Member @p name: a string of exactly 10 hexadecimal digits (the 40-bit
/// value; "string expected", "10 digits expected", "Hexadecimal digits
/// expected in NID"), plus "assignment_mode" of @p obj ("self" 1,
/// "coordinated_1" 0, "coordinated_2" 2; default "self"; "Invalid NID
/// assignment mode") in bits 40 and up. @return 0 or -1.
int lte_parse_nid(const JSONValue *obj, const char *name, uint64_t *out);

/* ---- Accelerator client ---- */

/// Reads "vrb_lib_path" (optional string) and, when it is present,
/// "vrb_pcie_addr" and "vrb_vfio_token" (optional strings, null when absent,
/// owned by the tree) and "vrb_pool_size" and "vrb_burst_size" (optional
/// unsigned integers, 0 when absent). A relative path is taken from the
/// directory of @p prog_path ("%.*s/%s") when it holds a '/'. A member of the
/// wrong type is a fatal configuration error.
/// @return the plug-in path (tvk_free), or null when "vrb_lib_path" is absent.
char *vrb_parse_config(const JSONValue *root, const char *prog_path, const char **pcie_addr,
                       const char **vfio_token, uint32_t *pool_size, uint32_t *burst_size);

/* ---- Custom frequency bands ---- */

/// Registers the custom bands of member @p name (null: "custom_freq_band"):
/// absent (nothing), one band object or an array of them. Fatal errors.
void lte_parse_custom_freq_bands(const JSONValue *obj, const char *name);
/// Registers one band: an LTE band, or an NR band when "band_nr" is present.
/// Fatal errors ("Invalid frequency band parameters" when the table refuses
/// the band).
void lte_parse_custom_freq_band(const JSONValue *band);

#ifdef __cplusplus
}
#endif
