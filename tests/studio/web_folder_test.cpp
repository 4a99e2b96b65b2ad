// Where the program finds the page's files: the build tree's web/ beside the
// program's folder, an installed tree's share/vantrel/web/.
#include "test_support.h"

#include "studio/server.h"

namespace vantrel::test {
namespace {

TEST(WebFolder, TheInstalledFolderWinsAndTheBuildTreesIsTheFallback) {
    struct Case {
        const char* program; // relative to the scratch folder
        std::vector<const char*> folders;
        const char* expected;
    };
    const Case cases[] = {
        {"build/cli/vantrel", {"build/web"}, "build/web"},
        {"prefix/bin/vantrel", {"prefix/share/vantrel/web"}, "prefix/share/vantrel/web"},
        {"prefix/bin/vantrel",
         {"prefix/web", "prefix/share/vantrel/web"},
         "prefix/share/vantrel/web"},
        // Neither yet: the build tree's, which the server names when it is missing.
        {"prefix/bin/vantrel", {}, "prefix/web"},
    };
    for (const Case& c : cases) {
        ScratchFolder scratch;
        const fs::path root = fs::canonical(scratch.path);
        fs::create_directories((root / c.program).parent_path());
        writeFile((root / c.program).string(), "");
        for (const char* folder : c.folders)
            fs::create_directories(root / folder);
        EXPECT_EQ(studio::webFolderBeside((root / c.program).string()),
                  (root / c.expected).string())
            << c.program;
    }
}

} // namespace
} // namespace vantrel::test
