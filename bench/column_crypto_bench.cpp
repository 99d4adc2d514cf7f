// The column cipher against the raw work it is made of, and its
// allocations once its buffers are large enough.
//
// Counters:
//   allocations  operator new calls per iteration after the first call
//                (must be 0; the benchmark fails otherwise)
//   ratio        EncryptInt + Decrypt of a 32-bit value over three raw
//                Nettle DES-CBC passes each way plus the Base64 coding,
//                measured side by side in the same run (must be <= 1.5)
#include <benchmark/benchmark.h>
#include <nettle/cbc.h>
#include <nettle/des.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "support/column_crypto.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Replacements of the global allocation functions that count every call.
// Kept out of line, so that the compiler never pairs an inlined malloc with
// an inlined free across them.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr double kMaxRatio = 1.5;

// The same work done directly: three DES-CBC passes with padding under
// three keys, Base64 out, and back.
class RawCipher {
 public:
  RawCipher() {
    const BYTE keys[3][8] = {{0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04},
                             {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04},
                             {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
    for (int i = 0; i < 3; ++i) des_set_key(&m_keys[i], keys[i]);
  }

  int Encrypt(const BYTE* plain, std::size_t size, char* text) {
    std::memcpy(m_work, plain, size);
    for (int i = 2; i >= 0; --i) {
      const std::size_t padded = size + (8 - size % 8);
      std::memset(m_work + size, static_cast<int>(padded - size), padded - size);
      BYTE iv[8] = {};
      cbc_encrypt(&m_keys[i], reinterpret_cast<nettle_cipher_func*>(des_encrypt), 8, iv, padded, m_work, m_work);
      size = padded;
    }
    Qub::internal::Base64Encode(m_work, size, text);
    const int length = static_cast<int>(Qub::internal::Base64Length(size));
    text[length] = 0;
    return length;
  }

  int Decrypt(const char* text, BYTE* plain, std::size_t capacity) {
    int size = Qub::internal::Base64Decode(text, std::strlen(text), m_work, sizeof m_work);
    for (int i = 0; i < 3 && size > 0; ++i) {
      BYTE iv[8] = {};
      cbc_decrypt(&m_keys[i], reinterpret_cast<nettle_cipher_func*>(des_decrypt), 8, iv, static_cast<std::size_t>(size),
                  m_work, m_work);
      const BYTE pad = m_work[size - 1];
      if (pad == 0 || pad > 8) return -1;
      size -= pad;
    }
    if (size < 1 || static_cast<std::size_t>(size) > capacity) return -1;
    std::memcpy(plain, m_work, static_cast<std::size_t>(size));
    return size;
  }

 private:
  des_ctx m_keys[3];
  BYTE m_work[64];
};

void EncryptDecryptInt(CColumnCrypto& crypto, LONG value) {
  char text[45];
  crypto.EncryptInt(&value, text, sizeof text);
  LONG back = 0;
  crypto.Decrypt(text, back);
  benchmark::DoNotOptimize(back);
}

void RawEncryptDecryptInt(RawCipher& raw, LONG value) {
  char text[45];
  raw.Encrypt(reinterpret_cast<const BYTE*>(&value), sizeof value, text);
  LONG back = 0;
  raw.Decrypt(text, reinterpret_cast<BYTE*>(&back), sizeof back);
  benchmark::DoNotOptimize(back);
}

// Fails the benchmark when the iterations allocated.
void ReportAllocations(benchmark::State& state, long before) {
  const long allocations = g_allocations.load() - before;
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (allocations != 0) state.SkipWithError("the cipher allocated after its first call");
}

void BM_EncryptIntDecrypt(benchmark::State& state) {
  CColumnCrypto crypto;
  EncryptDecryptInt(crypto, 0);
  LONG value = 0;
  const long before = g_allocations.load();
  for (auto _ : state) EncryptDecryptInt(crypto, ++value);
  ReportAllocations(state, before);
}
BENCHMARK(BM_EncryptIntDecrypt);

void BM_RawDesCbcBase64(benchmark::State& state) {
  RawCipher raw;
  LONG value = 0;
  for (auto _ : state) RawEncryptDecryptInt(raw, ++value);
}
BENCHMARK(BM_RawDesCbcBase64);

void BM_EncryptStrDecryptStr(benchmark::State& state) {
  CColumnCrypto crypto;
  std::u16string text(static_cast<std::size_t>(state.range(0)), u'ж');
  CStringW cipher;
  CStringW back;
  std::string narrow;
  auto once = [&] {
    crypto.EncryptStr(text, cipher);
    narrow.resize(cipher.size());
    std::copy(cipher.begin(), cipher.end(), narrow.begin());
    crypto.DecryptStr(back, narrow.c_str());
    benchmark::DoNotOptimize(back.data());
  };
  once();
  const long before = g_allocations.load();
  for (auto _ : state) once();
  ReportAllocations(state, before);
}
BENCHMARK(BM_EncryptStrDecryptStr)->Arg(11)->Arg(511)->Arg(2047);

// Both, in alternating blocks of the same run, so that the ratio does not
// depend on the machine or its load at one moment.
void BM_EncryptIntDecryptRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBlock = 2000;
  CColumnCrypto crypto;
  RawCipher raw;
  std::vector<double> ratios;
  LONG value = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) EncryptDecryptInt(crypto, ++value);
    const auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) RawEncryptDecryptInt(raw, ++value);
    const auto t2 = Clock::now();
    ratios.push_back(std::chrono::duration<double>(t1 - t0).count() / std::chrono::duration<double>(t2 - t1).count());
  }
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  const double median = ratios[ratios.size() / 2];
  state.counters["ratio"] = median;
  if (median > kMaxRatio) state.SkipWithError("EncryptInt + Decrypt costs more than 1.5 times the raw work");
}
BENCHMARK(BM_EncryptIntDecryptRatio)->Iterations(200);

}  // namespace
