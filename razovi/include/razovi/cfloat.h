/// The complex sample of the signal-processing library.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// One complex baseband sample: two single-precision floats, real part first
/// (8 bytes). Sample vectors are contiguous arrays of them.
typedef struct CFloat {
    float re; ///< real part
    float im; ///< imaginary part
} CFloat;

#ifdef __cplusplus
}
static_assert(sizeof(CFloat) == 8, "CFloat is two packed floats");
#endif
