/// Helpers shared by the capability decoder's sources.
#pragma once

#include "enb/lte_rrc/ue_caps.h"

/// TS 36.306 Table 4.1-2 / 4.1A-2: UL-SCH bits of a TTI and of one
/// transport block by UL category (0 where not held).
struct UeUlCategoryRow {
    uint32_t tti_bits;
    uint32_t tb_bits;
};
extern const UeUlCategoryRow ue_ul_category_rows[LTE_UE_CAT_MAX + 1];

/// Sets the category rows and the Release 8 layer count from the effective
/// categories of @p caps.
void ue_caps_set_category_rows(UeEutraCaps *caps);
