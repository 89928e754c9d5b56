// Throughput of the ciphering and integrity algorithms on 1500-byte packets,
// one thread. "security/openssl_aes128ctr/1500" runs what
// `openssl speed -evp aes-128-ctr` measures, as the reference for EEA2.
#include "l2/crypto.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <vector>

namespace
{

const uint8_t KEY[16] = {0xd3, 0xc5, 0xd5, 0x92, 0x32, 0x7f, 0xb1, 0x1c,
                         0x40, 0x35, 0xc6, 0x68, 0x0a, 0xf8, 0xc6, 0xd1};

void
bench_cipher(benchmark::State &state, int alg, int impl)
{
    const uint32_t nbytes = (uint32_t)state.range(0);
    CryptoCipherCtx *c = crypto_cipher_new_aes(alg, KEY, 0, impl);
    if (!c) {
        state.SkipWithError("algorithm or AES implementation not available");
        return;
    }
    std::vector<uint8_t> buf(nbytes, 0x5a);
    uint32_t count = 0;
    for (auto _ : state) {
        crypto_cipher_apply(c, buf.data(), buf.data(), nbytes * 8, count++, 3, 1);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * nbytes);
    state.counters["bits"] =
            benchmark::Counter((double)state.iterations() * nbytes * 8, benchmark::Counter::kIsRate,
                               benchmark::Counter::OneK::kIs1000);
    crypto_cipher_free(c);
}

void
bench_integrity(benchmark::State &state, int alg, int impl)
{
    const uint32_t nbytes = (uint32_t)state.range(0);
    CryptoIntegrityCtx *c = crypto_integrity_new_aes(alg, KEY, impl);
    if (!c) {
        state.SkipWithError("algorithm or AES implementation not available");
        return;
    }
    std::vector<uint8_t> buf(nbytes, 0x5a);
    uint8_t mac[4];
    uint32_t count = 0;
    for (auto _ : state) {
        crypto_integrity_compute(c, mac, buf.data(), nbytes * 8, count++, 3, 1);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * nbytes);
    state.counters["bits"] =
            benchmark::Counter((double)state.iterations() * nbytes * 8, benchmark::Counter::kIsRate,
                               benchmark::Counter::OneK::kIs1000);
    crypto_integrity_free(c);
}

void
bench_openssl_ctr(benchmark::State &state)
{
    const int nbytes = (int)state.range(0);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {};
    EVP_EncryptInit_ex2(c, EVP_aes_128_ctr(), KEY, iv, nullptr);
    std::vector<uint8_t> buf((size_t)nbytes, 0x5a);
    int outl = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(c, buf.data(), &outl, buf.data(), nbytes);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * nbytes);
    state.counters["bits"] =
            benchmark::Counter((double)state.iterations() * nbytes * 8, benchmark::Counter::kIsRate,
                               benchmark::Counter::OneK::kIs1000);
    EVP_CIPHER_CTX_free(c);
}

} // namespace

BENCHMARK_CAPTURE(bench_cipher, eea1, CRYPTO_ALG_SNOW3G, CRYPTO_AES_AUTO)
        ->Name("security/eea1")
        ->Arg(1500);
BENCHMARK_CAPTURE(bench_cipher, eea2_aesni, CRYPTO_ALG_AES, CRYPTO_AES_NI)
        ->Name("security/eea2_aesni")
        ->Arg(1500);
BENCHMARK_CAPTURE(bench_cipher, eea2_libcrypto, CRYPTO_ALG_AES, CRYPTO_AES_LIBCRYPTO)
        ->Name("security/eea2_libcrypto")
        ->Arg(1500);
BENCHMARK_CAPTURE(bench_cipher, eea3, CRYPTO_ALG_ZUC, CRYPTO_AES_AUTO)
        ->Name("security/eea3")
        ->Arg(1500);
BENCHMARK_CAPTURE(bench_integrity, eia1, CRYPTO_ALG_SNOW3G, CRYPTO_AES_AUTO)
        ->Name("security/eia1")
        ->Arg(1500);
BENCHMARK_CAPTURE(bench_integrity, eia2_aesni, CRYPTO_ALG_AES, CRYPTO_AES_NI)
        ->Name("security/eia2_aesni")
        ->Arg(1500);
BENCHMARK_CAPTURE(bench_integrity, eia2_libcrypto, CRYPTO_ALG_AES, CRYPTO_AES_LIBCRYPTO)
        ->Name("security/eia2_libcrypto")
        ->Arg(1500);
BENCHMARK_CAPTURE(bench_integrity, eia3, CRYPTO_ALG_ZUC, CRYPTO_AES_AUTO)
        ->Name("security/eia3")
        ->Arg(1500);
BENCHMARK(bench_openssl_ctr)->Name("security/openssl_aes128ctr")->Arg(1500);
