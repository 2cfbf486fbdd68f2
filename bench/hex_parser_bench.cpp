// Throughput of the Intel HEX reader on a file that fills the whole firmware image, and
// of a plain pass that sums the bytes of the same text: the parse rate over the sum's
// rate says how the reader does on this processor, which the rate alone does not.
#include "firmware/hex_parser.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace {

void AppendRecord(std::string& text, uint8_t type, uint16_t offset, const uint8_t* data,
                  size_t count) {
    char field[3];
    uint32_t sum = 0;
    auto put = [&](uint32_t byte) {
        std::snprintf(field, sizeof field, "%02X", byte & 0xFFu);
        text += field;
        sum += byte;
    };
    text += ':';
    put(static_cast<uint32_t>(count));
    put(offset >> 8u);
    put(offset & 0xFFu);
    put(type);
    for (size_t i = 0; i < count; ++i) {
        put(data[i]);
    }
    put(0x100u - (sum & 0xFFu));
    text += "\r\n";
}

// A HEX text covering every byte of the image with `recordSize`-byte data records, an extended
// linear address record before each 64 KiB and an end-of-file record.
std::string MakeFullImageText(uint32_t recordSize) {
    std::vector<uint8_t> bytes(zelmor::HEX_IMAGE_SIZE);
    uint32_t state = 0x12345678u;
    for (uint8_t& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    std::string text;
    for (uint32_t address = 0; address < zelmor::HEX_IMAGE_SIZE; address += recordSize) {
        if (address % 0x10000u == 0) {
            const uint8_t base[2] = {0x00, static_cast<uint8_t>(address >> 16)};
            AppendRecord(text, 0x04, 0, base, 2);
        }
        AppendRecord(text, 0x00, static_cast<uint16_t>(address), &bytes[address], recordSize);
    }
    AppendRecord(text, 0x01, 0, nullptr, 0);
    return text;
}

using Parser = zelmor::HexParseOutcome (*)(std::span<const char>, std::span<uint8_t>, uint32_t&,
                                           uint32_t&);

template <Parser parse>
void ParseFullImage(benchmark::State& state) {
    const std::string text = MakeFullImageText(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> image(zelmor::HEX_IMAGE_SIZE);
    uint32_t start = 0;
    uint32_t end = 0;
    for (auto _ : state) {
        const zelmor::HexParseOutcome outcome =
            parse(std::span<const char>(text.data(), text.size()), image, start, end);
        benchmark::DoNotOptimize(outcome);
        benchmark::DoNotOptimize(image.data());
        benchmark::ClobberMemory();
    }
    if (start != 0 || end != zelmor::HEX_IMAGE_SIZE) {
        state.SkipWithError("the generated file did not fill the image");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
void BM_ParseFullImage(benchmark::State& state) {
    ParseFullImage<zelmor::ParseHexText>(state);
}
BENCHMARK(BM_ParseFullImage)->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

// The reader of the filled range only (hex-check's), on the same text.
void BM_ParseRangeFullImage(benchmark::State& state) {
    ParseFullImage<zelmor::ParseHexRange>(state);
}
BENCHMARK(BM_ParseRangeFullImage)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_ByteSumFullImage(benchmark::State& state) {
    const std::string text = MakeFullImageText(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.data());
        uint32_t sum = 0;
        for (const char c : text) {
            sum += static_cast<unsigned char>(c);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ByteSumFullImage)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
