// Runs a fuzz target's entry point over stored inputs (its seeds and every crash found so far),
// as an ordinary test without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Gathers inputs depth-first: a path that is not a directory is taken as is, and a directory is
// walked recursively. A path stat cannot read, or a directory that cannot be opened, adds nothing.
// Names starting with a dot are skipped, which also leaves out "." and "..".
void X_Collect(const std::string& path, std::vector<std::string>& files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return;
    for (struct dirent* e; (e = readdir(dir)) != nullptr;)
        if (e->d_name[0] != '.')
            X_Collect(path + "/" + e->d_name, files);
    closedir(dir);
}

}  // namespace

int main(int argc, char** argv)
{
    // Called first so the target gets the setup and argument handling it would get under
    // libFuzzer.
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        X_Collect(argv[i], files);
    // Sorting gives a run order that does not depend on readdir order.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Printed and flushed before the call, so if an input crashes the process the last output
        // line names it.
        std::printf("%s (%zu bytes)\n", file.c_str(), data.size());
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("%zu inputs\n", files.size());
    // Finding no inputs at all counts as failure, so a wrong path cannot pass silently.
    return files.empty() ? 1 : 0;
}
