// Batched inversion of small Hermitian positive-definite matrices, one matrix
// per vector lane: closed forms for sizes 1 and 2, one step of block
// inversion (Schur complement) for sizes 3 to 8, one routine per size.
#include "mimo_dec/mimo_simd.h"

#include "libcutils/assert.h"

using namespace mimo_simd;

namespace
{

/// Closed-form inverse of [[a, b], [conj(b), d]] (a and d real).
inline __attribute__((always_inline)) void
inverse_2x2(Vf a, Vf d, Cv b, Cv &o00, Cv &o01, Cv &o10, Cv &o11)
{
    const Vf delta = vf_sub(vf_mul(a, d), vf_add(vf_mul(b.re, b.re), vf_mul(b.im, b.im)));
    const Vf r = vf_div(vf_set1(1.0f), delta);
    o00 = Cv{vf_mul(d, r), vf_zero()};
    o11 = Cv{vf_mul(a, r), vf_zero()};
    const Vf nr = vf_sub(vf_zero(), r);
    o01 = Cv{vf_mul(b.re, nr), vf_mul(b.im, nr)};
    o10 = cv_conj(o01);
}

/// The 2 x 2 inverse of the matrix at @p in with row stride @p stride into
/// @p out with row stride @p ostride.
inline __attribute__((always_inline)) void
inverse_2x2_at(CVec *out, int ostride, const CVec *in, int stride)
{
    Cv o00, o01, o10, o11;
    inverse_2x2(vf_load(in[0].re), vf_load(in[stride + 1].re), cv_load(in[1]), o00, o01, o10, o11);
    cv_store(out[0], o00);
    cv_store(out[1], o01);
    cv_store(out[ostride], o10);
    cv_store(out[ostride + 1], o11);
}

template <int K>
inline __attribute__((always_inline)) void
inverse_of_size(CVec *out, const CVec *in)
{
    static_assert(K >= 3 && K <= 4, "block sizes of matrices up to 8");
    if constexpr (K == 3)
        mimo_hermitian_inverse_3(out, in);
    else
        mimo_hermitian_inverse_4(out, in);
}

/// One step of block inversion: A the leading K x K block, D the trailing
/// M x M one, B upper right, C lower left; S = D - C A^-1 B.
template <int N>
inline __attribute__((always_inline)) void
inverse_block(CVec *out, const CVec *in)
{
    constexpr int K = (N + 1) / 2, M = N - K;

    CVec ainv[K * K];
    if constexpr (K == 2) {
        inverse_2x2_at(ainv, K, in, N);
    } else {
        CVec a[K * K];
#pragma GCC unroll 8
        for (int i = 0; i < K; i++)
#pragma GCC unroll 8
            for (int j = 0; j < K; j++)
                a[i * K + j] = in[i * N + j];
        inverse_of_size<K>(ainv, a);
    }

    // X = C A^-1
    CVec x[M * K];
#pragma GCC unroll 8
    for (int i = 0; i < M; i++) {
#pragma GCC unroll 8
        for (int j = 0; j < K; j++) {
            Cv acc = cv_mul(cv_load(in[(K + i) * N]), cv_load(ainv[j]));
#pragma GCC unroll 8
            for (int t = 1; t < K; t++)
                acc = cv_add(acc, cv_mul(cv_load(in[(K + i) * N + t]), cv_load(ainv[t * K + j])));
            cv_store(x[i * K + j], acc);
        }
    }

    // S = D - X B
    CVec s[M * M];
#pragma GCC unroll 8
    for (int i = 0; i < M; i++) {
#pragma GCC unroll 8
        for (int j = 0; j < M; j++) {
            Cv xb = cv_mul(cv_load(x[i * K]), cv_load(in[K + j]));
#pragma GCC unroll 8
            for (int t = 1; t < K; t++)
                xb = cv_add(xb, cv_mul(cv_load(x[i * K + t]), cv_load(in[t * N + K + j])));
            cv_store(s[i * M + j], cv_sub(cv_load(in[(K + i) * N + K + j]), xb));
        }
    }

    // S^-1
    CVec sinv[M * M];
    if constexpr (M == 1) {
        cv_store(sinv[0], Cv{vf_div(vf_set1(1.0f), vf_load(s[0].re)), vf_zero()});
    } else if constexpr (M == 2) {
        inverse_2x2_at(sinv, M, s, M);
    } else {
        inverse_of_size<M>(sinv, s);
    }

    // U = -X^H S^-1
    CVec u[K * M];
#pragma GCC unroll 8
    for (int i = 0; i < K; i++) {
#pragma GCC unroll 8
        for (int j = 0; j < M; j++) {
            Cv acc = cv_mulc(cv_load(x[i]), cv_load(sinv[j]));
#pragma GCC unroll 8
            for (int t = 1; t < M; t++)
                acc = cv_add(acc, cv_mulc(cv_load(x[t * K + i]), cv_load(sinv[t * M + j])));
            cv_store(u[i * M + j], cv_sub(cv_zero(), acc));
        }
    }

    // [[A^-1 - U X, U], [U^H, S^-1]]
#pragma GCC unroll 8
    for (int i = 0; i < K; i++) {
#pragma GCC unroll 8
        for (int j = 0; j < K; j++) {
            Cv ux = cv_mul(cv_load(u[i * M]), cv_load(x[j]));
#pragma GCC unroll 8
            for (int t = 1; t < M; t++)
                ux = cv_add(ux, cv_mul(cv_load(u[i * M + t]), cv_load(x[t * K + j])));
            cv_store(out[i * N + j], cv_sub(cv_load(ainv[i * K + j]), ux));
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < K; i++) {
#pragma GCC unroll 8
        for (int j = 0; j < M; j++) {
            const Cv v = cv_load(u[i * M + j]);
            cv_store(out[i * N + K + j], v);
            cv_store(out[(K + j) * N + i], cv_conj(v));
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < M; i++)
#pragma GCC unroll 8
        for (int j = 0; j < M; j++)
            out[(K + i) * N + K + j] = sinv[i * M + j];
}

} // namespace

void
mimo_hermitian_inverse_3(CVec *out, const CVec *in)
{
    inverse_block<3>(out, in);
}

void
mimo_hermitian_inverse_4(CVec *out, const CVec *in)
{
    inverse_block<4>(out, in);
}

void
mimo_hermitian_inverse_5(CVec *out, const CVec *in)
{
    inverse_block<5>(out, in);
}

void
mimo_hermitian_inverse_6(CVec *out, const CVec *in)
{
    inverse_block<6>(out, in);
}

void
mimo_hermitian_inverse_7(CVec *out, const CVec *in)
{
    inverse_block<7>(out, in);
}

void
mimo_hermitian_inverse_8(CVec *out, const CVec *in)
{
    inverse_block<8>(out, in);
}

int
mimo_cvec_lanes(void)
{
    return V;
}

size_t
mimo_cvec_bytes(void)
{
    return sizeof(CVec);
}

void
mimo_hermitian_inverse(CVec *out, const CVec *in, int n)
{
    TVK_ASSERT(n >= 1 && n <= 8);
    switch (n) {
    case 1:
        cv_store(out[0], Cv{vf_div(vf_set1(1.0f), vf_load(in[0].re)), vf_zero()});
        break;
    case 2:
        inverse_2x2_at(out, 2, in, 2);
        break;
    case 3:
        mimo_hermitian_inverse_3(out, in);
        break;
    case 4:
        mimo_hermitian_inverse_4(out, in);
        break;
    case 5:
        mimo_hermitian_inverse_5(out, in);
        break;
    case 6:
        mimo_hermitian_inverse_6(out, in);
        break;
    case 7:
        mimo_hermitian_inverse_7(out, in);
        break;
    default:
        mimo_hermitian_inverse_8(out, in);
        break;
    }
}
