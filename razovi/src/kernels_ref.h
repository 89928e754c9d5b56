/// Plain scalar loops with the same arithmetic as the vector kernels of
/// razovi/vec.h and razovi/sigutil.h: the references of the kernel tests.
#pragma once

#include "razovi/cfloat.h"
#include "razovi/sigutil.h"

#include <stdint.h>

void vec_add_ref(float *dst, int32_t n, const float *a, const float *b);
void vec_madd_scalar_ref(float *dst, int32_t n, const float *a, const float *b, float x);
void vec_scale_ref(float *dst, int32_t n, const float *src, float x);
void vec_axby_ref(float *dst, int32_t n, const float *a, const float *b, float x, float y);
void vec_acc_axby_ref(float *dst, int32_t n, const float *a, const float *b, float x, float y);
void vec_cmul_ref(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b);
void vec_cmul_scalar_ref(CFloat *dst, int32_t n, const CFloat *src, CFloat s);
void vec_cmadd_scalar_ref(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, CFloat s);
void vec_cmadd_ref(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, const CFloat *c);
void vec_cmadd_scaled_ref(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, const CFloat *c,
                          float x);
void vec_cmul_cmadd_scalar_ref(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b,
                               const CFloat *c, CFloat s);
void vec_f32_to_s16_ref(int16_t *dst, const float *src, int32_t n, float scale);

void freq_shift_multi_ref(CFloat *const dst[], const CFloat *const src[], int32_t n,
                          int32_t n_vectors, float phase_step, float phase0);
float vec_energy_ref(const CFloat *x, int32_t n);
CFloat vec_cdot_ref(const CFloat *a, const CFloat *b, int32_t n);
void vec_acc_power_ref(float *acc, const CFloat *x, int32_t n);
void vec_power_stats_ref(PowerStats *stats, const CFloat *x, int32_t n);
