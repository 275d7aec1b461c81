/*
 * Feeds each file in the directory named by QLB_TLV_CORPUS to LLVMFuzzerTestOneInput, one call per
 * file, expecting 0 every time. Names starting with a dot are skipped, which also passes over .
 * and .., and a missing directory or one with no other files fails the test.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzSeeds, TlvCorpusRunsClean)
{
    DIR* dir = opendir(QLB_TLV_CORPUS);
    ASSERT_NE(dir, nullptr) << QLB_TLV_CORPUS;
    int files = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(std::string(QLB_TLV_CORPUS) + "/" + entry->d_name, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0)
            << entry->d_name;
        ++files;
    }
    closedir(dir);
    EXPECT_GT(files, 0);
}
