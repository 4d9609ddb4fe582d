// SPDX-License-Identifier: MIT
// test_dispatch.cpp - the choice of kernels: the feature mask of test
// builds reaches the detection, the table is the choice for the detected
// features, no choice goes beyond what the processor offers, and first calls
// from several threads at once all get working kernels.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpu_dispatch.h"
#include "crc.h"
#include "tarvo_checksums.h"
#include "test_support.h"

namespace {

bool same_table(const kernel_table &a, const kernel_table &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool within(const cpu_features &f, const cpu_features &limit)
{
    return (!f.sse42 || limit.sse42) && (!f.pclmul || limit.pclmul) && (!f.avx2 || limit.avx2) &&
           (!f.bmi2 || limit.bmi2) && (!f.avx512 || limit.avx512) && (!f.vpclmul || limit.vpclmul);
}

// .ci/run sets TARVO_CPU_FEATURES to run the whole suite on each kernel form;
// a misspelt set would silently run the native one.
TEST(Dispatch, FeatureMaskNamesAKnownSet)
{
    const char *v = std::getenv("TARVO_CPU_FEATURES");
    if (v == nullptr)
        GTEST_SKIP() << "TARVO_CPU_FEATURES not set";
    const std::string m = v;
    EXPECT_TRUE(m == "portable" || m == "sse42" || m == "avx2" || m == "native") << m;
}

TEST(Dispatch, DetectedFeaturesKeepToTheMask)
{
#ifndef TARVO_CPU_MASK_HOOK
    GTEST_SKIP() << "library built without the feature mask (TARVO_CPU_MASK_HOOK)";
#endif
    const char *v = std::getenv("TARVO_CPU_FEATURES");
    if (v == nullptr)
        GTEST_SKIP() << "TARVO_CPU_FEATURES not set";
    const std::string m = v;
    const cpu_features f = cpu_features_get();
    if (m == "portable") {
        EXPECT_TRUE(f == CPU_PORTABLE);
        EXPECT_TRUE(same_table(kernels(), kernels_for(CPU_PORTABLE)));
    } else if (m == "sse42") {
        EXPECT_TRUE(within(f, CPU_SSE42));
    } else if (m == "avx2") {
        EXPECT_TRUE(within(f, CPU_AVX2));
    }
}

TEST(Dispatch, TableIsTheChoiceForTheDetectedFeatures)
{
    EXPECT_TRUE(same_table(kernels(), kernels_for(cpu_features_get())));
    // Asking for everything gives what the processor has.
    EXPECT_TRUE(same_table(kernels(), kernels_for(CPU_AVX512_VNNI)));
}

TEST(Dispatch, NoChoiceGoesBeyondTheProcessor)
{
    for (const cpu_features &want : {CPU_PORTABLE, CPU_SSE42, CPU_SSE42_BMI2, CPU_AVX2, CPU_AVX512, CPU_AVX512_VNNI}) {
        const cpu_features have = cpu_features_get();
        cpu_features both;
        both.sse42 = want.sse42 && have.sse42;
        both.pclmul = want.pclmul && have.pclmul;
        both.avx2 = want.avx2 && have.avx2;
        both.bmi2 = want.bmi2 && have.bmi2;
        both.avx512 = want.avx512 && have.avx512;
        both.vpclmul = want.vpclmul && have.vpclmul;
        both.avx512vnni = want.avx512vnni && have.avx512vnni;
        EXPECT_TRUE(same_table(kernels_for(want), kernels_for(both)));
        EXPECT_EQ(cpu_has(want), want == both);
    }
    const kernel_table p = kernels_for(CPU_PORTABLE);
    EXPECT_EQ(p.crc32, &crc32_gzip_refl_base);
    EXPECT_EQ(p.adler32, &vexa_adler32_base);
}

// Every kernel of every form answers the same, through the public entry
// points too.
TEST(Dispatch, EveryFormGivesTheSameChecksums)
{
    const bytes d = random_bytes(100000, 77);
    const uint32_t crc = kernels_for(CPU_PORTABLE).crc32(0, d.data(), d.size());
    const uint32_t adler = kernels_for(CPU_PORTABLE).adler32(1, d.data(), d.size());
    for (const cpu_features &f : {CPU_SSE42, CPU_SSE42_BMI2, CPU_AVX2, CPU_AVX512, CPU_AVX512_VNNI}) {
        EXPECT_EQ(kernels_for(f).crc32(0, d.data(), d.size()), crc);
        EXPECT_EQ(kernels_for(f).adler32(1, d.data(), d.size()), adler);
    }
    EXPECT_EQ(crc32_gzip_refl(0, d.data(), d.size()), crc);
    EXPECT_EQ(vexa_adler32(1, d.data(), d.size()), adler);
}

// Threads that start together make the first calls race into the filling
// of the table (this binary calls nothing before); each must get the right
// value, whichever table it ran with.
TEST(Dispatch, FirstCallsFromManyThreadsAgree)
{
    const bytes d = random_bytes(5000, 78);
    const uint32_t want = crc32_gzip_refl_base(0, d.data(), d.size());
    std::vector<uint32_t> got(8);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (size_t i = 0; i < got.size(); i++)
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            got[i] = crc32_gzip_refl(0, d.data(), d.size());
        });
    go.store(true);
    for (auto &t : threads)
        t.join();
    for (uint32_t g : got)
        EXPECT_EQ(g, want);
}

} // namespace
