// Fuzz entry for the TLV splitter and the charset conversion of untrusted bytes. Also run over
// the seed corpus by foundation_fuzz_seed_test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QLB30/qlbtlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    const QLB::CBufferT<unsigned char> input(data, static_cast<int>(size));
    try {
        QLB::CTLVFinderT<QLB::TLVITEM> finder(input);
        const QLB::TLVITEM* items = finder.GetItems().GetCBuffer();
        const uint8_t* end = input.GetCBuffer() + input.GetLength();
        for (int i = 0; i < finder.GetCount(); ++i) {
            // Every value lies inside the input.
            if (items[i].value < input.GetCBuffer() || items[i].length > static_cast<size_t>(end - items[i].value))
                std::abort();
        }
    } catch (const QLB::CQlbException& e) {
        if (e.GetCode() != QLB::E_INVALIDDATA)
            std::abort();
    }
    QLB::CBufferT<unsigned char> text(input);
    const uint32_t n = QLB::EncodingBaseOS::CodeVonvert("UTF-8", "GB18030", text);
    if (n != static_cast<uint32_t>(text.GetLength()) || text.GetCBuffer()[text.GetLength()] != 0)
        std::abort();
    return 0;
}
